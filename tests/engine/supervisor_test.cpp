/*
 * Drives a bus, a web server and a supervisor through one start, one graceful restart and one
 * exit, then counts error log lines to show how many servers really came and went. The supervisor
 * gets its orders through the bus alone, so both objects must subscribe before the bus starts.
 * "graceful" is published before, during and after the running period, and just the middle one may
 * have an effect.
 */
#include <gtest/gtest.h>

#include "engine/bus.hpp"
#include "engine/web_server.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"
#include "supervisor/supervisor.hpp"

using namespace quillet;
using quillet::testing::read_file;
using quillet::testing::TempDir;

namespace {
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count as well:
    // "aa" is found twice in "aaa".
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}
}  // namespace

TEST(ServerSupervisor, RestartsTheServerOnlyWhileTheBusRuns) {
    TempDir logs;
    log::init(20, {.folder = logs.str(), .capture_stderr = false});
    EngineBus bus;
    WebServer server(bus);
    ServerConfig cfg;
    cfg.port = 0;
    server.configure(cfg);
    server.mount(std::make_shared<WebApp>(WebApp{"/quillet", {}, {}, {}}));
    server.subscribe();
    ServerSupervisor supervisor(bus, server);
    supervisor.subscribe();

    bus.publish("graceful");  // before the start: ignored
    EXPECT_FALSE(server.has_instance());

    bus.start();
    ASSERT_TRUE(supervisor.running());
    // The restart builds a new server from the current settings, on the same port.
    cfg.port = server.bound_port();
    server.configure(cfg);
    bus.publish("graceful");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.bound_port(), cfg.port);

    bus.exit();
    EXPECT_FALSE(supervisor.running());
    bus.publish("graceful");  // after the stop: ignored
    EXPECT_FALSE(server.has_instance());
    log::shutdown();

    const auto text = read_file(logs / "error.log");
    EXPECT_EQ(count(text, "ENGINE Gracefully restarting HTTP server"), 1u) << text;
    // One start, one restart (stop + start), one final stop.
    EXPECT_EQ(count(text, "ENGINE Serving HTTP on 127.0.0.1:"), 2u) << text;
    EXPECT_EQ(count(text, "shut down"), 2u) << text;
}
