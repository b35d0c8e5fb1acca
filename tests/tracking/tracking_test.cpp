// The device-tracking task handler against fake file servers over real TLS.
#include "tracking/tracking.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "const/version.hpp"
#include "engine/bus.hpp"
#include "tracking/user_servers.hpp"
#include "util/platform.hpp"

namespace {

using quillet::EngineBus;
using quillet::Tracking;
using quillet::testing::UserServer;
using quillet::testing::UserServersTest;

// Calls tick_active() directly and then compares what the fake servers recorded with the rows of
// the user table. The base fixture supplies users, servers, keystore and log capture, and this
// code adds the bus and the handler. A test therefore sets up its users first, ticks, and then
// reads the servers' requests and error.log. The tests pin one POST per user in table order, a
// failure that stays with its own user, and errors that carry the user being served.
const std::string kTrackingPath = "/rest/public/1.0/device/";

class TrackingTest : public UserServersTest {
  protected:
    // Declared before `tracking`, whose constructor takes it: members are built in this order and
    // destroyed in reverse.
    EngineBus bus;
    Tracking tracking{bus};
};

TEST_F(TrackingTest, WithoutUsersNothingIsSent) {
    UserServer& u = add_user("alice");
    // Leaves a running server that no row points to, so an empty request list shows that the tick
    // goes by the table.
    quillet::db::delete_user("alice", u.cfs_url);
    tracking.tick_active();
    EXPECT_TRUE(u.server->requests().empty());
    EXPECT_TRUE(lines_with("post_device_tracking_info").empty());
}

TEST_F(TrackingTest, EveryUserPostsOneBodyForItsDeviceInTableOrder) {
    // Two users of one server and one of another: each device is reported once, to its own server.
    UserServer& alice = add_user("alice");
    UserServer& bob = add_user("bob");
    const std::string carol_device = "dev-carol-1d3b";
    quillet::db::add_cfs_user("carol", alice.cfs_url, carol_device);
    quillet::keystore::set_access_token(carol_device, "tok-carol");
    // add_user() registers a token only for the user it creates, so alice's server has to be told
    // about carol's.
    alice.server->add_token("tok-carol", "carol");

    tracking.tick_active();

    const auto host = quillet::get_host_info();
    const nlohmann::json expected = {{"deviceType", "BQT"},
                                     {"clientType", "BQT"},
                                     {"clientVersion", quillet::get_version_display()},
                                     {"clientOs", host.os},
                                     {"description", host.node_name}};
    const std::vector<std::pair<const UserServer*, std::string>> posts = {
        {&alice, alice.device}, {&bob, bob.device}, {&alice, carol_device}};
    for (const auto& [u, device] : posts) {
        SCOPED_TRACE(device);
        auto bodies = u->server->tracking(device);
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0], expected);
        auto reqs = u->server->requests_to(kTrackingPath + device, "POST");
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].header("Broval-Client-Id"), device);
    }
    // Totals over all paths, so an extra request to any other address would show up here: alice's
    // server gets her own device and carol's, bob's gets one.
    EXPECT_EQ(alice.server->requests().size(), 2u);
    EXPECT_EQ(bob.server->requests().size(), 1u);

    // The rows' order: alice, bob, carol.
    auto order = lines_with("post_device_tracking_info: ");
    ASSERT_EQ(order.size(), 3u);
    EXPECT_NE(order[0].find(alice.device), std::string::npos);
    EXPECT_NE(order[1].find(bob.device), std::string::npos);
    EXPECT_NE(order[2].find(carol_device), std::string::npos);
}

TEST_F(TrackingTest, OneUsersFailureDoesNotStopTheNext) {
    struct Case {
        const char* what;
        std::function<void()> add_failing;  // adds the first user, whose post fails
    };
    const Case cases[] = {
        {"server unreachable", [this] { add_user("ann").server->stop(); }},
        {"server answers 502",
         [this] {
             UserServer& u = add_user("ann");
             u.server->script({.path = kTrackingPath + u.device, .status = 502});
         }},
        {"connection dropped",
         [this] {
             UserServer& u = add_user("ann");
             u.server->script({.path = kTrackingPath + u.device,
                               .action = quillet::testing::ScriptAction::drop});
         }},
        {"no device id", [this] { add_user("ann", ""); }},
        {"no token", [this] { add_user("ann", std::nullopt, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs its own empty table. This also clears `users`, which makes the failing
        // user users.front() and "zoe" the second.
        reset_users();
        c.add_failing();
        UserServer& next = add_user("zoe");
        EXPECT_NO_THROW(tracking.tick_active());
        EXPECT_EQ(next.server->tracking(next.device).size(), 1u);
        // The failing user's server must have recorded no report, otherwise the case would not
        // have failed as intended.
        EXPECT_TRUE(users.front().server->all_tracking().empty());
    }
}

// Errors logged while a user's report is posted carry that user, its domain label and device id;
// the scope closes with the user's turn.
TEST_F(TrackingTest, ReportsLoggedDuringAUsersPostCarryItsScope) {
    // The helper resets the users itself and adds one without a token, whose request logs the
    // error that is looked for.
    expect_reports_in_the_users_scope([&] { tracking.tick_active(); });
}

}  // namespace
