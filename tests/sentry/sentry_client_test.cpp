// The error-reporting service and its transport against the fake file server standing in for the
// reporting endpoint, over real TLS, with time moved by a fake clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "const/client_const.hpp"
#include "const/version.hpp"
#include "fake_server.hpp"
#include "log/log.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "support/log_capture.hpp"
#include "util/config.hpp"
#include "error_reporting/sentry_client.hpp"

using namespace quillet;
using quillet::testing::FakeClock;
using quillet::testing::FakeFileServer;
using quillet::testing::LogCapture;
using quillet::testing::RecordedRequest;
using quillet::testing::ScriptAction;
using quillet::testing::test_pki;

namespace {

// User part of the DSNs built here; the auth header test expects the same text back as sentry_key.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
// The project number in these two paths is the last part of the text dsn() builds, so a change
// there must be made here as well.
constexpr const char* kStore = "/api/2/store/";
constexpr const char* kEnvelope = "/api/2/envelope/";
// Starting on a step of the grid keeps the sums simple: 599 s later is still the same period, 600
// s later is the next one.
constexpr double kGrid = 1'700'000'400.0;  // a multiple of 600 seconds

// The number goes in as event_id text, so a test can tell from the posts which events were sent
// and in what order.
nlohmann::json event_with(int n) { return {{"event_id", std::to_string(n)}, {"message", n}}; }

// A reporting endpoint (the fake server, answering 200 unless scripted) and a fake clock.
class SentryFixture : public ::testing::Test {
  protected:
    // The server is started before any test asks for dsn(), which reads its port. The two scripts
    // have no count and so stay as the standing answers; a test adds its own script later, and the
    // newer one is used first.
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
        set_local_config_for_tests(LocalConfig{});
        set_clock(clock);
        server.start();
        server.script({.path = kStore, .status = 200, .body = R"({"id": "x"})"});
        server.script({.path = kEnvelope, .status = 200, .body = R"({"id": "x"})"});
    }
    void TearDown() override {
        // gtest destroys the fixture's members after TearDown, so an installed service is taken
        // out while the server it posts to and the clock it reads still exist.
        set_sentry_for_tests(nullptr);
        set_clock(nullptr);
    }

    // Builds the text anew from the server's port at each call. A test that stops the server takes
    // its options first.
    std::string dsn() const {
        return std::string("https://") + kKey + "@127.0.0.1:" + std::to_string(server.port()) +
               "/2";
    }
    // Leaves is_online unset; with these options a plain deliver() sends without being forced.
    SentryTransportOptions transport_options() const {
        SentryTransportOptions o;
        o.dsn = sentry_wire::Dsn::parse(dsn());
        o.version = "2.4.9.67";
        return o;
    }
    // release and build_ver differ on purpose: an event carries the first as its release and the
    // second as a tag, and equal values would hide a mix-up.
    SentryServiceOptions service_options(const std::string& environment = SENTRY_ENV_PROD) const {
        SentryServiceOptions o;
        o.environment = environment;
        o.dsn = dsn();
        o.release = "2.4.9";
        o.build_ver = "2.4.9.67";
        o.server_name = "desk-17";
        return o;
    }
    std::vector<RecordedRequest> posts(const char* path = kStore) const {
        return server.requests_to(path, "POST");
    }
    // A pair that was never counted reads as 0, so a mistyped category or reason looks like
    // "nothing lost" and not like an error.
    static std::int64_t lost(KivoSentryTransport& t, const std::string& category,
                             const std::string& reason) {
        auto counters = t.lost_counters();
        auto it = counters.find({category, reason});
        return it == counters.end() ? 0 : it->second;
    }

    // gtest makes a new fixture object for each test, so time starts at kGrid again whatever an
    // earlier test advanced.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(kGrid);
    FakeFileServer server{{.cert_file = test_pki("server-chain.pem"),
                           .key_file = test_pki("server-key.pem")}};
};

// ---- The message budget ----

TEST(ReplenishThrottle, FiftyInABurstThenOneForEachWholePeriodOfTheEpochGrid) {
    ReplenishThrottleMixin budget;
    const std::int64_t t0 = static_cast<std::int64_t>(kGrid) + 599;  // one second before a step
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(budget.throttle_message(t0)) << i;
    EXPECT_TRUE(budget.throttle_message(t0));
    // Worked through with one token left per step: t0 + 1 is kGrid + 600, a step, so one message
    // passes and the second does not. t0 + 600 is kGrid + 1199, still the same period. t0 + 601 is
    // the next step. Another 1800 s bring three steps, so three messages pass and the fourth is
    // throttled.
    struct Case {
        std::int64_t at;
        bool throttled;
    };
    // The grid is counted from the epoch: the step comes one second later, not 600 s later.
    const Case cases[] = {{t0 + 1, false}, {t0 + 1, true}, {t0 + 600, true}, {t0 + 601, false},
                          {t0 + 601 + 600 * 3, false}, {t0 + 601 + 600 * 3, false},
                          {t0 + 601 + 600 * 3, false}, {t0 + 601 + 600 * 3, true}};
    // The cases share one budget and each passed message spends from it, so their order is part of
    // the test.
    for (const auto& c : cases) EXPECT_EQ(budget.throttle_message(c.at), c.throttled) << c.at;
    // A long silence refills to 50, never more.
    const std::int64_t later = t0 + 601 + 600 * 1000;
    // 997 periods have gone by since the last case, which would give 997 messages if the refill
    // were not capped.
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(budget.throttle_message(later)) << i;
    EXPECT_TRUE(budget.throttle_message(later));
}

TEST(ReplenishThrottle, ATimeBeforeTheLastStepNeitherRefillsNorBreaksTheBudget) {
    ReplenishThrottleMixin budget;
    const std::int64_t now = static_cast<std::int64_t>(kGrid);
    // Spends the whole burst; the results are not of interest here, as the test above checks them.
    for (int i = 0; i < 50; ++i) budget.throttle_message(now);
    EXPECT_TRUE(budget.throttle_message(now - 86400));  // the clock went back a day
    // Had the step moved back with the clock, the return to the present would count a day of
    // periods, 86400 / 600 = 144, and refill the budget at once. now lies on the grid itself, so
    // it can be compared directly.
    EXPECT_EQ(budget.last_replenish(), now);
    EXPECT_FALSE(budget.throttle_message(now + 600));
}

// ---- The transport ----

TEST_F(SentryFixture, AFullQueueDropsTheOldestAndCountsTheOverflow) {
    // Traced: events 1 to 101 go into a queue of 100, so event 1 is dropped. The delivery sends 2
    // to 51 on the burst of 50, then takes 52 to 101 off the queue and counts them as lost.
    // Throttled events are not kept for a later delivery.
    KivoSentryTransport t(transport_options());
    for (int i = 1; i <= 101; ++i) t.capture_event(event_with(i));
    EXPECT_EQ(t.queued(), 100u);
    EXPECT_EQ(lost(t, "error", "queue_overflow"), 1);
    t.deliver();
    auto sent = posts();
    ASSERT_EQ(sent.size(), 50u);  // the budget
    EXPECT_EQ(sent.front().json()["event_id"], "2");
    EXPECT_EQ(sent.back().json()["event_id"], "51");
    EXPECT_EQ(lost(t, "error", "ratelimit_backoff"), 50);
    EXPECT_EQ(t.queued(), 0u);
}

TEST_F(SentryFixture, PostsCarryTheAuthHeaderTheClientAndTheEventUnchanged) {
    KivoSentryTransport t(transport_options());
    // The nested message and the non-ASCII letters would reveal a body that was rewrapped or
    // wrongly encoded on the way.
    const nlohmann::json event = {{"event_id", "e1"}, {"message", {{"formatted", "ünïcode"}}}};
    t.capture_event(event);
    t.deliver();
    auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("X-Sentry-Auth"),
              std::string("Sentry sentry_key=") + kKey +
                  ", sentry_version=7, sentry_client=broval.quillet/2.4.9.67");
    EXPECT_EQ(sent[0].header("User-Agent"), "broval.quillet/2.4.9.67");
    EXPECT_FALSE(sent[0].has_header("Authorization"));
    // Compares parsed JSON, so key order and spacing in the body are free to differ.
    EXPECT_EQ(sent[0].json(), event);
}

TEST_F(SentryFixture, SixtyReadyEventsSendFiftyAndOneMoreAtTheNextStep) {
    // The lost count runs 10, 12, 13: ten events beyond the burst, then 60 and 61 at 599 s, when
    // no new step has come, then 63 after 62 has taken the single message of the step at 600 s.
    KivoSentryTransport t(transport_options());
    for (int i = 0; i < 60; ++i) t.capture_event(event_with(i));
    t.deliver();
    EXPECT_EQ(posts().size(), 50u);
    EXPECT_EQ(lost(t, "error", "ratelimit_backoff"), 10);
    t.capture_event(event_with(60));
    t.capture_event(event_with(61));
    // The events captured before this are dropped by the delivery one second short of the step,
    // not saved until it comes.
    clock->advance(599);
    t.deliver();
    EXPECT_EQ(posts().size(), 50u);
    clock->advance(1);
    t.capture_event(event_with(62));
    t.capture_event(event_with(63));
    t.deliver();
    EXPECT_EQ(posts().size(), 51u);
    EXPECT_EQ(lost(t, "error", "ratelimit_backoff"), 13);
}

TEST_F(SentryFixture, ServerHoldsAreKeptForTheirTimeAndCountedAsBackoff) {
    // One row for each way the endpoint can ask for a pause. A Retry-After of 0 gives the same 300
    // s as none at all, and the last row shows that the rate-limit header decides when Retry-After
    // names another time.
    struct Case {
        const char* name;
        int status;
        httplib::Headers headers;
        double hold;  // seconds during which error events are dropped
    };
    const Case cases[] = {
        {"429 without retry-after", 429, {}, 300},
        {"429 with retry-after 120", 429, {{"Retry-After", "120"}}, 120},
        {"429 with a retry-after of 0", 429, {{"Retry-After", "0"}}, 300},
        {"rate-limit header for errors", 200, {{"X-Sentry-Rate-Limits", "90:error:organization"}}, 90},
        {"rate-limit header for every category", 429,
         {{"X-Sentry-Rate-Limits", "45::organization"}, {"Retry-After", "600"}}, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear_requests();
        // A new transport starts with no hold and empty counters, so a count of 1 below belongs to
        // this case alone.
        KivoSentryTransport t(transport_options());
        // Used up by the first post, so event 4 gets the standing 200 and sets no second hold.
        const int id = server.script(
            {.path = kStore, .status = c.status, .headers = c.headers, .times = 1});
        t.capture_event(event_with(1));
        t.capture_event(event_with(2));
        t.deliver();
        EXPECT_EQ(posts().size(), 1u);  // the second event is held back
        EXPECT_EQ(lost(t, "error", "ratelimit_backoff"), 1);
        // Checks both sides of the limit. With a hold of 120 s, event 3 is dropped at 119 s and
        // event 4 is sent at 120 s: the hold is over at its last second, not after it.
        clock->advance(c.hold - 1);
        t.capture_event(event_with(3));
        t.deliver();
        EXPECT_EQ(posts().size(), 1u);
        clock->advance(1);
        t.capture_event(event_with(4));
        t.deliver();
        EXPECT_EQ(posts().size(), 2u);
        server.remove_script(id);
        clock->advance(3600);  // a fresh budget for the next case
    }
}

TEST_F(SentryFixture, ARateLimitOnTransactionsOnlyLetsErrorsAndEnvelopeEventsFlow) {
    // The first post brings the limit on transactions, so event 2 and the envelope are handled
    // while it is in force.
    KivoSentryTransport t(transport_options());
    server.script({.path = kStore,
                   .status = 200,
                   .headers = {{"X-Sentry-Rate-Limits", "600:transaction:organization"}},
                   .times = 1});
    t.capture_event(event_with(1));
    t.capture_event(event_with(2));
    // Holds one item of a free category and one of a held category, to show that an envelope is
    // filtered item by item and not dropped whole.
    sentry_wire::Envelope envelope;
    envelope.items.push_back(sentry_wire::EnvelopeItem::from_event(event_with(3)));
    envelope.items.push_back(sentry_wire::EnvelopeItem::from_json("transaction", {{"t", 1}}));
    t.capture_envelope(envelope);
    t.deliver();
    EXPECT_EQ(posts().size(), 2u);
    auto sent = posts(kEnvelope);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/x-sentry-envelope");
    auto posted = sentry_wire::Envelope::parse(sent[0].body);
    ASSERT_EQ(posted.items.size(), 1u);
    EXPECT_EQ(posted.items[0].type(), "event");
    // The removed item is counted under its own category, though the envelope it came in was
    // posted.
    EXPECT_EQ(lost(t, "transaction", "ratelimit_backoff"), 1);
    EXPECT_TRUE(t.throttled_until(std::string("transaction")).has_value());
    // The hold is filed under "transaction" alone; the entry without a category stays empty, or
    // errors would have been held too.
    EXPECT_FALSE(t.throttled_until(std::nullopt).has_value());
}

TEST_F(SentryFixture, FailedPostsAreCountedAndTheNextMessageIsTried) {
    LogCapture logs;
    KivoSentryTransport t(transport_options());
    // The 500 and the drop are each used once, so of the three events two fail and one gets the
    // standing 200, whichever of the two is served first.
    server.script({.path = kStore, .status = 500, .times = 1});
    server.script({.path = kStore, .action = ScriptAction::drop, .times = 1});
    sentry_wire::Envelope envelope;
    envelope.items.push_back(sentry_wire::EnvelopeItem::from_event(event_with(9)));
    envelope.items.push_back(sentry_wire::EnvelopeItem::from_json("session", {{"s", 1}}));
    server.script({.path = kEnvelope, .status = 503, .times = 1});
    for (int i = 0; i < 3; ++i) t.capture_event(event_with(i));
    t.capture_envelope(envelope);
    t.deliver();
    // The dropped request was received too, so three posts for three events mean that no failed
    // post was sent a second time.
    EXPECT_EQ(posts().size(), 3u);
    EXPECT_EQ(lost(t, "error", "network_error"), 3);  // the drop, the 500 and the envelope event
    // A failed envelope is counted item by item: its event adds to "error", its session to
    // "session".
    EXPECT_EQ(lost(t, "session", "network_error"), 1);
    EXPECT_TRUE(logs.has("ERROR", CTX_UTIL, "Unexpected status code: 500"));
    EXPECT_EQ(t.queued(), 0u);
}

TEST_F(SentryFixture, AnEndpointThatRefusesConnectionsLosesEachEventAndDeliveryEnds) {
    // Taken before the server stops, because the DSN needs the port it listened on.
    auto options = transport_options();
    server.stop();  // nothing listens on the DSN's port any more
    KivoSentryTransport t(options);
    for (int i = 0; i < 3; ++i) t.capture_event(event_with(i));
    t.deliver();
    // A refused connection does not put the event back. Each one is tried, counted and removed,
    // which is what lets the delivery end.
    EXPECT_EQ(lost(t, "error", "network_error"), 3);
    EXPECT_EQ(t.queued(), 0u);
}

TEST_F(SentryFixture, APostThatCannotConnectWithinFiveSecondsIsLost) {
    // A listener whose accept queue is full: the connection attempt is never answered.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one at bind; getsockname then reads it
    // back for the DSN.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    // With a backlog of 0 a few pending connections fill the accept queue, as nobody calls accept.
    // The sockets are non-blocking because the later connects would otherwise wait here
    // themselves.
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers.push_back(fd);
    }
    auto options = transport_options();
    options.dsn = sentry_wire::Dsn::parse(std::string("https://") + kKey + "@127.0.0.1:" +
                                          std::to_string(ntohs(addr.sin_port)) + "/2");
    KivoSentryTransport t(options);
    t.capture_event(event_with(1));
    // Real time, not the fake clock: nothing advances the fake clock here, and the limit under
    // test is that of a real connection attempt.
    const auto t0 = std::chrono::steady_clock::now();
    t.deliver();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int fd : fillers) ::close(fd);
    ::close(listener);
    EXPECT_EQ(lost(t, "error", "network_error"), 1);
    // 15 s leaves a slow machine room above the five seconds and is still well below 30.
    EXPECT_LT(took, 15.0) << "the connection limit of the client's other requests (30 s) applied";
}

TEST_F(SentryFixture, AStalledEndpointCannotHoldTheLastDeliveryPastItsBudget) {
    KivoSentryTransport t(transport_options());
    // Has no count, so a second post would stall as well if the delivery tried one.
    server.script({.path = kStore, .action = ScriptAction::stall, .stall_after = 0});
    for (int i = 0; i < 3; ++i) t.capture_event(event_with(i));
    // Forced, with a budget of 2 s on the fake clock. It runs on its own thread because this one
    // has to move that clock.
    std::thread delivery([&] { t.deliver(true, 2); });
    // The first post must have reached the server before time moves; otherwise the budget could be
    // spent before anything was sent.
    ASSERT_TRUE(quillet::testing::eventually([&] { return posts().size() == 1u; }));
    clock->advance(2);
    delivery.join();  // the stalled post ends at the 2 s left of the budget, not after a minute
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_EQ(lost(t, "error", "network_error"), 1);
    // Events the budget did not reach stay queued and are not counted as lost; only the one in
    // flight is.
    EXPECT_EQ(t.queued(), 2u);
}

TEST_F(SentryFixture, DeliveryWithoutForceWaitsForTheNetwork) {
    auto options = transport_options();
    // Declared before the transport, so it outlives the transport whose callback refers to it.
    std::atomic<bool> online{false};
    options.is_online = [&] { return online.load(); };
    KivoSentryTransport t(options);
    t.capture_event(event_with(1));
    t.deliver();
    // Being offline keeps the event; unlike a throttled or failed one it is neither dropped nor
    // counted.
    EXPECT_EQ(t.queued(), 1u);
    // Force sends although the callback still answers false.
    t.deliver(true);
    EXPECT_EQ(posts().size(), 1u);
}

TEST_F(SentryFixture, FlushWaitsForTheDeliveryOrReportsWhatIsLeft) {
    KivoSentryTransport t(transport_options());
    t.capture_event(event_with(1));
    t.capture_event(event_with(2));
    std::size_t left = 0;
    double waited = 0;
    // The callback writes left and waited on the flusher's thread; the join before they are read
    // makes that sound.
    std::thread flusher([&] { t.flush(30, [&](std::size_t n, double s) { left = n, waited = s; }); });
    // The flusher must already be asleep on the fake clock. If time moved first, its 30 s would
    // start after the advance and nothing would end them.
    ASSERT_TRUE(clock->wait_sleepers(1));
    clock->advance(30);
    flusher.join();
    // flush waits for a delivery and does not make one: both events are still there for the second
    // half.
    EXPECT_EQ(left, 2u);
    EXPECT_EQ(waited, 30);

    bool called = false;
    std::thread flusher2([&] { t.flush(30, [&](std::size_t, double) { called = true; }); });
    ASSERT_TRUE(clock->wait_sleepers(1));
    // The clock is not moved this time, so the flusher can finish only because the delivery
    // emptied the queue; the callback is for a flush that ran out of time.
    t.deliver();
    flusher2.join();
    EXPECT_FALSE(called);
    EXPECT_EQ(posts().size(), 2u);
}

// ---- The service ----

TEST(SentryEnvironment, OnlyTheExactValueQaSelectsQa) {
    // The two DSNs differ in project, so the one chosen shows in o.dsn. They also cover both forms
    // of the user part, with and without a second key after a colon.
    const std::string prod = std::string("https://") + kKey + ":" + kKey + "@sentry.broval.test/1";
    const std::string qa = std::string("https://") + kKey + "@sentry.broval.test/2";
    struct Case {
        const char* env;
        const char* environment;
    };
    // The value is compared as it stands, without trimming or folding case. A null pointer is the
    // unset variable.
    const Case cases[] = {{nullptr, "prod"}, {"", "prod"}, {"QA", "prod"}, {" qa", "prod"},
                          {"qa ", "prod"},   {"prod", "prod"}, {"qa", "qa"}};
    for (const auto& c : cases) {
        auto o = SentryServiceOptions::from_values(c.env, prod, qa);
        EXPECT_EQ(o.environment, c.environment) << (c.env ? c.env : "(unset)");
        EXPECT_EQ(o.dsn, std::string(c.environment) == "qa" ? qa : prod);
    }
}

TEST(SentryEnvironment, ADsnThatDoesNotParseIsAStartUpErrorNamingTheSetting) {
    const std::string good = std::string("https://") + kKey + "@sentry.broval.test/2";
    try {
        SentryServiceOptions::from_values("qa", good, "https://sentry.broval.test/2");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The message has to name the setting, since that is how whoever starts the program learns
        // which of the two values to correct.
        EXPECT_NE(std::string(e.what()).find("QUILLET_SENTRY_DSN_QA"), std::string::npos) << e.what();
    }
    // With no environment given, prod is chosen, so here the first DSN is the bad one.
    EXPECT_THROW(SentryServiceOptions::from_values(nullptr, "not a dsn", good), std::runtime_error);
    SentryServiceOptions o;
    // Has a key but no host. The service's constructor checks the DSN itself and throws another
    // type than from_values does.
    o.dsn = "https://x@/2";
    EXPECT_THROW(SentryService{o}, std::invalid_argument);
}

TEST_F(SentryFixture, SampleRateUpdatesAreLoggedOnChangeAndQaAcceptsEverything) {
    LogCapture logs;
    SentryService prod(service_options());
    // A new service already has the rate 0.0, so this is no change and is not logged.
    prod.update_sample_rate(0.0, "init");
    EXPECT_FALSE(logs.has("INFO", CTX_UTIL, "Updating sentry sample rate to 0.0 (init)"));
    // Without a second argument the reason in the log is "config update".
    prod.update_sample_rate(0.25);
    EXPECT_TRUE(logs.has("INFO", CTX_UTIL, "Updating sentry sample rate to 0.25 (config update)"));
    EXPECT_EQ(prod.sample_rate(), 0.25);

    SentryService qa(service_options(SENTRY_ENV_QA));
    EXPECT_TRUE(qa.accept_all());
    // QA turns any requested rate into 1.0 before comparing, so asking for 0.0 is a change and the
    // log shows 1.0.
    qa.update_sample_rate(0.0, "init");
    EXPECT_TRUE(logs.has("INFO", CTX_UTIL, "Updating sentry sample rate to 1.0 (init)"));
    qa.update_sample_rate(0.2);
    EXPECT_EQ(qa.sample_rate(), 1.0);
    // Adds up the line under both reasons: the request for 0.2 also became 1.0, which was no
    // change, so one line remains.
    EXPECT_EQ(logs.count("INFO", CTX_UTIL, "Updating sentry sample rate to 1.0 (init)") +
                  logs.count("INFO", CTX_UTIL, "Updating sentry sample rate to 1.0 (config update)"),
              1);
}

// A service installed as the process's and fed by the error log, as in the running program.
class SentryServiceTest : public SentryFixture {
  protected:
    // The base part runs first because service_options() needs the started server.
    void SetUp() override {
        SentryFixture::SetUp();
        set_sentry_for_tests(std::make_unique<SentryService>(service_options()));
        // Looks the service up for each record instead of keeping a reference, so a test that
        // installs another service afterwards gets the errors sent to that one.
        log::add_sink([](const log::Record& r) { sentry().emit(r); });
    }
    // Delivers on the calling thread and then forgets the requests, so a second call returns only
    // newer events. Events beyond the burst of 50 are missing from the result.
    std::vector<nlohmann::json> delivered() {
        sentry().tick_active();
        std::vector<nlohmann::json> out;
        for (const auto& r : posts()) out.push_back(r.json());
        server.clear_requests();
        return out;
    }
    LogCapture logs;  // before the sink: log::init clears the sinks
};

TEST_F(SentryServiceTest, WithTheInitialRateNothingIsReported) {
    sentry().update_sample_rate(0.0, "init");
    log::error("something failed", CTX_MONITOR);
    // The rate is applied when the error is logged: a rejected event never enters the queue.
    EXPECT_EQ(sentry().transport().queued(), 0u);
    EXPECT_TRUE(delivered().empty());
}

TEST_F(SentryServiceTest, SamplingFollowsTheRate) {
    SentryServiceOptions o = service_options();
    // At a rate of 0.5 the draws 0.1 and 0.49 report and 0.6 and 0.5 do not: a draw must be below
    // the rate, not equal to it. Each error takes one draw, which ties draw number to failure
    // number.
    std::vector<double> draws = {0.1, 0.6, 0.49, 0.5};
    std::size_t next = 0;
    o.draw = [&] { return draws[next++ % draws.size()]; };
    set_sentry_for_tests(std::make_unique<SentryService>(o));
    sentry().update_sample_rate(0.5);
    for (int i = 0; i < 4; ++i) log::error("failure {}", CTX_MONITOR, i);
    auto events = delivered();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["message"]["formatted"], "failure 0");
    EXPECT_EQ(events[1]["message"]["formatted"], "failure 2");
}

TEST_F(SentryServiceTest, AnEventCarriesTheScopeOfItsThreadAndTheProcessData) {
    sentry().update_sample_rate(1.0);
    // thread_name is taken from the logging thread's system name, so it is set before the first
    // error.
    pthread_setname_np(pthread_self(), "MONITOR");
    {
        // The scope lasts as long as this object, hence the inner block. Delivery comes after it
        // has ended, so user and tags must be put on the event when the error is logged.
        auto scope = sentry().push_scope("alice", "acme", "0b7c5e4e-2f43-4a8e-9d62-6a1f0f7d2c11");
        try {
            throw std::runtime_error("disk full");
        } catch (...) {
            // Must be called inside the catch block, where the current exception is still there to
            // be read for its type and text.
            log::exception("upload of {} failed", CTX_MONITOR, "a.txt");
        }
        // Another thread's events are not in this scope.
        std::thread([] { log::error("elsewhere", CTX_NOTIFY); }).join();
    }
    log::error("after the scope", CTX_MONITOR);
    auto events = delivered();
    // The other thread is joined before this one goes on, so the order is fixed: the exception,
    // "elsewhere", "after the scope".
    ASSERT_EQ(events.size(), 3u);
    const auto& e = events[0];
    EXPECT_EQ(e["level"], "error");
    EXPECT_EQ(e["logger"], "MONITOR");
    EXPECT_EQ(e["message"]["formatted"], "upload of a.txt failed");
    EXPECT_EQ(e["user"]["username"], "alice");
    EXPECT_EQ(e["tags"]["domain"], "acme");
    EXPECT_EQ(e["tags"]["device_id"], "0b7c5e4e-2f43-4a8e-9d62-6a1f0f7d2c11");
    EXPECT_EQ(e["tags"]["build_ver"], "2.4.9.67");
    EXPECT_TRUE(e["tags"].contains("start_time"));
    EXPECT_EQ(e["contexts"]["platform"]["name"], "Linux");
    EXPECT_TRUE(e["contexts"]["platform"]["arch"] == "64bit" ||
                e["contexts"]["platform"]["arch"] == "32bit");
    EXPECT_EQ(e["extra"]["thread_name"], "MONITOR");
    EXPECT_FALSE(e["extra"]["process_name"].get<std::string>().empty());
    EXPECT_EQ(e["release"], "2.4.9");
    EXPECT_EQ(e["environment"], "prod");
    EXPECT_EQ(e["server_name"], "desk-17");
    ASSERT_TRUE(e.contains("exception"));
    const auto& ex = e["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "std::runtime_error");
    EXPECT_EQ(ex["value"], "disk full");
    EXPECT_FALSE(ex["stacktrace"]["frames"].empty());

    // A user entry as such is allowed; it must only not name the user of the other thread's scope.
    EXPECT_FALSE(events[1].contains("user") && events[1]["user"].contains("username"));
    EXPECT_FALSE(events[1]["tags"].contains("domain"));
    EXPECT_FALSE(events[2]["tags"].contains("domain"));
    // Tags about the process do not come from the scope and remain after it ends.
    EXPECT_TRUE(events[2]["tags"].contains("build_ver"));
}

TEST_F(SentryServiceTest, ScopesNestAndTheOuterOneReturns) {
    sentry().update_sample_rate(1.0);
    {
        // The inner scope replaces all three values, and its end brings back the outer ones
        // instead of clearing them.
        auto outer = sentry().push_scope("alice", "acme", "d1");
        {
            auto inner = sentry().push_scope("bob", "globex", "d2");
            log::error("inner", CTX_MONITOR);
        }
        log::error("outer", CTX_MONITOR);
    }
    auto events = delivered();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["user"]["username"], "bob");
    EXPECT_EQ(events[0]["tags"]["domain"], "globex");
    EXPECT_EQ(events[1]["user"]["username"], "alice");
    EXPECT_EQ(events[1]["tags"]["device_id"], "d1");
}

TEST_F(SentryServiceTest, NoEventCarriesATokenOrACookieValue) {
    sentry().update_sample_rate(1.0);
    // Four places a secret can turn up: a URL query, an authorization header, a cookie and the
    // text of an exception. Each value contains SECRET, so one search finds any of them.
    log::error("GET https://h/x?access_token=tok-SECRET-1&b=2 failed", CTX_API_CFS);
    log::error("header Authorization: OAUTH oauth_token=tok-SECRET-2,oauth_version=2.0", CTX_API_CFS);
    log::error("sent Cookie: session=tok-SECRET-3; other=x", CTX_API_CFS);
    try {
        throw std::runtime_error("refused oauth_token=tok-SECRET-4");
    } catch (...) {
        log::exception("request failed", CTX_API_CFS);
    }
    auto events = delivered();
    ASSERT_EQ(events.size(), 4u);
    // Searches the whole event, not just the message, because the exception text is stored in a
    // field of its own.
    for (const auto& e : events) EXPECT_EQ(e.dump().find("SECRET"), std::string::npos) << e.dump();
}

TEST_F(SentryServiceTest, TextThatIsNotUtf8StillMakesValidJson) {
    sentry().update_sample_rate(1.0);
    // The bytes ff and fe never occur in UTF-8, and e2 82 is a three-byte character without its
    // last byte. The space after each escape matters: a letter such as e would be read as another
    // hex digit.
    log::error("bad bytes \xff\xfe and a cut \xe2\x82 end", CTX_MONITOR);
    // Ticks directly instead of through delivered(), as the raw body is needed.
    sentry().tick_active();
    auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    const auto e = nlohmann::json::parse(sent[0].body);  // throws if the body is not valid JSON
    const std::string text = e["message"]["formatted"];
    // Checks the text around the bad bytes only and leaves open what stands in for them.
    EXPECT_EQ(text.rfind("bad bytes ", 0), 0u);
    EXPECT_NE(text.find(" end"), std::string::npos);
}

TEST_F(SentryServiceTest, ErrorsLoggedDuringADeliveryAreNotReportedAgain) {
    sentry().update_sample_rate(1.0);
    // Fails each post, so each delivery logs an error, which reaches the sink on the delivering
    // thread. If that were queued, every failed delivery would create the next event.
    server.script({.path = kStore, .status = 500});
    log::error("first", CTX_MONITOR);
    sentry().tick_active();  // logs "Unexpected status code: 500" on this thread
    EXPECT_TRUE(logs.has("ERROR", CTX_UTIL, "Unexpected status code: 500"));
    EXPECT_EQ(sentry().transport().queued(), 0u);
    EXPECT_EQ(posts().size(), 1u);
    // An error logged on another thread while a delivery runs is queued, and that delivery
    // takes it too.
    // The answer to its first post is held until "during" is logged; later posts are answered
    // as usual.
    server.script({.path = kStore, .action = ScriptAction::pass});
    // Later scripts are used first, so this one catches the next post and the plain pass before it
    // serves the rest. Both come ahead of the 500.
    server.script({.path = kStore, .action = ScriptAction::pass, .delay = 3600, .times = 1});
    log::error("second", CTX_MONITOR);
    std::thread delivery([] { sentry().tick_active(); });
    // Two posts in total, since "first" was not cleared. Once the second has arrived the delivery
    // is surely under way, and its answer is held until release_waits().
    ASSERT_TRUE(quillet::testing::eventually([&] { return posts().size() == 2u; }));
    log::error("during", CTX_MONITOR);
    server.release_waits();
    delivery.join();
    EXPECT_EQ(sentry().transport().queued(), 0u);
    auto sent = posts();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].json()["message"]["formatted"], "during");
}

TEST_F(SentryServiceTest, TicksDeliverWhileActiveAndWithForceWhenWokenEarly) {
    sentry().update_sample_rate(1.0);
    log::error("queued", CTX_MONITOR);
    // The second argument tells whether the full interval went by. A passive task whose interval
    // ended delivers nothing; one woken early delivers with force, so that nothing is left behind
    // at the stop.
    sentry().tick(TaskState::Passive, true);
    EXPECT_EQ(sentry().transport().queued(), 1u);
    sentry().tick(TaskState::Passive, false);  // the bus stopping wakes the task early
    EXPECT_EQ(sentry().transport().queued(), 0u);
    log::error("queued again", CTX_MONITOR);
    sentry().tick(TaskState::Active, true);
    EXPECT_EQ(posts().size(), 2u);
}

TEST_F(SentryServiceTest, TenThousandErrorsWhileOfflineKeepTheNewestHundred) {
    sentry().update_sample_rate(1.0);
    for (int i = 0; i < 10000; ++i) log::error("offline {}", CTX_MONITOR, i);
    EXPECT_EQ(sentry().transport().queued(), 100u);
    // 10000 errors less the 100 kept. The queue holds 9900 to 9999, and the burst then sends 9900
    // to 9949, oldest first.
    EXPECT_EQ(lost(sentry().transport(), "error", "queue_overflow"), 9900);
    auto events = delivered();
    ASSERT_EQ(events.size(), 50u);
    EXPECT_EQ(events.front()["message"]["formatted"], "offline 9900");
}

TEST_F(SentryServiceTest, AnUncaughtExceptionIsReportedBeforeTheProcessEnds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked copy of a threaded process";
#endif
    // The dying copy is a fresh run of this test program (a fork of this threaded process could
    // inherit a lock that another thread held); it reports to this test's server, whose address
    // it finds in the environment.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kReportTo = "QUILLET_TEST_DEATH_REPORT_DSN";
    // The copy inherits the variable and runs this test from the top, fixture included; finding it
    // set is how it knows its role. It is unset after the death check, so that a repeat in this
    // process does not take itself for the copy.
    const bool dying_copy = std::getenv(kReportTo) != nullptr;
    if (!dying_copy) ::setenv(kReportTo, dsn().c_str(), 1);
    SentryServiceOptions o = service_options();
    // In the copy, dsn() would name the copy's own server, so the address comes from the
    // environment in both processes.
    o.dsn = std::getenv(kReportTo);
    set_sentry_for_tests(std::make_unique<SentryService>(o));
    sentry().update_sample_rate(1.0);
    // Time enough for the dying copy, a fresh start of a loaded machine's (maybe sanitizer) build,
    // to post its report; the hook returns as soon as it has.
    install_last_chance_hook(30.0);
    // The block runs only in the copy. An exception that leaves a thread's function ends in
    // std::terminate, which is what sets off the hook. The empty pattern accepts any error output,
    // so the report itself is checked below.
    EXPECT_DEATH(
        {
            // The dying copy ends without running destructors, so it removes the folders of its
            // own fixture (its unused server's store, its log) itself; open files stay writable.
            std::error_code ec;
            std::filesystem::remove_all(server.store(), ec);
            std::filesystem::remove_all(logs.folder(), ec);
            std::thread([] { throw std::logic_error("nobody catches this"); }).join();
        },
        "");
    ::unsetenv(kReportTo);
    // The dying copy posted its report to this test's server.
    ASSERT_TRUE(quillet::testing::eventually([&] { return !posts().empty(); }));
    const auto e = posts().front().json();
    // An uncaught exception is reported as "fatal", while one passed to log::exception is an
    // "error".
    EXPECT_EQ(e["level"], "fatal");
    EXPECT_EQ(e["exception"]["values"][0]["type"], "std::logic_error");
    EXPECT_EQ(e["exception"]["values"][0]["value"], "nobody catches this");
}

}  // namespace
