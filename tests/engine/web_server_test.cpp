/*
 * Starts a real WebServer inside the test process and checks what it answers to an HTTP client,
 * over TLS or plain HTTP. The fixture fills one WebApp with small endpoints, and start() hands it
 * to the server, which listens on a port the system picks; clients need bound_port(), so they are
 * built after the start. Tests that swap a handler or add hooks do so before start(). Handlers run
 * while the test waits for the answer and pass back what they saw through captured variables,
 * which the test then compares.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "client/entry.hpp"
#include "engine/bus.hpp"
#include "engine/web_server.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"

using namespace quillet;
using quillet::testing::command_output;
using quillet::testing::eventually;
using quillet::testing::read_file;
using quillet::testing::served_fingerprint;
using quillet::testing::TempDir;
using quillet::testing::test_pki;

namespace {

// How long a client waits for an answer: far longer than the server takes, even on a loaded
// machine.
constexpr time_t kClientSeconds = 30;

// Sends `text` on a new connection and returns what arrives until the server closes it (the
// requests ask it to), or until nothing has come for 30 seconds.
std::string raw_request(int port, const std::string& text, bool tls = false) {
    // The request passes through a shell and printf, so `text` must hold no single quote, percent
    // sign or backslash; the line ends are already real CR LF bytes. With -quiet, s_client keeps
    // reading after its input ends; otherwise it could quit before the answer arrives.
    if (tls)
        return command_output("printf '" + text + "' | openssl s_client -quiet -connect 127.0.0.1:" +
                              std::to_string(port) + " 2>/dev/null");
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    // A short write counts as a failure and gives an empty answer, which the callers' searches
    // then report.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    timeval tv{kClientSeconds, 0};
    // With this timeout a silent server makes read() return -1, so the loop ends with whatever has
    // arrived instead of hanging the test.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

// Compared byte for byte with the answers, so key order and spacing matter as much as the values.
const std::string kGeneric =
    R"({"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": "Encountered an unexpected error which prevented fulfilling the request"}]})";
// The error body of a request refused for `reason`.
std::string with_reason(const std::string& reason) {
    // Drops the closing brace, adds one more member and closes the object again, so the text ends
    // in `}], "reason": "no such path: /elsewhere"}` for that reason. dump() supplies the quotes
    // and any escaping.
    return kGeneric.substr(0, kGeneric.size() - 1) + R"(, "reason": )" +
           nlohmann::json(reason).dump() + "}";
}

// Holds one server and one app for each test. Members are destroyed in reverse order, so the
// server goes before the bus it was built with. The "status" handler captures `this`, so no
// request may outlive the fixture.
class WebServerTest : public ::testing::Test {
protected:
    // Only prepares the app and leaves the server stopped, so that a test can still change it.
    // "version" must stay the first endpoint, because tests replace its handler as endpoints[0].
    void SetUp() override {
        log::init(20, {.folder = logs.str(), .capture_stderr = false});
        app = std::make_shared<WebApp>();
        app->mount = "/quillet";
        app->endpoints.push_back(Endpoint{"version", {"GET"}, false,
                                          [](WebRequest&, WebResponse& r) {
                                              r.body = "{}";
                                              r.set_header("Content-Type", "application/json");
                                          },
                                          {}});
        app->endpoints.push_back(Endpoint{"status", {"POST"}, true,
                                          [this](WebRequest& q, WebResponse& r) {
                                              // Keeps the parsed body so that the test can look at
                                              // it once the answer is back.
                                              seen_json = q.json;
                                              r.body = "ok";
                                          },
                                          {}});
        app->endpoints.push_back(Endpoint{"boom", {"GET"}, false,
                                          [](WebRequest&, WebResponse&) {
                                              // An exception that leaves a handler must become a
                                              // 500 with the generic body, while its text goes to
                                              // the error log.
                                              throw std::runtime_error("handler failed");
                                          },
                                          {}});
        app->endpoints.push_back(Endpoint{"go", {"GET"}, false,
                                          [](WebRequest&, WebResponse&) {
                                              // A redirect is thrown, not returned. The %3F in the
                                              // address shows whether it reaches the client
                                              // unchanged: decoding it to "?" would alter the
                                              // target.
                                              throw WebRedirect("https://example.test/x%3Fy", 303);
                                          },
                                          {}});
        server.add_response_hook(tamper_response);
        server.set_error_page([](int s, const std::string& m) { return get_error_page(s, m); });
    }
    void TearDown() override {
        // The server stops before logging shuts down, so that a request still finishing has a log
        // to write to. One test has already stopped it by now, so a second stop() must be
        // harmless.
        server.stop();
        log::shutdown();
    }
    void start(bool tls = true) {
        ServerConfig cfg;
        // Port 0 lets the system choose a free port, so tests running side by side don't collide.
        cfg.port = 0;
        if (tls) {
            cfg.ssl_certificate = test_pki("server-chain.pem");
            cfg.ssl_private_key = test_pki("server-key.pem");
        }
        server.configure(cfg);
        server.mount(app);
        server.start();
    }
    // Connects by the name "localhost" because the certificate is checked against the host name,
    // and trusts the test CA alone. A failed check gives an empty result, not a status.
    std::unique_ptr<httplib::SSLClient> client() {
        auto c = std::make_unique<httplib::SSLClient>("localhost", server.bound_port());
        c->set_read_timeout(kClientSeconds);
        c->set_ca_cert_path(test_pki("ca.pem").c_str());
        c->enable_server_certificate_verification(true);
        return c;
    }

    TempDir logs;
    EngineBus bus;
    WebServer server{bus};
    std::shared_ptr<WebApp> app;
    nlohmann::json seen_json;
};

}  // namespace

TEST_F(WebServerTest, EveryAnswerCarriesTheServerHeaderAndErrorsTheGenericBody) {
    start();
    auto c = client();
    struct Case {
        std::string method, path;
        int status;
        std::string reason;  // told with the error body; none for the service's own failures
    };
    // The allowed list in a 405 names OPTIONS too, though the endpoints declare only GET or POST.
    // The 500 row has no reason, so its body must not reveal the exception.
    const Case cases[] = {
        {"GET", "/quillet/version", 200, ""},
        {"POST", "/quillet/version", 405, "method POST is not allowed; allowed: GET, OPTIONS"},
        {"GET", "/quillet/status", 405, "method GET is not allowed; allowed: POST, OPTIONS"},
        {"GET", "/quillet/nothing", 404, "no such endpoint: /quillet/nothing"},
        {"GET", "/elsewhere", 404, "no such path: /elsewhere"},
        {"GET", "/quillet/boom", 500, ""},
        {"DELETE", "/quillet/version", 405, "method DELETE is not allowed; allowed: GET, OPTIONS"},
        {"GET", "/quillet/go", 303, ""},
    };
    for (const auto& k : cases) {
        // Whatever is neither GET nor POST is sent as DELETE, so a row with another method needs
        // its own branch here.
        httplib::Result r = k.method == "GET"      ? c->Get(k.path.c_str())
                            : k.method == "POST"   ? c->Post(k.path.c_str(), "", "text/plain")
                                                   : c->Delete(k.path.c_str());
        ASSERT_TRUE(r) << k.method << " " << k.path << " " << httplib::to_string(r.error());
        EXPECT_EQ(r->status, k.status) << k.path;
        EXPECT_EQ(r->get_header_value("Server"), "BrovalQuillet/2.4.9.67") << k.path;
        // Looking up the value alone would miss a second Server header added by the HTTP library
        // or a hook.
        EXPECT_EQ(r->get_header_value_count("Server"), 1u);
        if (k.status >= 400) {
            EXPECT_EQ(r->body, k.reason.empty() ? kGeneric : with_reason(k.reason)) << k.path;
            EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        }
    }
    // The client library decodes Location, so read the raw answer.
    EXPECT_NE(raw_request(server.bound_port(), "GET /quillet/go HTTP/1.1\r\nHost: x\r\n"
                                               "Connection: close\r\n\r\n",
                          true)
                  .find("\r\nLocation: https://example.test/x%3Fy\r\n"),
              std::string::npos);
    EXPECT_NE(read_file(logs / "error.log").find("std::runtime_error: handler failed"),
              std::string::npos);
}

TEST_F(WebServerTest, JsonEndpointsRefuseMissingMalformedAndUndeclaredBodies) {
    start();
    auto c = client();
    struct Case {
        std::string body, type;
        int status;
        std::string reason;
    };
    // The media type is checked apart from the content: valid JSON sent as text/plain still gets
    // 415. Parameters after the type are ignored, so "application/json; charset=utf-8" passes.
    const Case cases[] = {
        {"", "application/json", 400, "body: Missing JSON body"},
        {"{not json", "application/json", 400, "body: Invalid JSON document"},
        {R"({"tokens": [1]})", "text/plain", 415, "Content-Type: should be application/json"},
        {R"({"tokens": [1]})", "application/x-www-form-urlencoded", 415,
         "Content-Type: should be application/json"},
        {R"({"tokens": [1]})", "application/json; charset=utf-8", 200, ""},
    };
    for (const auto& k : cases) {
        // Cleared for each row, so that a 200 can't pass on a body left from an earlier request.
        seen_json = nullptr;
        auto r = c->Post("/quillet/status", k.body, k.type.c_str());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << k.body << " as " << k.type;
        if (k.status == 200) EXPECT_EQ(seen_json["tokens"][0], 1);
        else EXPECT_EQ(r->body, with_reason(k.reason));
    }
}

TEST_F(WebServerTest, StartHooksRunByPriorityAndMayDropTheHandler) {
    std::vector<std::string> order;
    std::atomic<int> handled{0};
    app->endpoints[0].handler = [&](WebRequest&, WebResponse&) { ++handled; };
    // Added before the hook at 40, so the order seen later proves that priority decides and not
    // the order of registration.
    app->add_start_hook(60, [&](WebRequest&, WebResponse&, const Endpoint*) { order.push_back("60"); });
    app->add_start_hook(40, [&](WebRequest& q, WebResponse& r, const Endpoint*) {
        order.push_back("40");
        if (q.method == "OPTIONS") {
            r.status = 204;
            r.set_header("Access-Control-Max-Age", "2592000");
            // Ends the request here: the method filter at 50, the hook at 60 and the endpoint are
            // all skipped, and the 204 set above is sent as it is.
            r.handler_dropped = true;
        }
    });
    start();
    auto c = client();
    // Preflight to a path that names no endpoint: answered by the hook, method filter never runs.
    auto r = c->Options("/quillet/nothing");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(r->body, "");
    // HTTP forbids Content-Length on a 204 answer, even one of zero.
    EXPECT_FALSE(r->has_header("Content-Length"));
    EXPECT_EQ(r->get_header_value("Access-Control-Max-Age"), "2592000");
    EXPECT_EQ(r->get_header_value("Server"), "BrovalQuillet/2.4.9.67");
    EXPECT_EQ(order, (std::vector<std::string>{"40"}));
    // A refused method: the hook at 40 runs, the method filter at 50 stops the request.
    order.clear();
    r = c->Post("/quillet/version", "", "text/plain");
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(order, (std::vector<std::string>{"40"}));
    order.clear();
    r = c->Get("/quillet/version");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(order, (std::vector<std::string>{"40", "60"}));
    // Of the three requests only the last got as far as the handler.
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(WebServerTest, PlainHttpWithoutCertificatesAndAccessLogMasksTokens) {
    start(false);
    httplib::Client c("127.0.0.1", server.bound_port());
    c.set_read_timeout(kClientSeconds);
    auto r = c.Get("/quillet/version?access_token=abc-DEF_123&device_id=dev-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // The log line may be written after the client has its answer, so the test polls for it.
    ASSERT_TRUE(eventually([&] {
        return read_file(logs / "access.log").find("device_id=dev-1") != std::string::npos;
    }));
    const auto line = read_file(logs / "access.log");
    // The mask has a fixed shape of 36 characters, whatever the token's length (11 here), so it
    // doesn't give the length away. The other parameters stay readable.
    EXPECT_NE(line.find("\"GET /quillet/version?access_token=********-****-****-****-************"
                        "&device_id=dev-1 HTTP/1.1\" 200"),
              std::string::npos)
        << line;
    EXPECT_EQ(line.find("abc-DEF_123"), std::string::npos);
}

TEST_F(WebServerTest, PostWithoutContentLengthIsAnEmptyBodyNotAStall) {
    start(false);
    // A request with no Content-Length header at all.
    const auto answer = raw_request(
        server.bound_port(), "POST /quillet/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Checks that the answer starts with the status line. A server waiting for a body would send
    // nothing, and the empty text would fail here after the read timeout.
    EXPECT_EQ(answer.rfind("HTTP/1.1 405", 0), 0u) << answer;
}

TEST_F(WebServerTest, StartFailsOnTakenPortAndOnUnreadableCertificate) {
    start(false);
    WebServer second(bus);
    ServerConfig cfg;
    cfg.port = server.bound_port();
    second.configure(cfg);
    EXPECT_THROW(second.start(), std::runtime_error);
    // A failed start must leave no half-built instance behind.
    EXPECT_FALSE(second.has_instance());

    WebServer third(bus);
    // Back to a free port, so that the certificate is the only thing that can fail.
    cfg.port = 0;
    cfg.ssl_certificate = (logs / "missing-cert.pem").string();
    cfg.ssl_private_key = test_pki("server-key.pem");
    third.configure(cfg);
    // Caught by hand because the message matters: it must name the file that could not be read.
    try {
        third.start();
        FAIL() << "started without a certificate";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing-cert.pem"), std::string::npos);
    }
}

// The handler calls stop() from inside a request the server is still serving. If stop() waited for
// that request to end, neither could finish. The answer must still reach the client afterwards.
TEST_F(WebServerTest, StopFromARequestThreadDoesNotDeadlock) {
    std::atomic<bool> stopped{false};
    app->endpoints[0].handler = [&](WebRequest&, WebResponse& r) {
        server.stop();
        stopped = true;
        r.body = "bye";
    };
    start(false);
    httplib::Client c("127.0.0.1", server.bound_port());
    c.set_read_timeout(kClientSeconds);
    auto r = c.Get("/quillet/version");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "bye");
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(server.has_instance());
}

namespace {
// For a PEM file with several certificates openssl reads the first. The result is compared as a
// whole string with what served_fingerprint() returns, so both must keep the same output format.
std::string file_fingerprint(const std::string& pem) {
    return command_output("openssl x509 -noout -fingerprint -sha256 -in " + pem);
}
}  // namespace

TEST_F(WebServerTest, RestartReadsTheCertificateFilesAfresh) {
    TempDir pki;
    // Works on copies, because the files are overwritten below and the other tests share the
    // originals.
    const auto cert = (pki / "cert.txt").string(), key = (pki / "pkey.txt").string();
    std::filesystem::copy_file(test_pki("server-chain.pem"), cert);
    std::filesystem::copy_file(test_pki("server-key.pem"), key);
    ServerConfig cfg;
    cfg.port = 0;
    cfg.ssl_certificate = cert;
    cfg.ssl_private_key = key;
    server.configure(cfg);
    server.mount(app);
    server.start();
    const int port = server.bound_port();
    EXPECT_EQ(served_fingerprint(port), file_fingerprint(test_pki("server.pem")));

    // A renewed certificate (and its key) replace the files; the running server still serves
    // the old one until it is restarted.
    TempDir other;
    // Makes a second CA, key and certificate for the same host name, so the fingerprint is sure to
    // differ.
    ASSERT_EQ(std::system(("QUILLET_PKI_BITS=2048 " + std::string(QUILLET_SOURCE_DIR) +
                           "/scripts/make-pki.sh " + other.str() + " localhost")
                              .c_str()),
              0);
    std::filesystem::copy_file(other / "server-chain.pem", cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(other / "server-key.pem", key,
                               std::filesystem::copy_options::overwrite_existing);
    // Replaces the 0 with the port in use, so that the restarted server comes back where the
    // checks below look for it.
    cfg.port = port;
    server.configure(cfg);
    // New files and a new configure() call change nothing yet; only restart() loads them.
    EXPECT_EQ(served_fingerprint(port), file_fingerprint(test_pki("server.pem")));
    server.restart();
    EXPECT_EQ(served_fingerprint(port), file_fingerprint((other / "server.pem").string()));
}
