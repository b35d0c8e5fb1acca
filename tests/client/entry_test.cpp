#include <gtest/gtest.h>

#include "client/api.hpp"
#include "client/entry.hpp"
#include "engine/bus.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"
#include "util/json_text.hpp"

using namespace quillet;

namespace {
// An empty status means that parsing succeeded and the program should go on; a value is the exit
// status to end with.
struct Parsed {
    std::optional<int> status;
    Args args;
    std::string out, err;
};
// Starts from a fresh Args each time, so fields that no option touches show their defaults.
Parsed parse(std::vector<std::string> words) {
    Parsed p;
    p.status = parse_args(words, p.args, p.out, p.err);
    return p;
}
}  // namespace

TEST(CommandLine, AcceptsTheOptionsInTheirForms) {
    struct Case {
        std::vector<std::string> words;
        int level;
        bool add, rm, done;
    };
    // The row without words pins the defaults: level 20 and all flags off. In the "-5" row a word
    // with a leading dash must be taken as the level's value, not as an unknown option.
    const Case cases[] = {
        {{}, 20, false, false, false},
        {{"--log-level", "30"}, 30, false, false, false},
        {{"--log-level=10"}, 10, false, false, false},
        {{"--log-level", "-5"}, -5, false, false, false},
        {{"--log", "40"}, 40, false, false, false},  // unique prefix
        {{"--add_quillet_hosts"}, 20, true, false, false},
        {{"--rm_quillet_hosts", "--install-done"}, 20, false, true, true},
        {{"--add_quillet_hosts", "--rm_quillet_hosts"}, 20, true, true, false},
    };
    for (const auto& c : cases) {
        auto p = parse(c.words);
        EXPECT_FALSE(p.status) << p.err;
        EXPECT_EQ(p.args.log_level, c.level);
        EXPECT_EQ(p.args.add_quillet_hosts, c.add);
        EXPECT_EQ(p.args.rm_quillet_hosts, c.rm);
        EXPECT_EQ(p.args.install_done, c.done);
    }
}

TEST(CommandLine, BadOptionsGiveUsageAndStatusTwo) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--bogus"}, "quillet: error: unrecognized arguments: --bogus"},
        {{"extra"}, "quillet: error: unrecognized arguments: extra"},
        {{"--log-level", "abc"}, "argument --log-level: invalid int value: 'abc'"},
        {{"--log-level", "2.5"}, "invalid int value: '2.5'"},
        {{"--log-level"}, "argument --log-level: expected one argument"},
        {{"--install-done=yes"}, "ignored explicit argument 'yes'"},
    };
    for (const auto& [words, message] : cases) {
        auto p = parse(words);
        ASSERT_TRUE(p.status);
        EXPECT_EQ(*p.status, 2);
        // rfind with position 0 can match only at the start, so this means "begins with"; the
        // message itself may stand anywhere after it.
        EXPECT_EQ(p.err.rfind("usage: quillet [-h] [--log-level LOG_LEVEL]", 0), 0u) << p.err;
        EXPECT_NE(p.err.find(message), std::string::npos) << p.err;
        EXPECT_EQ(p.out, "");
    }
}

TEST(CommandLine, HelpPrintsTheDescriptionAndExitsZero) {
    for (const char* flag : {"-h", "--help"}) {
        // A valid option comes before the help flag, so help must still win after other words have
        // been parsed.
        auto p = parse({"--log-level", "10", flag});
        ASSERT_TRUE(p.status);
        EXPECT_EQ(*p.status, 0);
        for (const char* text : {"Start Quillet (default) or run command and exit", "Logging level",
                                 "Initial run after install (win only)", "--add_quillet_hosts",
                                 "--rm_quillet_hosts"})
            EXPECT_NE(p.out.find(text), std::string::npos) << text;
    }
}

TEST(ServerSettings, TlsOnlyWithBothPaths) {
    auto plain = get_server_config();
    EXPECT_EQ(plain.host, "127.0.0.1");
    EXPECT_EQ(plain.port, 9404);
    EXPECT_FALSE(plain.ssl_certificate);
    // A certificate without its key leaves TLS off instead of giving half a configuration.
    EXPECT_FALSE(get_server_config("cert.txt", std::nullopt).ssl_certificate);
    auto tls = get_server_config("cert.txt", "pkey.txt", "chain.pem");
    EXPECT_EQ(tls.ssl_certificate, "cert.txt");
    EXPECT_EQ(tls.ssl_private_key, "pkey.txt");
}

TEST(ResponseEnvelope, ExactTexts) {
    EXPECT_EQ(get_error_page(500, "", "trace"),
              R"({"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": "Encountered an unexpected error which prevented fulfilling the request"}]})");
    EXPECT_EQ(get_error_page(400, "fs_path: Should not have a .exe extension", "trace"),
              R"({"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": "Encountered an unexpected error which prevented fulfilling the request"}], "reason": "fs_path: Should not have a .exe extension"})");
    EXPECT_EQ(json_text(get_failure_response({OAUTH_TOKEN_NOT_FOUND}, ojson{{"device_id", "d-1"}})),
              R"({"status": "failure", "errors": [{"code": "OAUTH_TOKEN_NOT_FOUND", "msg": "Oauth token not found"}], "data": {"device_id": "d-1"}})");
    EXPECT_EQ(json_text(get_failure_response({FILE_NOT_FOUND}, ojson::object())),
              R"({"status": "failure", "errors": [{"code": "FILE_NOT_FOUND", "msg": "File not found"}], "data": {}})");
    EXPECT_EQ(json_text(get_failure_response({})), R"({"status": "failure", "errors": []})");
    // Each answer starts from a fresh copy.
    auto s = success_dictionary();
    s["x"] = 1;
    EXPECT_EQ(json_text(success_dictionary()), R"({"status": "success"})");
}

TEST(ResponseEnvelope, ServerHeaderReplacesAnyEarlierValue) {
    WebRequest req;
    WebResponse res;
    // Set in lower case on purpose: the replacement must find the header whatever its case and not
    // add a second one.
    res.set_header("server", "library/1.0");
    tamper_response(req, res);
    EXPECT_EQ(res.headers.count("Server"), 1u);
    EXPECT_EQ(res.header("Server"), "BrovalQuillet/2.4.9.67");
}

TEST(JsonText, SeparatorsAndEscapes) {
    // The emoji is U+1F600, beyond 16 bits, so it needs a surrogate pair: less 0x10000 it is
    // 0xF600, whose upper ten bits give d83d and lower ten de00. Key "b" stays ahead of "a"
    // because insertion order is kept.
    nlohmann::ordered_json v = {{"b", "é€😀"}, {"a", {1, true, nullptr, "q\"\\\n"}}};
    EXPECT_EQ(json_text(v), R"({"b": "\u00e9\u20ac\ud83d\ude00", "a": [1, true, null, "q\"\\\n"]})");
}

TEST(ServerFailure, TheRecordNamesTheRealCauseNotTheCountOfFailedListeners) {
    quillet::testing::TempDir logs;
    log::init(20, {.folder = logs.str(), .capture_stderr = false});
    try {
        // The outer text only counts failed listeners; the cause travels inside as an exception
        // pointer, and that is what the log must show.
        throw ChannelFailures("start: 1 listener(s) failed",
                              std::make_exception_ptr(std::runtime_error("Port 9404 not free on 127.0.0.1")));
    } catch (...) {
        // Takes no argument, so it depends on the exception being handled and has to be called
        // inside a catch block.
        log_server_failure();
    }
    try {
        throw std::runtime_error("Cannot load the TLS certificate");
    } catch (...) {
        log_server_failure();
    }
    // Logging is ended before the file is read, so both records are complete by then.
    log::shutdown();
    const std::string text = quillet::testing::read_file(logs / "error.log");
    const auto first = text.find("CLIENT   Embedded web server failed");
    ASSERT_NE(first, std::string::npos) << text;
    const auto second = text.find("CLIENT   Embedded web server failed", first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    // Cuts the text at the second record, so each cause is looked for in its own record and one
    // cannot satisfy the check for the other.
    const std::string one = text.substr(first, second - first), two = text.substr(second);
    EXPECT_NE(one.find("std::runtime_error: Port 9404 not free on 127.0.0.1"), std::string::npos) << one;
    EXPECT_EQ(one.find("listener(s) failed"), std::string::npos) << one;
    EXPECT_NE(two.find("Cannot load the TLS certificate"), std::string::npos) << two;
}
