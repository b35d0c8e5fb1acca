// scripts/start.sh and scripts/demo.sh tell the truth: "running" only for their own service while
// it answers, a refusal that says how to stop the copy already running, and a pid file that goes
// with the service. They run the program already built (start.sh is told so: it builds nothing).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "client/entry_platform.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"

using namespace quillet::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 9404;
const std::string kScripts = std::string(QUILLET_SOURCE_DIR) + "/scripts/";

bool alive(long pid) {
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// The pid of the process listening on the service's port, 0 when none is seen.
long listener_pid() {
    const auto l = quillet::find_port_listener(kPort);
    return l ? l->pid : 0;
}

// The number after `before` in `text`, 0 when there is none.
long number_after(const std::string& text, const std::string& before) {
    const auto at = text.find(before);
    if (at == std::string::npos) return 0;
    return std::strtol(text.c_str() + at + before.size(), nullptr, 10);
}

class ScriptsTest : public ::testing::Test {
  protected:
    // Runs `script` with `args` to its end, with HOME `home`; the captured run.
    std::unique_ptr<ChildProcess> run(const std::string& script, const TempDir& home,
                                      std::vector<std::string> args = {},
                                      std::map<std::string, std::optional<std::string>> env = {}) {
        std::vector<std::string> argv{"/bin/bash", kScripts + script};
        argv.insert(argv.end(), args.begin(), args.end());
        env["HOME"] = home.str();
        env["QUILLET_PROGRAM"] = quillet_binary();
        const fs::path capture = out / std::to_string(++runs);
        fs::create_directories(capture);
        return std::make_unique<ChildProcess>(argv, env, capture.string());
    }
    fs::path pid_file(const TempDir& home) const { return home / "BrovalQuillet/quillet.pid"; }

    // Services the scripts started in the background are the test's to end, whatever happened.
    void TearDown() override {
        for (const long pid : started) {
            if (alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
            EXPECT_TRUE(eventually([&] { return !alive(pid); }, kChildPatience));
        }
    }

    TempDir home, out;
    int runs = 0;
    std::vector<long> started;
};

}  // namespace

TEST_F(ScriptsTest, StartShStartsOneCopyAndItsPidFileGoesWithIt) {
    // A pid file left by a run that ended without its starter names a process that is not the
    // service (here this test): it is replaced.
    write_file(pid_file(home), std::to_string(::getpid()) + "\n");
    auto first = run("start.sh", home);
    ASSERT_EQ(first->wait(kChildPatience), 0) << first->stderr_text();
    const long pid = number_after(first->stdout_text(), "Quillet is running (pid ");
    started.push_back(pid);
    EXPECT_EQ(first->stdout_text(), "Quillet is running (pid " + std::to_string(pid) +
                                        ") on 127.0.0.1:9404; stop it with: kill " +
                                        std::to_string(pid) + "\n");
    EXPECT_EQ(read_file(pid_file(home)), std::to_string(pid) + "\n");
    EXPECT_EQ(listener_pid(), pid) << "the pid told is the service's, which holds the port";

    // A second start refuses, says how to stop the first, and leaves its pid file alone.
    auto second = run("start.sh", home);
    EXPECT_EQ(second->wait(kChildPatience), 1);
    EXPECT_EQ(second->stderr_text(), "Quillet is already running (pid " + std::to_string(pid) +
                                         "); stop it with: kill " + std::to_string(pid) + "\n");
    EXPECT_EQ(second->stdout_text(), "");
    EXPECT_EQ(read_file(pid_file(home)), std::to_string(pid) + "\n");
    EXPECT_TRUE(alive(pid));

    // The README's stop command stops it, and the pid file goes.
    ChildProcess stop({"/bin/sh", "-c", "kill $(cat ~/BrovalQuillet/quillet.pid)"},
                      {{"HOME", home.str()}});
    EXPECT_EQ(stop.wait(kChildPatience), 0);
    EXPECT_TRUE(
        eventually([&] { return !alive(pid) && !fs::exists(pid_file(home)); }, kChildPatience));
}

// Next to a copy it did not start (another HOME), start.sh says what the service says and why it
// did not start, and leaves no pid file behind.
TEST_F(ScriptsTest, StartShTellsWhyTheServiceDidNotStart) {
    TempDir other_home, other_out;
    ChildProcess other({quillet_binary()}, {{"HOME", other_home.str()}}, other_out.str());
    ASSERT_TRUE(port_open(kPort)) << other.stderr_text();
    ASSERT_TRUE(eventually([&] { return listener_pid() == other.pid(); }));

    auto start = run("start.sh", home);
    EXPECT_EQ(start->wait(kChildPatience), 1);
    const std::string other_pid = std::to_string(other.pid());
    EXPECT_EQ(start->stderr_text(), "quillet: Quillet is already running on 127.0.0.1:9404 (pid " +
                                        other_pid +
                                        "); to start it again, stop that copy first: kill " +
                                        other_pid + "\nQuillet did not start; see " +
                                        (home / "BrovalQuillet/logs/error.log").string() + "\n");
    EXPECT_EQ(start->stdout_text(), "");
    EXPECT_FALSE(fs::exists(pid_file(home)));
    EXPECT_FALSE(other.wait(0ms).has_value()) << "the other copy runs on";
}

TEST_F(ScriptsTest, DemoShSaysRunningOnlyForItsOwnService) {
#ifndef QUILLET_DEV_DOMAIN_KEY
    GTEST_SKIP() << "the demo signs its domain record with the build's development key";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "the demo's file server listens on port 443 (root)";
    TempDir demo_dir, other_home, other_out;
    const std::map<std::string, std::optional<std::string>> env = {{"DEMO_DIR", demo_dir.str()}};

    // Another copy holds the service's port: the demo ends and says how to stop it.
    {
        ChildProcess other({quillet_binary()}, {{"HOME", other_home.str()}}, other_out.str());
        ASSERT_TRUE(port_open(kPort)) << other.stderr_text();
        ASSERT_TRUE(eventually([&] { return listener_pid() == other.pid(); }));
        auto demo = run("demo.sh", home, {QUILLET_BINARY_DIR}, env);
        EXPECT_EQ(demo->wait(kChildPatience), 1) << demo->stderr_text();
        EXPECT_EQ(demo->stdout_text().find("The demo is running"), std::string::npos)
            << demo->stdout_text();
        EXPECT_NE(demo->stderr_text().find("quillet: Quillet is already running on "
                                           "127.0.0.1:9404 (pid " +
                                           std::to_string(other.pid()) + ")"),
                  std::string::npos)
            << demo->stderr_text();
        EXPECT_NE(demo->stderr_text().find("demo: the service did not start"), std::string::npos);
        other.signal(SIGTERM);
        EXPECT_EQ(other.wait(kChildPatience), 0);
    }

    // On its own it runs, with the service it names on the port, until it is stopped.
    fs::remove_all(demo_dir.path() / "home");
    auto demo = run("demo.sh", home, {QUILLET_BINARY_DIR}, env);
    ASSERT_TRUE(eventually(
        [&] { return demo->stdout_text().find("The demo is running") != std::string::npos; },
        kChildPatience))
        << demo->stdout_text() << demo->stderr_text();
    const long service = number_after(demo->stdout_text(), "service pid ");
    started.push_back(service);
    started.push_back(number_after(demo->stdout_text(), "file server pid "));
    EXPECT_EQ(listener_pid(), service) << demo->stdout_text();
    demo->signal(SIGTERM);
    EXPECT_EQ(demo->wait(kChildPatience), 0);
    EXPECT_TRUE(eventually([&] { return !alive(service); }, kChildPatience));
#endif
}
