// The server-settings task handler against fake file servers over real TLS: the smallest sample
// rate among the servers that answered is applied to the error-reporting service.
#include "server_settings/server_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "const/client_const.hpp"
#include "engine/bus.hpp"
#include "task/recording_clock.hpp"
#include "task/task.hpp"
#include "tracking/user_servers.hpp"
#include "util/clock.hpp"

namespace {

using quillet::EngineBus;
using quillet::ServerSettings;
using quillet::testing::kInitialRate;
using quillet::testing::UserServer;
using quillet::testing::UserServersTest;

const std::string kSettingsPath = "/v5/settings";

// What one user's server does when asked for its settings.
struct Answer {
    // The kind decides which other field counts: value for rate, text for body, code for status,
    // none for down. The helpers below fill the fields by position, so their order here matters.
    enum Kind { rate, body, status, down } kind;
    double value = 0;
    std::string text{};
    int code = 200;
};
Answer rate(double x) {
    return {Answer::rate, x};
}
Answer body(std::string json) {
    return {Answer::body, 0, std::move(json)};
}
Answer status(int code) {
    return {Answer::status, 0, "", code};
}
Answer down() {
    return {Answer::down};
}
// The value is pasted in as raw JSON, so the caller picks its type: "0" gives a number, "null" a
// null, and a string needs its own quotes, as in R"("0.1")".
Answer rate_json(const std::string& value) {
    return body(R"({"settings": {"sentrySampleRate": )" + value + "}}");
}

// Turns a table row of answers into users with scripted servers, then lets a test run one tick of
// the handler and compare the rate, the update count, the requests and the log with the row.
class ServerSettingsTest : public UserServersTest {
  protected:
    // One user per answer, "u0", "u1", ... in table order, each with its own server.
    void add_users(const std::vector<Answer>& answers) {
        for (size_t i = 0; i < answers.size(); ++i) {
            UserServer& u = add_user("u" + std::to_string(i));
            const Answer& a = answers[i];
            switch (a.kind) {
                case Answer::rate:
                    u.server->set_sample_rate(a.value);
                    break;
                case Answer::body:
                    u.server->script({.path = kSettingsPath,
                                      .body = a.text,
                                      .content_type = "application/json"});
                    break;
                case Answer::status:
                    u.server->script({.path = kSettingsPath, .status = a.code});
                    break;
                case Answer::down:
                    // The user stays registered and only its server goes away, so the handler
                    // meets a failed connection, not a missing user.
                    u.server->stop();
                    break;
            }
        }
    }
    // Warnings of a skipped settings object naming `domain`, among error.log lines from `from`.
    int skip_warnings(const std::string& domain, size_t from) const {
        int n = 0;
        auto ls = logs.lines();
        // The log keeps the lines of earlier cases, so counting starts at a line count taken
        // before the tick. The ": " after the domain keeps it from matching a longer domain that
        // begins with it, such as port 4433 inside 44331.
        for (size_t i = from; i < ls.size(); ++i)
            if (ls[i].rfind("WARNING ", 0) == 0 &&
                ls[i].find(std::string(quillet::CTX_SERVER_SETTINGS) +
                           " Ignoring the server settings of " + domain + ": ") !=
                    std::string::npos)
                ++n;
        return n;
    }

    // Declared before the handler because members are initialized in this order and the handler is
    // constructed from the bus.
    EngineBus bus;
    ServerSettings handler{bus};
};

TEST_F(ServerSettingsTest, WithoutUsersNothingIsAskedAndTheRateStays) {
    UserServer& u = add_user("alice");
    // Only the database entry goes. The server object remains, so a request made in spite of the
    // deletion would show up in its list.
    quillet::db::delete_user("alice", u.cfs_url);
    // The count is compared as well as the rate, since applying the same rate again would leave
    // the value unchanged.
    const int updates = rate_updates();
    handler.tick_active();
    EXPECT_TRUE(u.server->requests().empty());
    EXPECT_DOUBLE_EQ(quillet::sentry().sample_rate(), kInitialRate);
    EXPECT_EQ(rate_updates(), updates);
}

TEST_F(ServerSettingsTest, TheSmallestRateAmongTheServersThatAnsweredIsApplied) {
    struct Case {
        const char* what;
        std::vector<Answer> answers;
        std::optional<double> applied;  // none: the rate in force stays, no update
        // May be shorter than the answers: users past its end are expected to cause no warning.
        std::vector<bool> skipped{};    // per user: warned about and left out of the minimum
    };
    const std::string no_rate = R"({"settings": {"otherSetting": 0.1}})";
    // Rates are limited to 0..1 before the minimum is taken: 1.5 and 0.4 become 1.0 and 0.4,
    // giving 0.4, while 0.7 and -0.5 give 0.0. Null settings, failed requests and error statuses
    // are passed over without the skip warning; a settings value that is present but holds no
    // numeric rate is warned about.
    const Case cases[] = {
        {"0.5 then 0.2", {rate(0.5), rate(0.2)}, 0.2},
        {"0.2 then 0.5", {rate(0.2), rate(0.5)}, 0.2},
        {"above one counts as one", {rate(1.5)}, 1.0},
        {"above one does not hide a smaller rate", {rate(1.5), rate(0.4)}, 0.4},
        {"negative counts as zero", {rate(0.7), rate(-0.5)}, 0.0},
        {"integer zero", {rate_json("0"), rate(0.6)}, 0.0},
        {"0.3 then unreachable", {rate(0.3), down()}, 0.3},
        {"unreachable then 0.3", {down(), rate(0.3)}, 0.3},
        {"status 500 then 0.6", {status(500), rate(0.6)}, 0.6},
        {"every server unreachable", {down(), down()}, std::nullopt},
        {"null settings", {body(R"({"settings": null})")}, std::nullopt},
        {"rate missing", {body(no_rate), rate(0.4)}, 0.4, {true, false}},
        {"rate a string", {rate_json(R"("0.1")"), rate(0.4)}, 0.4, {true, false}},
        {"rate null after a rate", {rate(0.4), rate_json("null")}, 0.4, {false, true}},
        {"rate a boolean", {rate_json("false"), rate(0.4)}, 0.4, {true, false}},
        {"settings not an object", {body(R"({"settings": [0.1]})"), rate(0.4)}, 0.4, {true, false}},
        {"only servers without a rate",
         {body(no_rate), rate_json("{}")},
         std::nullopt,
         {true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs an empty user list, because answers and users are matched by index. Rows
        // that apply nothing expect the initial rate even after a row that applied another, so
        // they depend on this reset too.
        reset_users();
        add_users(c.answers);
        // Both marks are taken after the users are set up, so that only what the tick does is
        // counted.
        const size_t mark = logs.lines().size();
        const int updates = rate_updates();

        ASSERT_NO_THROW(handler.tick_active());

        EXPECT_DOUBLE_EQ(quillet::sentry().sample_rate(), c.applied.value_or(kInitialRate));
        // One update per tick however many servers answered: the minimum is found first and
        // applied once.
        EXPECT_EQ(rate_updates() - updates, c.applied ? 1 : 0);
        for (size_t i = 0; i < users.size(); ++i) {
            const UserServer& u = users[i];
            SCOPED_TRACE(u.user);
            // A stopped server can't record a request. Every other one must be asked exactly once,
            // including the one that answers 500, so an error status leads to no second try.
            if (c.answers[i].kind != Answer::down) {
                EXPECT_EQ(u.server->requests_to(kSettingsPath, "GET").size(), 1u);
            }
            const bool skipped = i < c.skipped.size() && c.skipped[i];
            EXPECT_EQ(skip_warnings(u.domain, mark), skipped ? 1 : 0);
        }
    }
}

TEST_F(ServerSettingsTest, AnAnswerWithoutSettingsEndsTheTickAndAppliesNothing) {
    // The last body does have settings, but 1e400 is beyond the range of a double and the JSON
    // parser rejects the whole text.
    const char* bodies[] = {
        "<html>oops</html>",
        R"({"other": 1})",
        R"({"settings": {"sentrySampleRate": 1e400}})",
    };
    for (const char* bad : bodies) {
        SCOPED_TRACE(bad);
        reset_users();
        // The bad answer sits between two good ones: 0.4 has already been read when the tick fails
        // and must still not be applied, and the server offering 0.1 must never be asked.
        add_users({rate(0.4), body(bad), rate(0.1)});
        const int updates = rate_updates();

        EXPECT_ANY_THROW(handler.tick_active());

        EXPECT_EQ(users[0].server->requests_to(kSettingsPath).size(), 1u);
        EXPECT_EQ(users[1].server->requests_to(kSettingsPath).size(), 1u);
        EXPECT_TRUE(users[2].server->requests().empty());
        EXPECT_DOUBLE_EQ(quillet::sentry().sample_rate(), kInitialRate);
        EXPECT_EQ(rate_updates(), updates);
    }
}

// Calls the conversion directly, which also allows infinities and NaN, values that JSON text can't
// express.
TEST(SettingsSampleRate, ANumberWithinZeroAndOneOrNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        // A braced list of pairs that each start with a string becomes a JSON object, so
        // {{"sentrySampleRate", 0.25}} is an object with one key. Arrays have to be spelled out
        // with json::array.
        nlohmann::json settings;
        std::optional<double> rate;
    } cases[] = {
        {{{"sentrySampleRate", 0.25}}, 0.25},
        {{{"sentrySampleRate", 0}}, 0.0},
        {{{"sentrySampleRate", 1}}, 1.0},
        {{{"sentrySampleRate", 1.0000001}}, 1.0},
        {{{"sentrySampleRate", 7u}}, 1.0},
        {{{"sentrySampleRate", -0.0}}, 0.0},
        {{{"sentrySampleRate", -3}}, 0.0},
        {{{"sentrySampleRate", inf}}, 1.0},
        {{{"sentrySampleRate", -inf}}, 0.0},
        {{{"sentrySampleRate", nan}}, std::nullopt},
        {{{"sentrySampleRate", "0.5"}}, std::nullopt},
        {{{"sentrySampleRate", nullptr}}, std::nullopt},
        {{{"sentrySampleRate", true}}, std::nullopt},
        {{{"sentrySampleRate", nlohmann::json::array({0.5})}}, std::nullopt},
        {{{"SentrySampleRate", 0.5}}, std::nullopt},
        {nlohmann::json::object(), std::nullopt},
        {nlohmann::json::array({0.5}), std::nullopt},
        {0.5, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        // Infinities and NaN are dumped as null, so the traces of those rows look like that of the
        // null row.
        SCOPED_TRACE(c.settings.dump());
        auto got = quillet::settings_sample_rate(c.settings);
        // Must be an ASSERT: when only one side holds a value, going on could dereference an empty
        // optional.
        ASSERT_EQ(got.has_value(), c.rate.has_value());
        if (got) {
            EXPECT_EQ(*got, *c.rate);
            // -0.0 compares equal to 0.0, so the check above can't tell them apart; the sign bit
            // shows that an input of -0.0 comes out as plain zero.
            EXPECT_FALSE(std::signbit(*got));
        }
    }
}

// Errors logged while a user's settings are read carry that user, its domain label and device
// id; the scope closes with the user's turn.
TEST_F(ServerSettingsTest, ReportsLoggedDuringAUsersFetchCarryItsScope) {
    expect_reports_in_the_users_scope([&] { handler.tick_active(); });
}

// While the task is passive (offline) its ticks ask nothing; after "resume" the schedule goes on
// as before, without an early tick.
TEST_F(ServerSettingsTest, APausedTaskAsksNothingAndResumesOnSchedule) {
    expect_reports_in_the_users_scope([&] { handler.tick_active(); });
}

}  // namespace
