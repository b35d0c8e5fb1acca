#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/platform.hpp"

namespace fs = std::filesystem;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::write_file;

namespace {

// Installs an opener script that writes its argument count and each argument on its own line.
class OpenerTest : public ::testing::Test {
  protected:
    void install(const std::string& body) {
        const fs::path script = dir / "opener.sh";
        write_file(script, "#!/bin/sh\n" + body);
        fs::permissions(script, fs::perms::owner_all);
        quillet::set_open_command(script.string());
    }
    void TearDown() override { quillet::set_open_command(std::nullopt); }

    TempDir dir;
    std::string record = (dir / "args.txt").string();
};

}  // namespace

TEST_F(OpenerTest, PassesThePathAsOneArgumentWithoutAShell) {
    install("printf '%s\\n' \"$#\" \"$@\" > '" + record + "'\n");
    const std::string paths[] = {
        (dir / "plain.docx").string(),
        (dir / "two  blanks 'single' \"double\".txt").string(),
        (dir / "$(touch pwned); touch pwned2 `touch pwned3` | & > x.txt").string(),
        (dir / "-R leading dash.txt").string(),
    };
    for (const auto& path : paths) {
        quillet::open_file(path);
        EXPECT_EQ(read_file(record), "1\n" + path + "\n");
    }
    for (const char* name : {"pwned", "pwned2", "pwned3", "x.txt"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
}

TEST_F(OpenerTest, TheApplicationStartsWithDefaultSignalsWhateverTheServiceIgnores) {
    // The service ignores SIGPIPE and SIGXFSZ (writes to closed sockets and past the file-size
    // limit must fail, not end it) and blocks its stop signals in the thread that waits for them;
    // neither may pass on to the application.
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN), old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
    sigset_t stop, old_mask;
    sigemptyset(&stop);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&stop, sig);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old_mask), 0);
    // The opener replaces itself with the reading program, which reads its own status: the
    // process looked at is the started application. A shell reading its own status from a child
    // would see the mask it sets around each fork instead.
    install("exec grep -E '^(SigIgn|SigBlk)' /proc/self/status > '" + record + "'\n");
    quillet::open_file((dir / "a.txt").string());
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGPIPE, old_pipe);
    ::signal(SIGXFSZ, old_xfsz);
    const std::string text = read_file(record);
    const auto mask = [&](const std::string& name) {
        const auto p = text.find(name + ":");
        return p == std::string::npos ? ~0ull : std::stoull(text.substr(p + name.size() + 1), nullptr, 16);
    };
    EXPECT_EQ(mask("SigIgn") & ((1ull << (SIGPIPE - 1)) | (1ull << (SIGXFSZ - 1))), 0u) << text;
    EXPECT_EQ(mask("SigBlk"), 0u) << text;
}

TEST_F(OpenerTest, AFailingOpenerIsNotReported) {
    install("echo ran > '" + record + "'\nexit 3\n");
    EXPECT_NO_THROW(quillet::open_file((dir / "a.txt").string()));
    EXPECT_EQ(read_file(record), "ran\n") << "open_file waits for the opener";
}

TEST_F(OpenerTest, AnOpenerThatCannotStartRaises) {
    quillet::set_open_command((dir / "missing-opener").string());
    EXPECT_THROW(quillet::open_file((dir / "a.txt").string()), std::system_error);

    write_file(dir / "not-executable", "#!/bin/sh\n");
    fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    quillet::set_open_command((dir / "not-executable").string());
    EXPECT_THROW(quillet::open_file((dir / "a.txt").string()), std::system_error);

    quillet::set_open_command("no-such-opener-on-path-q7");
    EXPECT_THROW(quillet::open_file((dir / "a.txt").string()), std::system_error);
}

TEST(ForceUnc, PrefixesWindowsPathsOnceAndLeavesOthersAlone) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\bob\\a.docx", "\\\\?\\C:\\Users\\bob\\a.docx"},
        {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
        {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
        {"\\\\.\\pipe\\p", "\\\\.\\pipe\\p"},
        // The system takes a prefixed path literally: separators and dots are settled first.
        {"C:/Users/bob/./tmp/../a.docx", "\\\\?\\C:\\Users\\bob\\a.docx"},
        {"c:\\a\\\\b\\", "\\\\?\\c:\\a\\b"},
        {"C:\\..\\x", "\\\\?\\C:\\x"},
        {"C:\\", "\\\\?\\C:\\"},
        {"\\\\server\\share\\..\\..\\x", "\\\\?\\UNC\\server\\share\\x"},
        // Relative paths and incomplete network paths have no long form.
        {"docs\\a.docx", "docs\\a.docx"},
        {"C:a.docx", "C:a.docx"},
        {"\\\\server", "\\\\server"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quillet::force_unc_windows(in), want);
    EXPECT_EQ(quillet::force_unc("/home/bob/a.docx"), "/home/bob/a.docx");
}
