#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "error_reporting/sentry_protocol.hpp"

namespace sw = quillet::sentry_wire;
using nlohmann::json;

// ---- DSN ----

namespace {

struct GoodDsn {
    const char* text;
    const char* scheme;
    const char* public_key;
    const char* secret_key;
    const char* host;
    int port;
    const char* path;
    const char* project_id;
    const char* store_url;
};

const GoodDsn GOOD_DSNS[] = {
    {"https://0123456789abcdef0123456789abcdef@errors.broval.test/42", "https",
     "0123456789abcdef0123456789abcdef", "", "errors.broval.test", 0, "", "42",
     "https://errors.broval.test/api/42/store/"},
    {"https://0123456789abcdef0123456789abcdef:fedcba9876543210fedcba9876543210@errors.broval.test/"
     "7",
     "https", "0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
     "errors.broval.test", 0, "", "7", "https://errors.broval.test/api/7/store/"},
    // A colon with nothing after it: no secret key.
    {"https://pub:@errors.broval.test/1", "https", "pub", "", "errors.broval.test", 0, "", "1",
     "https://errors.broval.test/api/1/store/"},
    {"HTTP://Key1@Errors.Broval.TEST:9000/sentry/sub/123", "http", "Key1", "", "errors.broval.test",
     9000, "/sentry/sub", "123", "http://errors.broval.test:9000/sentry/sub/api/123/store/"},
    {"http://k@[::1]:65535/5", "http", "k", "", "[::1]", 65535, "", "5",
     "http://[::1]:65535/api/5/store/"},
    {"https://k@127.0.0.1/5", "https", "k", "", "127.0.0.1", 0, "", "5",
     "https://127.0.0.1/api/5/store/"},
};

class DsnParses : public ::testing::TestWithParam<GoodDsn> {};

}  // namespace

TEST_P(DsnParses, IntoItsParts) {
    const GoodDsn& c = GetParam();
    const sw::Dsn dsn = sw::Dsn::parse(c.text);
    EXPECT_EQ(dsn.scheme, c.scheme);
    EXPECT_EQ(dsn.public_key, c.public_key);
    EXPECT_EQ(dsn.secret_key, c.secret_key);
    EXPECT_EQ(dsn.host, c.host);
    EXPECT_EQ(dsn.port, c.port);
    EXPECT_EQ(dsn.path, c.path);
    EXPECT_EQ(dsn.project_id, c.project_id);
    EXPECT_EQ(dsn.store_url(), c.store_url);
    std::string envelope_url = c.store_url;
    envelope_url.replace(envelope_url.size() - 6, 6, "envelope/");
    EXPECT_EQ(dsn.envelope_url(), envelope_url);
}

INSTANTIATE_TEST_SUITE_P(Table, DsnParses, ::testing::ValuesIn(GOOD_DSNS));

TEST(DsnTest, RefusesMalformedWithoutEchoingTheSecret) {
    // Every DSN carries the same secret, which no message may show.
    const std::string secret = "S3cretKey";
    const struct {
        std::string text;
        const char* says;
    } cases[] = {
        {"", "empty"},
        {"ftp://pub:" + secret + "@h.test/1", "scheme"},
        {"pub:" + secret + "@h.test/1", "https://"},
        {"https://h.test/1", "no public key"},
        {"https://:" + secret + "@h.test/1", "public key is empty"},
        {"https://pu-b:" + secret + "@h.test/1", "public key"},
        {"https://pub:" + secret + "-x@h.test/1", "secret key"},
        {"https://pub:" + secret + "@/1", "no host"},
        {"https://pub:" + secret + "@h!x.test/1", "host"},
        {"https://pub:" + secret + "@h..test/1", "empty label"},
        {"https://pub:" + secret + "@h.test:/1", "port is empty"},
        {"https://pub:" + secret + "@h.test:0/1", "port"},
        {"https://pub:" + secret + "@h.test:65536/1", "port"},
        {"https://pub:" + secret + "@h.test:8x/1", "port"},
        {"https://pub:" + secret + "@[::1/1", "]"},
        {"https://pub:" + secret + "@h.test", "no project id"},
        {"https://pub:" + secret + "@h.test/", "project id"},
        {"https://pub:" + secret + "@h.test/1/", "project id"},
        {"https://pub:" + secret + "@h.test/abc", "digits"},
        {"https://pub:" + secret + "@h.test//1", "empty segment"},
        {"https://pub:" + secret + "@h.test/a b/1", "blank"},
        {"https://pub:" + secret + "@h.test/1?x=1", "query"},
        {"https://pub:" + secret + "@h.test/1#top", "fragment"},
        {"https://pub:" + secret + "@h.test/" + std::string(3000, '1'), "longer"},
    };
    for (const auto& c : cases) {
        try {
            sw::Dsn::parse(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const sw::BadDsn& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.says), std::string::npos) << c.text << " -> " << message;
            EXPECT_EQ(message.find(secret), std::string::npos) << c.text << " -> " << message;
        }
    }
}

TEST(DsnTest, AuthHeaderAndClientIdentification) {
    EXPECT_EQ(sw::client_identification("2.4.9"), "broval.quillet/2.4.9");
    EXPECT_EQ(sw::Dsn::parse("https://pub@h.test/1").auth_header("broval.quillet/2.4.9"),
              "Sentry sentry_key=pub, sentry_version=7, sentry_client=broval.quillet/2.4.9");
    EXPECT_EQ(sw::Dsn::parse("https://pub:sec@h.test/1").auth_header("c/1"),
              "Sentry sentry_key=pub, sentry_version=7, sentry_client=c/1, sentry_secret=sec");
}

// ---- Ids and times ----

TEST(EventIdTest, ThirtyTwoLowerHexDigitsAndNeverTheSame) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = sw::new_event_id();
        ASSERT_EQ(id.size(), 32u) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(TimestampTest, FormatsMicrosecondsInUtcAndClampsNonsense) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1304358096.5, "2011-05-02T17:41:36.500000Z"},
        {1700000000.000001, "2023-11-14T22:13:20.000001Z"},
        {1.9999999, "1970-01-01T00:00:02.000000Z"},  // rounding carries into the seconds
        {951782400, "2000-02-29T00:00:00.000000Z"},
        {-5, "1970-01-01T00:00:00.000000Z"},
        {std::nan(""), "1970-01-01T00:00:00.000000Z"},
        {1e300, "9999-12-31T23:59:59.999999Z"},
        {std::numeric_limits<double>::infinity(), "9999-12-31T23:59:59.999999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(sw::format_timestamp(c.seconds), c.text) << c.seconds;
}

// ---- Stack frames ----

namespace quillet_probe {

// Two named functions of this program, kept as real calls (no inlining, no tail call).
__attribute__((noinline)) std::vector<sw::Frame> inner(int skip) {
    std::vector<sw::Frame> frames = sw::capture_stack(skip, 64);
    asm volatile("" ::: "memory");
    return frames;
}

__attribute__((noinline)) std::vector<sw::Frame> outer(int skip) {
    std::vector<sw::Frame> frames = inner(skip);
    asm volatile("" ::: "memory");
    return frames;
}

}  // namespace quillet_probe

namespace {

int index_of(const std::vector<sw::Frame>& frames, const std::string& function) {
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].function == function) return static_cast<int>(i);
    return -1;
}

}  // namespace

TEST(CaptureStackTest, NamesThisProgramsFunctionsDemangledInnermostFirst) {
    const auto frames = quillet_probe::outer(0);
    ASSERT_FALSE(frames.empty());
    // The functions are not exported: the names come from the program's own symbol table.
    EXPECT_EQ(frames[0].function, "quillet_probe::inner(int)");
    const int outer = index_of(frames, "quillet_probe::outer(int)");
    EXPECT_EQ(outer, 1);
    EXPECT_FALSE(sw::program_file().empty());
    EXPECT_EQ(frames[0].package, sw::program_file());
    EXPECT_NE(frames[0].instruction_addr, 0u);
    // Frames in a shared library are named by its dynamic symbols and carry its path.
    bool shared_named = false;
    for (const auto& f : frames)
        if (f.package.find("libc.so") != std::string::npos && !f.function.empty())
            shared_named = true;
    EXPECT_TRUE(shared_named);
}

TEST(CaptureStackTest, SkipsAndBounds) {
    const auto skipped = quillet_probe::outer(1);
    ASSERT_FALSE(skipped.empty());
    EXPECT_EQ(skipped[0].function, "quillet_probe::outer(int)");
    EXPECT_EQ(index_of(skipped, "quillet_probe::inner(int)"), -1);

    const auto two = sw::capture_stack(0, 2);
    EXPECT_EQ(two.size(), 2u);
    EXPECT_TRUE(sw::capture_stack(0, 0).empty());
    EXPECT_TRUE(sw::capture_stack(100000, 5).empty());
}

TEST(CaptureStackTest, ThreadsCaptureAtOnce) {
    // The first captures of a process read the program's symbols; all threads get the names.
    std::vector<std::vector<sw::Frame>> results(4);
    std::vector<std::thread> threads;
    for (auto& result : results)
        threads.emplace_back([&result] { result = quillet_probe::outer(0); });
    for (auto& t : threads) t.join();
    for (const auto& frames : results) {
        ASSERT_GE(frames.size(), 2u);
        EXPECT_EQ(frames[0].function, "quillet_probe::inner(int)");
        EXPECT_EQ(frames[1].function, "quillet_probe::outer(int)");
    }
}

TEST(CaptureStackTest, FramesJsonIsOutermostFirstWithInApp) {
    const std::vector<sw::Frame> frames = {
        {0x1000, "inner()", "/opt/app"},
        {0xabcdef, "", "/lib/libc.so.6"},
        {0x20, "main", ""},
    };
    const json out = sw::frames_json(frames, "/opt/app");
    const json expected = json::array({
        {{"instruction_addr", "0x20"}, {"function", "main"}, {"in_app", false}},
        {{"instruction_addr", "0xabcdef"}, {"package", "/lib/libc.so.6"}, {"in_app", false}},
        {{"instruction_addr", "0x1000"},
         {"function", "inner()"},
         {"package", "/opt/app"},
         {"in_app", true}},
    });
    EXPECT_EQ(out, expected);
    // Without an application package nothing is in_app.
    EXPECT_FALSE(sw::frames_json(frames)[2]["in_app"].get<bool>());
}

// ---- Scopes and events ----

namespace {

struct EventFixture {
    sw::LogEvent record;
    sw::Scope scope;
    sw::EventSettings settings;

    EventFixture() {
        record.level = 40;
        record.logger = "  MONITOR  ";
        record.message = "upload failed";
        record.timestamp = 1700000000.25;
        record.thread_id = 4242;
        record.frames = {{0x10, "inner()", "/opt/app"}, {0x20, "outer()", "/opt/app"}};
        scope.user = {{"username", "alice"}};
        scope.tags = {{"domain", "acme"}, {"device_id", "d-1"}};
        scope.contexts = {{"platform", {{"name", "Linux"}, {"arch", "64bit"}}}};
        scope.extra = {{"thread_name", "MONITOR"}};
        settings = {"2.4.9", "qa", "desk-7", "2.4.9", "/opt/app"};
    }

    json make() const {
        return sw::make_event(record, scope, settings, "0123456789abcdef0123456789abcdef");
    }
};

}  // namespace

TEST(MakeEventTest, WithoutExceptionTheStackIsTheCurrentThreads) {
    const EventFixture f;
    const json event = f.make();
    EXPECT_EQ(event["event_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(event["timestamp"], "2023-11-14T22:13:20.250000Z");
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["logger"], "MONITOR");
    EXPECT_EQ(event["message"], json({{"formatted", "upload failed"}}));
    EXPECT_FALSE(event.contains("exception"));
    const json& thread = event["threads"]["values"].at(0);
    EXPECT_EQ(thread["id"], 4242);
    EXPECT_EQ(thread["current"], true);
    EXPECT_EQ(thread["stacktrace"]["frames"], sw::frames_json(f.record.frames, "/opt/app"));
    EXPECT_EQ(thread["stacktrace"]["frames"].at(0)["function"], "outer()");
    EXPECT_EQ(event["tags"], json({{"domain", "acme"}, {"device_id", "d-1"}}));
    EXPECT_EQ(event["user"], f.scope.user);
    EXPECT_EQ(event["contexts"], f.scope.contexts);
    EXPECT_EQ(event["extra"], f.scope.extra);
    EXPECT_EQ(event["release"], "2.4.9");
    EXPECT_EQ(event["environment"], "qa");
    EXPECT_EQ(event["server_name"], "desk-7");
    EXPECT_EQ(event["sdk"], json({{"name", "broval.quillet"}, {"version", "2.4.9"}}));
}

TEST(MakeEventTest, WithExceptionTheStackGoesWithIt) {
    EventFixture f;
    f.record.exception_type = "std::runtime_error";
    f.record.exception_value = "disk full";
    f.settings.server_name.clear();
    const json event = f.make();
    EXPECT_FALSE(event.contains("threads"));
    EXPECT_FALSE(event.contains("server_name"));
    const json& exception = event["exception"]["values"].at(0);
    EXPECT_EQ(exception["type"], "std::runtime_error");
    EXPECT_EQ(exception["value"], "disk full");
    EXPECT_EQ(exception["stacktrace"]["frames"], sw::frames_json(f.record.frames, "/opt/app"));
}

TEST(MakeEventTest, WithoutFramesThereIsNoStackTrace) {
    EventFixture f;
    f.record.frames.clear();
    EXPECT_FALSE(f.make().contains("threads"));
    f.record.exception_type = "E";
    const json event = f.make();
    EXPECT_EQ(event["exception"]["values"].at(0), json({{"type", "E"}, {"value", ""}}));
}

TEST(MakeEventTest, LevelNames) {
    const struct {
        int level;
        const char* name;
    } cases[] = {{0, "debug"},  {10, "debug"},   {19, "debug"},   {20, "info"},
                 {29, "info"},  {30, "warning"}, {39, "warning"}, {40, "error"},
                 {49, "error"}, {50, "fatal"},   {60, "fatal"}};
    EventFixture f;
    for (const auto& c : cases) {
        f.record.level = c.level;
        EXPECT_EQ(f.make()["level"], c.name) << c.level;
    }
}

TEST(MakeEventTest, TextThatIsNotUtf8EndsAsValidJson) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},                               // a byte that never starts UTF-8
        {"a\xE2\x82", "a" + fffd},                        // cut short at the end
        {"a\xE2\x82z", "a" + fffd + "z"},                 // cut short in the middle
        {"\xC0\xAF", fffd + fffd},                        // overlong "/"
        {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"\x80\x80", fffd + fffd},                        // lone continuation bytes
        {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
    };
    for (const auto& c : cases) {
        EventFixture f;
        f.record.message = c.bytes;
        f.record.exception_type = c.bytes + "Error";
        f.record.exception_value = c.bytes;
        f.record.logger = c.bytes;
        f.scope.tags = {{"k" + c.bytes, c.bytes}};
        f.scope.user = {{"username", c.bytes}};
        f.scope.extra = {{"nested", {{"list", json::array({c.bytes})}}}};
        const json event = f.make();
        // The event holds valid text itself: even a strict writer takes it.
        std::string strict;
        ASSERT_NO_THROW(strict = event.dump()) << c.text;
        const std::string wire = sw::to_wire(event);
        EXPECT_EQ(wire, strict);
        json back;
        ASSERT_NO_THROW(back = json::parse(wire)) << wire;
        EXPECT_EQ(back["message"]["formatted"], c.text);
        EXPECT_EQ(back["exception"]["values"][0]["value"], c.text);
        EXPECT_EQ(back["exception"]["values"][0]["type"], c.text + "Error");
        EXPECT_EQ(back["tags"]["k" + c.text], c.text);
        EXPECT_EQ(back["user"]["username"], c.text);
        EXPECT_EQ(back["extra"]["nested"]["list"][0], c.text);
    }
}

TEST(MakeEventTest, LongTextIsCutWhereTheServerWould) {
    EventFixture f;
    const std::string euro = "\xE2\x82\xAC";
    f.record.message.clear();
    for (int i = 0; i < 9000; ++i) f.record.message += euro;
    f.scope.tags = {{"path", std::string(150, 'a') + "\nsecond line" + std::string(100, 'b')}};
    const json event = f.make();
    const std::string message = event["message"]["formatted"];
    EXPECT_EQ(message.size(), 8192u * euro.size());  // characters, not bytes
    const std::string tag = event["tags"]["path"];
    EXPECT_EQ(tag.size(), 200u);
    EXPECT_EQ(tag.find('\n'), std::string::npos);
}

TEST(ScopeTest, InnerScopeWinsKeyByKey) {
    sw::Scope outer;
    outer.user = {{"username", "alice"}};
    outer.tags = {{"build_ver", "2.4.9.67"}, {"domain", "old"}};
    outer.contexts = {{"platform", {{"name", "Linux"}}}};
    outer.extra = {{"a", 1}, {"b", 2}};

    sw::Scope inner;
    inner.tags = {{"domain", "acme"}};
    inner.extra = {{"b", 3}};
    sw::Scope merged = outer.merged_with(inner);
    EXPECT_EQ(merged.user, outer.user);  // an empty user does not replace
    EXPECT_EQ(merged.tags,
              (std::map<std::string, std::string>{{"build_ver", "2.4.9.67"}, {"domain", "acme"}}));
    EXPECT_EQ(merged.contexts, outer.contexts);
    EXPECT_EQ(merged.extra, json({{"a", 1}, {"b", 3}}));

    inner.user = {{"username", "bob"}};
    inner.contexts = {{"os", {{"name", "Debian"}}}};
    merged = outer.merged_with(inner);
    EXPECT_EQ(merged.user, inner.user);
    EXPECT_EQ(merged.contexts,
              json({{"platform", {{"name", "Linux"}}}, {"os", {{"name", "Debian"}}}}));
}

// ---- Envelopes ----

TEST(EnvelopeTest, SerializesWithLengthsAndReadsBack) {
    sw::Envelope envelope;
    envelope.headers = {{"event_id", "9ec79c33ec9942ab8353589fcb2e04dc"}};
    envelope.items.push_back(sw::EnvelopeItem::from_event({{"message", "hello world"}}));
    sw::EnvelopeItem attachment;
    attachment.headers = {{"type", "attachment"}, {"filename", "a.txt"}};
    attachment.payload = std::string("line\r\n\nnext\0\xFF", 13);
    envelope.items.push_back(attachment);
    envelope.items.push_back(sw::EnvelopeItem::from_json("session", json::object()));
    sw::EnvelopeItem empty;
    empty.headers = {{"type", "attachment"}};
    envelope.items.push_back(empty);

    const std::string bytes = envelope.serialize();
    EXPECT_EQ(bytes,
              "{\"event_id\":\"9ec79c33ec9942ab8353589fcb2e04dc\"}\n"
              "{\"length\":25,\"type\":\"event\"}\n{\"message\":\"hello world\"}\n"
              "{\"filename\":\"a.txt\",\"length\":13,\"type\":\"attachment\"}\n" +
                  attachment.payload +
                  "\n"
                  "{\"length\":2,\"type\":\"session\"}\n{}\n"
                  "{\"length\":0,\"type\":\"attachment\"}\n\n");

    const sw::Envelope back = sw::Envelope::parse(bytes);
    EXPECT_EQ(back.headers, envelope.headers);
    ASSERT_EQ(back.items.size(), envelope.items.size());
    for (std::size_t i = 0; i < back.items.size(); ++i) {
        EXPECT_EQ(back.items[i].payload, envelope.items[i].payload) << i;
        EXPECT_EQ(back.items[i].type(), envelope.items[i].type()) << i;
        EXPECT_EQ(back.items[i].headers["length"], envelope.items[i].payload.size()) << i;
    }
    EXPECT_EQ(back.serialize(), bytes);
}

TEST(EnvelopeTest, ReadsTheDocumentedForms) {
    const struct {
        std::string bytes;
        std::vector<std::string> payloads;
    } cases[] = {
        {"{}", {}},
        {"{}\n", {}},
        {"{\"event_id\":\"x\"}\n{\"type\":\"attachment\",\"length\":0}\n\n"
         "{\"type\":\"attachment\",\"length\":0}\n\n",
         {"", ""}},
        {"{\"event_id\":\"x\"}\n{\"type\":\"attachment\",\"length\":0}\n\n"
         "{\"type\":\"attachment\",\"length\":0}\n",
         {"", ""}},
        {"{}\n{\"type\":\"attachment\",\"length\":10}\nhelloworld", {"helloworld"}},
        {"{}\n{\"type\":\"attachment\"}\nhelloworld\n", {"helloworld"}},
        {"{}\n{\"type\":\"attachment\"}\nhelloworld", {"helloworld"}},
        {"{}\n{\"type\":\"attachment\"}\nhello\r\n{\"type\":\"session\"}\n{}", {"hello\r", "{}"}},
        {"{}\n{\"type\":\"attachment\"}\n", {""}},
    };
    for (const auto& c : cases) {
        const sw::Envelope envelope = sw::Envelope::parse(c.bytes);
        std::vector<std::string> payloads;
        for (const auto& item : envelope.items) payloads.push_back(item.payload);
        EXPECT_EQ(payloads, c.payloads) << c.bytes;
    }
}

TEST(EnvelopeTest, RefusesMalformed) {
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const std::string cases[] = {
        "",
        "not json\n",
        "[]\n",
        "{}\n\n",                                           // an empty item header
        "{}\n{\"type\":\"attachment\"}",                    // item header without its newline
        "{}\n{\"length\":1}\nx\n",                          // no type
        "{}\n{\"type\":1}\nx\n",                            // a type that is not text
        "{}\n{\"type\":\"attachment\",\"length\":5}\nabc",  // payload ends early
        "{}\n{\"type\":\"attachment\",\"length\":3}\nabcX{\"type\":\"x\"}\n",  // no newline after
                                                                               // the payload
        "{}\n{\"type\":\"attachment\",\"length\":-1}\n\n",
        "{}\n{\"type\":\"attachment\",\"length\":1.5}\nx\n",
        "{}\n{\"type\":\"attachment\",\"length\":\"1\"}\nx\n",
        "{}\n{\"type\":\"attachment\",\"length\":18446744073709551615}\nx\n",
        "{}\n{\"type\":\"attachment\"}\nx\n \n",  // whitespace after the last newline
        "{\"a\":" + deep + "}\n",
        "{\"bad\":\"\xFF\"}\n",
    };
    for (const auto& bytes : cases)
        EXPECT_THROW(sw::Envelope::parse(bytes), std::invalid_argument) << bytes;
}

TEST(EnvelopeTest, DataCategories) {
    const struct {
        json headers;
        const char* category;
    } cases[] = {
        {{{"type", "event"}}, "error"},
        {{{"type", "transaction"}}, "transaction"},
        {{{"type", "session"}}, "session"},
        {{{"type", "sessions"}}, "session"},
        {{{"type", "attachment"}}, "attachment"},
        {{{"type", "client_report"}}, "internal"},
        {{{"type", "profile"}}, "profile"},
        {{{"type", "check_in"}}, "monitor"},
        {{{"type", "user_report"}}, "default"},
        {{{"type", 5}}, "default"},
        {json::object(), "default"},
    };
    for (const auto& c : cases) {
        sw::EnvelopeItem item;
        item.headers = c.headers;
        EXPECT_EQ(item.data_category(), c.category) << c.headers;
    }
}

// ---- Rate limits ----

TEST(RateLimitTest, ParsesTheHeader) {
    using Cats = std::vector<std::string>;
    const struct {
        std::string header;
        std::vector<std::pair<double, Cats>> limits;
    } cases[] = {
        {"", {}},
        {"60:transaction:key", {{60, {"transaction"}}}},
        {"60:transaction:key, 2700:default;error;security:organization",
         {{60, {"transaction"}}, {2700, {"default", "error", "security"}}}},
        {"60::organization, 2700::organization", {{60, {}}, {2700, {}}}},
        {"2700:metric_bucket:organization:quota_exceeded:custom", {{2700, {"metric_bucket"}}}},
        {"60.5:error", {{60.5, {"error"}}}},
        {"60:", {{60, {}}}},
        {"  60 : error ; transaction : key ,\t30:session:x  ",
         {{60, {"error", "transaction"}}, {30, {"session"}}}},
        {"0.25::", {{0.25, {}}}},
        {"10:;;:key", {{10, {}}}},
        {",,60:error:key,,", {{60, {"error"}}}},
        // Skipped: no colon, no number, a sign, an exponent, words.
        {"60", {}},
        {":error:key", {}},
        {"-60:error:key, +5:error, 1e3:error, inf:error, nan:error, abc:error, 1.2.3:error, "
         ".:error",
         {}},
        {"-60:error:key, 30:session:key", {{30, {"session"}}}},
        // Held for at most a day.
        {"999999999999999999999999999999:error", {{sw::MAX_RATE_LIMIT_SECONDS, {"error"}}}},
        {"90000.5:error", {{sw::MAX_RATE_LIMIT_SECONDS, {"error"}}}},
        {"86400.5:error", {{sw::MAX_RATE_LIMIT_SECONDS, {"error"}}}},
    };
    for (const auto& c : cases) {
        const auto limits = sw::parse_rate_limits(c.header);
        ASSERT_EQ(limits.size(), c.limits.size()) << c.header;
        for (std::size_t i = 0; i < limits.size(); ++i) {
            EXPECT_DOUBLE_EQ(limits[i].seconds, c.limits[i].first) << c.header;
            EXPECT_EQ(limits[i].categories, c.limits[i].second) << c.header;
        }
    }
}
