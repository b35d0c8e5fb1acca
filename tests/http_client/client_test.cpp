// The client against a real TLS server on 127.0.0.1.
#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "http_client/adapters.hpp"
#include "http_client/client.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"
#include "util/config.hpp"

namespace hc = quillet::http_client;
namespace fs = std::filesystem;
using nlohmann::json;
using quillet::testing::FileSizeLimit;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::test_pki;
using quillet::testing::varied_bytes;
using quillet::testing::write_file;

namespace {

// Gives the same text on every call, so a test can compare a decoded answer with a fresh copy. The
// lines repeat almost entirely, which makes them worth compressing.
std::string text_body() {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "line " + std::to_string(i) + " of a compressible text\n";
    return s;
}

// `mib` MiB of zero bytes, gzip-compressed (about a thousandth of that on the wire).
std::shared_ptr<const std::string> gzip_zeros(std::size_t mib) {
    // Request handlers run on the server's own threads, so the cache needs the lock. A body is
    // compressed once per size and then shared by later requests.
    static std::mutex m;
    static std::map<std::size_t, std::shared_ptr<const std::string>> made;
    std::lock_guard g(m);
    // operator[] inserts a null pointer for a size not seen before, and that null is what marks
    // the body as still to be made.
    auto& slot = made[mib];
    if (!slot) {
        auto out = std::make_shared<std::string>();
        const std::string zeros(1 << 20, '\0');
        httplib::detail::gzip_compressor gz;
        // The same 1 MiB block is fed in again and again, so the uncompressed data never exists in
        // full. The third argument closes the gzip stream on the last block only: for mib = 8 it
        // is true at i = 7.
        for (std::size_t i = 0; i < mib; ++i)
            gz.compress(zeros.data(), zeros.size(), i + 1 == mib, [&](const char* d, size_t n) {
                out->append(d, n);
                return true;
            });
        slot = std::move(out);
    }
    return slot;
}

// Highest resident memory of this process since the last reset_peak_memory(), in bytes.
std::size_t peak_memory() {
    // The kernel writes the line as a label, padding, a number and "kB". substr(6) drops the
    // label, stoul skips the padding and stops at the unit, and the factor 1024 turns the figure
    // into bytes. Without such a line the result is 0.
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}
// Reads the resident memory of this moment in the same way. Tests take it as the baseline against
// which a later peak is measured.
std::size_t current_memory() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    return 0;
}
void reset_peak_memory() {
    // On Linux, writing 5 to clear_refs sets the peak resident size back to the current one.
    // Without it, the peak of an earlier case would be charged to the next.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Routes shared by the TLS servers of these tests.
template <class Server>
void add_routes(Server& svr, std::atomic<int>& posts, std::atomic<bool>& stopping) {
    // The handler outlives this call and keeps a reference to the counter, so the counter has to
    // live as long as the server does. The same holds for the stop flag used by /stall.
    auto echo = [&posts](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "POST") ++posts;
        json headers = json::array();
        // Headers go out as a list of pairs rather than an object, so that a header sent twice
        // remains visible as two entries.
        for (const auto& [k, v] : req.headers) headers.push_back({k, v});
        json out = {{"method", req.method}, {"headers", headers}, {"body", req.body}};
        res.set_content(out.dump(), "application/json");
    };
    svr.Get("/echo", echo);
    svr.Post("/echo", echo);
    // Answers with the raw body received and its announced length.
    svr.Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
        // Reports the length the client announced, which lets a test tell a body of known size
        // from one sent without a length.
        res.set_header("X-Received-Length", req.get_header_value("Content-Length"));
        res.set_content(req.body, "application/octet-stream");
    });
    svr.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        // The id is sent back only on request, so tests can see how the client words its warning
        // with and without an id in the answer.
        if (req.has_param("echo_id"))
            res.set_header("X-Broval-Request-Id", req.get_header_value("X-Broval-Request-Id"));
        res.set_content("status " + std::string(req.matches[1]), "text/plain");
    });
    svr.Get(R"(/big/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(varied_bytes(std::stoul(req.matches[1])), "application/octet-stream");
    });
    svr.Get("/text", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(text_body(), "text/plain");
    });
    svr.Get("/json-not", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<html>not json</html>", "text/html");
    });
    svr.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // Counts down to zero: /redirect/2 points to /redirect/1, which points to /redirect/0,
        // which answers "done". Every hop adds a header of its own (X-Hop-2, X-Hop-1) and also
        // sets X-Chain, so a test can tell merged headers from replaced ones.
        int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_header("X-Chain", "final");
            res.set_content("done", "text/plain");
            return;
        }
        res.status = 302;
        res.set_header("Location", "/redirect/" + std::to_string(n - 1));
        res.set_header("X-Hop-" + std::to_string(n), std::to_string(n));
        res.set_header("X-Chain", "hop-" + std::to_string(n));
        res.set_content("moved", "text/plain");
    });
    // Redirects to the URL given as "url".
    svr.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", req.get_param_value("url"));
        res.set_content("moved", "text/plain");
    });
    // N MiB of zeros sent gzip-encoded, byte for byte as compressed.
    svr.Get(R"(/bomb/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        // The provider below runs after this handler has returned, so it captures the shared
        // pointer to keep the compressed bytes alive until they are sent.
        auto body = gzip_zeros(std::stoul(req.matches[1]));
        res.set_header("Content-Encoding", "gzip");
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(body->data() + offset, length);
                                 });
    });
    svr.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        // Points back to itself, so only the client's own redirect limit ends the chain.
        res.status = 302;
        res.set_header("Location", "/loop");
    });
    // Sends one byte, then nothing until the client gives up (or the server stops).
    svr.Get("/stall", [&stopping](const httplib::Request&, httplib::Response& res) {
        // A chunked body announces no length, so after the first byte the client cannot know that
        // nothing more will follow.
        res.set_chunked_content_provider(
            "application/octet-stream", [&stopping](size_t, httplib::DataSink& sink) {
                sink.write("x", 1);
                // The wait ends after 10 seconds at the latest and looks at the stop flag every 20
                // ms, so that shutting the server down is not held up by a stalled request.
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!stopping && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                sink.done();
                return true;
            });
    });
}

// Owns a server, the state its handlers share and the thread it listens on. The constructor
// returns only once the server is accepting requests, and the destructor only once the thread has
// ended, so a test can use url() and port at any time in between.
template <class Server>
class Running {
  public:
    // The extra arguments go to the server's constructor: certificate and key for the TLS server,
    // none for the plain one.
    template <class... A>
    Running(const std::string& host, A&&... args) : svr(std::forward<A>(args)...) {
        add_routes(svr, posts, stopping);
        // Called on the server's threads, hence the lock here and in paths(). It records the path
        // without the query, so /to?url=... shows up as /to.
        svr.set_logger([this](const httplib::Request& req, const httplib::Response&) {
            std::lock_guard g(seen_m);
            seen.push_back(req.path);
        });
        // Binding comes before the thread starts, so the port the system chose is known here and a
        // failure to bind can be thrown to the caller.
        port = svr.bind_to_any_port(host);
        if (port <= 0) throw std::runtime_error("cannot bind the test server on " + host);
        thread = std::thread([this] { svr.listen_after_bind(); });
        if (!quillet::testing::eventually([this] { return svr.is_running(); }))
            throw std::runtime_error("the test server did not start");
        // The scheme is https for either kind of server. Tests that want plain HTTP build their
        // own address from port.
        base = "https://" + host + ":" + std::to_string(port);
    }
    ~Running() {
        // The flag has to be set before the join: a /stall handler still at work sees it and
        // returns, where otherwise the join could wait for the rest of its 10 seconds.
        stopping = true;
        svr.stop();
        thread.join();
    }
    std::string url(const std::string& path) const { return base + path; }
    // Paths of the requests answered so far.
    std::vector<std::string> paths() {
        std::lock_guard g(seen_m);
        return seen;
    }

    Server svr;
    std::mutex seen_m;
    std::vector<std::string> seen;
    // Counts POST requests to /echo only; /upload does not add to it.
    std::atomic<int> posts{0};
    std::atomic<bool> stopping{false};
    int port = 0;
    std::string base;
    std::thread thread;
};

using TlsServer = Running<httplib::SSLServer>;

// The certificate stays the same whatever the host, so another loopback address gives a server
// whose name does not match its certificate.
std::unique_ptr<TlsServer> make_tls_server(const std::string& host = "127.0.0.1") {
    return std::make_unique<TlsServer>(host, test_pki("server-chain.pem").c_str(),
                                       test_pki("server-key.pem").c_str());
}

// The (name, value) pairs the server received under `name` (any case).
std::vector<std::string> received(const json& echo, const std::string& name) {
    std::vector<std::string> out;
    // Runs through the whole list instead of stopping at the first match. Comparing the result
    // with a one-element vector therefore also shows that the header was not sent twice.
    for (const auto& pair : echo["headers"])
        if (quillet::ascii_lower(pair[0].get<std::string>()) == quillet::ascii_lower(name))
            out.push_back(pair[1].get<std::string>());
    return out;
}

// The third group has to begin with 4, the UUID version, and the fourth with 8, 9, a or b, the
// variant. Upper-case digits do not match.
const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// One TLS server serves the whole suite, while log folder, work folder and configuration are
// renewed for each test. Since the server is shared, its posts counter and path list carry over
// from test to test, so tests compare them with a value taken beforehand.
class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
        // The static pointer owns the server from here on; TearDownTestSuite deletes it, which
        // also stops and joins its thread.
        server = make_tls_server().release();
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    // The certificate variable is set again for each test because one of them removes it for a
    // while. Without it the test authority is unknown and requests to the shared server fail to
    // verify.
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
        // An empty configuration names no proxy, so requests go straight to the test server.
        quillet::set_local_config_for_tests(quillet::LocalConfig{});
        // Logs go to a folder belonging to this test alone, so searches in error_log() cannot hit
        // lines of another test.
        quillet::log::init(quillet::log::INFO, {.folder = logs.str(), .capture_stderr = false});
    }
    // Takes back the process-wide settings a test may have changed, such as a proxy or a shortened
    // low-speed time. Logging is shut down here, while the fixture's folders still exist as
    // objects.
    void TearDown() override {
        quillet::log::shutdown();
        quillet::set_local_config_for_tests(std::nullopt);
        hc::set_low_speed_time_for_tests(std::nullopt);
    }
    std::string error_log() const { return read_file(logs / "error.log"); }
    // Joins all three log files, so that a search for a leaked token covers each of them.
    std::string all_logs() const {
        return read_file(logs / "error.log") + read_file(logs / "system.log") +
               read_file(logs / "access.log");
    }
    static std::string url(const std::string& path) { return server->url(path); }

    static TlsServer* server;
    TempDir logs;
    TempDir dir;
};

TlsServer* HttpClientTest::server = nullptr;

}  // namespace

TEST_F(HttpClientTest, EveryRequestCarriesAFreshIdWrittenIntoTheCallersMap) {
    hc::HTTPClient client;
    hc::Headers headers{{"Accept", "application/json"}};
    // The map is handed over by pointer because the client writes the generated id into it; the
    // checks below read it back from there.
    auto first = client.get(url("/echo"), {.headers = &headers});
    ASSERT_EQ(first.status_code(), 200);
    std::string first_id = headers.at("x-broval-request-id");
    EXPECT_TRUE(std::regex_match(first_id, kUuid4)) << first_id;
    json seen = first.json();
    EXPECT_EQ(received(seen, "X-Broval-Request-Id"), std::vector<std::string>{first_id});
    EXPECT_EQ(received(seen, "Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(first.request().headers().at("X-Broval-Request-Id"), first_id);
    // Finding the logged line by id ties it to this very call. The method is logged in lower case.
    EXPECT_NE(error_log().find("Requesting: get " + url("/echo") + ", ID: " + first_id),
              std::string::npos);

    // The same map used again holds the second call's id.
    auto second = client.get(url("/echo"), {.headers = &headers});
    std::string second_id = headers.at("X-Broval-Request-Id");
    EXPECT_NE(second_id, first_id);
    EXPECT_EQ(received(second.json(), "X-Broval-Request-Id"), std::vector<std::string>{second_id});
    // The first response keeps its own request's headers.
    EXPECT_EQ(first.request().headers().at("X-Broval-Request-Id"), first_id);

    // Without a map a fresh one is used.
    auto third = client.get(url("/echo"));
    auto ids = received(third.json(), "X-Broval-Request-Id");
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(std::regex_match(ids[0], kUuid4));
}

TEST_F(HttpClientTest, AuthorizationHeaderFollowsTheAuthObject) {
    int calls = 0;
    // Captures the counter by reference, so each token shows which call of the function produced
    // it.
    auto counting = std::make_shared<hc::OAuth2>(hc::OAuth2::TokenFunction(
        [&]() -> std::optional<std::string> { return "fn-SECRET-" + std::to_string(++calls); }));
    struct Case {
        std::string name;
        std::shared_ptr<const hc::OAuth2> client_auth;
        hc::CallOptions options;
        std::optional<std::string> want;
    };
    auto none_fn = std::make_shared<hc::OAuth2>(
        hc::OAuth2::TokenFunction([]() -> std::optional<std::string> { return std::nullopt; }));
    auto empty_fn = std::make_shared<hc::OAuth2>(
        hc::OAuth2::TokenFunction([]() -> std::optional<std::string> { return ""; }));
    auto text = std::make_shared<hc::OAuth2>("text-SECRET");
    // The two cases using the counting function depend on their order, as they expect tokens 1 and
    // 2. A function that returns nothing or an empty text leads to no header at all, not to a
    // header with an empty token. Setting use_auth to false silences the client's own auth object,
    // and an auth object given per call works on a client that has none.
    std::vector<Case> cases = {
        {"oauth text", text, {}, "OAUTH oauth_token=text-SECRET,oauth_version=2.0"},
        {"bearer", std::make_shared<hc::Bearer>("bearer-SECRET"), {}, "Bearer bearer-SECRET"},
        {"function called per request",
         counting,
         {},
         "OAUTH oauth_token=fn-SECRET-1,oauth_version=2.0"},
        {"function again", counting, {}, "OAUTH oauth_token=fn-SECRET-2,oauth_version=2.0"},
        {"function gives none", none_fn, {}, std::nullopt},
        {"function gives empty", empty_fn, {}, std::nullopt},
        {"no auth object", nullptr, {}, std::nullopt},
        {"use_auth false", text, {.use_auth = false}, std::nullopt},
        {"per-call auth",
         nullptr,
         {.auth = std::make_shared<hc::Bearer>("call-SECRET")},
         "Bearer call-SECRET"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        hc::HTTPClient client(c.client_auth);
        hc::Headers headers;
        c.options.headers = &headers;
        auto resp = client.get(url("/echo"), c.options);
        auto got = received(resp.json(), "Authorization");
        const hc::Headers& sent = headers;
        if (c.want) {
            // Comparing the whole list also proves that exactly one Authorization header arrived.
            EXPECT_EQ(got, std::vector<std::string>{*c.want});
            EXPECT_EQ(sent.get("Authorization", ""), *c.want);  // the caller's map got it too
        } else {
            EXPECT_TRUE(got.empty());
            EXPECT_FALSE(sent.contains("Authorization"));
        }
    }
    // One call for each of the two requests that use the function: the token is fetched per
    // request and not when the auth object is built.
    EXPECT_EQ(calls, 2);

    // A failing request with a token logs no token either.
    hc::HTTPClient client(text);
    // Nothing is expected to listen on port 1, so the connection is refused after the token was
    // already attached to the client.
    EXPECT_THROW(client.get("https://127.0.0.1:1/x"), hc::ConnectionError);
    std::string logs = all_logs();
    // Makes sure something was logged at all; otherwise the search below would succeed on empty
    // files. Each non-empty token in this test contains SECRET, so that one search covers the
    // earlier requests too.
    EXPECT_NE(logs.find("Requesting:"), std::string::npos);
    EXPECT_EQ(logs.find("SECRET"), std::string::npos) << logs;
}

TEST_F(HttpClientTest, CookiesReachTheServerAsOneCookieHeader) {
    hc::HTTPClient client;
    auto resp =
        client.get(url("/echo"), {.cookies = hc::Cookies{{"sid", "abc"}, {"theme", "dark"}}});
    EXPECT_EQ(received(resp.json(), "Cookie"), std::vector<std::string>{"sid=abc; theme=dark"});

    // An empty set of cookies sends no Cookie header, rather than one without a value.
    auto none = client.get(url("/echo"), {.cookies = hc::Cookies{}});
    EXPECT_TRUE(received(none.json(), "Cookie").empty());
}

// A line break in a header (a cookie or token handed in from outside) would let it add headers
// of its own: the request is refused before anything is sent.
TEST_F(HttpClientTest, HeaderLinesWithLineBreaksAreRefusedUnsent) {
    struct Case {
        std::string name;
        std::shared_ptr<const hc::OAuth2> auth;
        hc::Cookies cookies;
        hc::Headers headers;
    };
    // Line breaks are tried in a cookie's value, in its name and in a token. The last case needs
    // the explicit length 3, because a string built from the bare literal would end at the NUL and
    // hold only "a".
    const std::vector<Case> cases = {
        {"cookie value", nullptr, {{"sid", "a\r\nX-Injected: 1"}}, {}},
        {"cookie name", nullptr, {{"sid\nX-Injected: 1", "a"}}, {}},
        {"token", std::make_shared<hc::OAuth2>("t\r\nX-Injected: 1"), {}, {}},
        {"header value with NUL", nullptr, {}, {{"X-Note", std::string("a\0b", 3)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hc::HTTPClient client(c.auth);
        // The table is const and the client may write to the map it is given, so each case works
        // on a copy.
        hc::Headers headers = c.headers.copy();
        std::size_t before = server->paths().size();
        try {
            client.get(url("/echo"), {.headers = &headers, .cookies = c.cookies});
            ADD_FAILURE() << "expected std::invalid_argument";
        } catch (const hc::RequestException& e) {
            // Bad header text is a mistake of the caller, not a failed transfer, so it must not
            // reach code that handles RequestException. That handler stands first to catch the
            // type whatever it derives from.
            ADD_FAILURE() << "must not be a RequestException: " << e.what();
        } catch (const std::invalid_argument& e) {
            // The message must not repeat the refused text, which may hold a token or cookie and
            // would carry its line break into a log.
            EXPECT_EQ(std::string(e.what()).find("X-Injected"), std::string::npos) << e.what();
        }
        EXPECT_EQ(server->paths().size(), before);
    }
}

TEST_F(HttpClientTest, PostsJsonMapsAndTexts) {
    hc::HTTPClient client;
    // ordered_json keeps insertion order, which makes it possible to compare the sent body as
    // exact text; "list", added afterwards, comes last.
    nlohmann::ordered_json body = {
        {"action", "lock"}, {"lock_timeout", 660}, {"name", "caf\u00e9"}};
    body["list"] = {1, "x"};
    auto resp = client.post(url("/echo"), body);
    // The expected text has a space after each colon and comma and writes the accented letter as
    // an escape. A plain dump() gives neither, so switching the client to it would change the
    // bytes on the wire and fail here.
    EXPECT_EQ(resp.json()["body"],
              "{\"action\": \"lock\", \"lock_timeout\": 660, \"name\": \"caf\\u00e9\", "
              "\"list\": [1, \"x\"]}");
    EXPECT_EQ(resp.json()["method"], "POST");

    // Text is sent exactly as given: there is no space after the first colon but one after the
    // second, a difference that parsing and writing it again would remove.
    const std::string text = R"({"_method":"GET", "path": "/a b"})";
    EXPECT_EQ(client.post(url("/echo"), text).json()["body"], text);
}

TEST_F(HttpClientTest, InvalidOrEmptyJsonTextsAreRefusedBeforeSending) {
    hc::HTTPClient client;
    // The counter belongs to the suite's shared server and may already be above zero, so only a
    // change matters.
    int before = server->posts;
    // Besides texts that do not parse ("", "not json", "{"), values that parse but carry nothing
    // are refused too: empty containers, an empty string, zero, false and null.
    for (const char* bad : {"", "not json", "{}", "[]", "\"\"", "0", "0.0", "false", "null", "{"}) {
        SCOPED_TRACE(bad);
        try {
            client.post(url("/echo"), std::string(bad));
            ADD_FAILURE() << "expected std::invalid_argument";
        } catch (const hc::RequestException&) {
            ADD_FAILURE() << "must not be a RequestException";
        } catch (const std::invalid_argument&) {
        }
    }
    EXPECT_EQ(server->posts, before);
}

TEST_F(HttpClientTest, PostsFilesAndStreamsWholeFromTheirStart) {
    hc::HTTPClient client;
    const std::string data = varied_bytes(1'500'000);  // large enough to be streamed in many reads
    write_file(dir / "upload.bin", data);

    std::FILE* f = std::fopen((dir / "upload.bin").c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Moves the position away from the start on purpose. If the upload began at the current
    // position, 1000 bytes would be missing from the body.
    std::fseek(f, 1000, SEEK_SET);
    hc::Headers headers{{"Content-Type", "application/octet-stream"}};
    auto resp = client.post(url("/upload"), f, {.headers = &headers, .stream = true});
    // The caller still owns the file after post() and closes it itself.
    std::fclose(f);
    EXPECT_EQ(resp.status_code(), 200);
    // The announced length is that of the whole file, not of the part behind the file position.
    EXPECT_EQ(resp.headers().get("X-Received-Length", ""), std::to_string(data.size()));
    EXPECT_TRUE(resp.content() == data);

    std::istringstream in("0123456789");
    // The same rule for a C++ stream: although reading stands at the sixth digit, all ten arrive.
    in.seekg(5);
    auto from_stream = client.post(url("/echo"), in);
    EXPECT_EQ(from_stream.json()["body"], "0123456789");
}

TEST_F(HttpClientTest, BodiesBeyondOneMegabyteMoveToATemporaryFile) {
    hc::HTTPClient client;
    struct Case {
        std::size_t size;
        bool stream;
        bool in_file;
    };
    // The limit is inclusive: exactly one megabyte stays in memory and one byte more moves to a
    // file. Size alone decides this; the stream flag makes no difference, as the two 3 MB cases
    // show.
    const Case cases[] = {
        {1000, false, false},
        {hc::MEGABYTE, true, false},
        {hc::MEGABYTE + 1, true, true},
        {3 * hc::MEGABYTE, true, true},
        {3 * hc::MEGABYTE, false, true},
        {0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.stream ? " streamed" : ""));
        auto resp = client.get(url("/big/" + std::to_string(c.size)), {.stream = c.stream});
        EXPECT_EQ(resp.body_in_temp_file(), c.in_file);
        // The path is reported for downloads only, so a body that was moved aside for its size
        // does not reveal its file.
        EXPECT_FALSE(resp.temp_file_path().has_value());
        EXPECT_TRUE(resp.content() == varied_bytes(c.size));
        EXPECT_TRUE(resp.content() == varied_bytes(c.size));  // kept once read
    }
}

TEST_F(HttpClientTest, IterContentReadsAStreamedBodyOnceInChunks) {
    hc::HTTPClient client;
    // The odd remainder makes it likely that the last chunk is shorter than the others, which a
    // round size might not test.
    const std::size_t size = hc::MEGABYTE + 12345;
    auto resp = client.get(url("/big/" + std::to_string(size)), {.stream = true});
    std::string all;
    std::size_t chunks = 0;
    for (const std::string& chunk : resp.iter_content()) {
        EXPECT_LE(chunk.size(), hc::Response::ITER_CHUNK_SIZE);
        EXPECT_FALSE(chunk.empty());
        all += chunk;
        ++chunks;
    }
    EXPECT_TRUE(all == varied_bytes(size));
    // Division rounded up: with a chunk size of C, a body of 2C + 1 bytes gives (2C + 1 + C - 1) /
    // C = 3. The body must not come in more pieces than its size requires.
    EXPECT_EQ(chunks, (size + hc::Response::ITER_CHUNK_SIZE - 1) / hc::Response::ITER_CHUNK_SIZE);
    // The streamed body was used up by the loop above. Asking for it again is reported as a
    // programming error instead of quietly giving an empty text.
    EXPECT_THROW(resp.content(), std::logic_error);

    // A body that is not streamed can be read any number of times, in chunks of any size.
    auto kept = client.get(url("/big/1000"));
    for (int round = 0; round < 2; ++round) {
        std::string again;
        for (const std::string& chunk : kept.iter_content(300)) {
            EXPECT_LE(chunk.size(), 300u);
            again += chunk;
        }
        EXPECT_TRUE(again == varied_bytes(1000));
    }
}

TEST_F(HttpClientTest, DownloadsGoToTheTargetThroughADownloadingFile) {
    hc::HTTPClient client;
    struct Case {
        std::string path;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"/big/2000000", 200, varied_bytes(2'000'000)},
        {"/status/404", 404, "status 404"},
        {"/status/500", 500, "status 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string target = (dir / "file.bin").string();
        // The leftover is longer than the two error bodies, so a client that wrote over it without
        // emptying it first would leave its tail behind and fail the comparison below.
        write_file(target + ".downloading", "stale partial data from an earlier run");
        auto resp = client.get(url(c.path), {.download_to_path = target});
        EXPECT_EQ(resp.status_code(), c.status);
        // The response goes on naming the .downloading path, although by now that file has been
        // moved to the target.
        EXPECT_EQ(resp.temp_file_path(), target + ".downloading");
        EXPECT_FALSE(fs::exists(target + ".downloading"));
        // Bodies of error answers are stored as well, so a file at the target does not mean the
        // status was 200. Each case also replaces the target left by the case before.
        EXPECT_TRUE(read_file(target) == c.body);
        EXPECT_TRUE(resp.content() == c.body);
        // False even for the 2,000,000-byte body, which is beyond one megabyte: a download lives
        // in its target, not in a temporary file of the response.
        EXPECT_FALSE(resp.body_in_temp_file());
    }

    // download_to_path applies to GET only.
    auto post =
        client.post(url("/echo"), R"({"a": 1})", {.download_to_path = (dir / "p").string()});
    EXPECT_FALSE(post.temp_file_path().has_value());
    EXPECT_FALSE(fs::exists(dir / "p.downloading"));
    EXPECT_FALSE(fs::exists(dir / "p"));
}

TEST_F(HttpClientTest, AFailedDownloadLeavesWhatArrivedAtTheTarget) {
    // The silence the client waits out counts from the request; it leaves the server (which runs
    // in this process, on a machine that may be loaded) time to send its first byte.
    hc::set_low_speed_time_for_tests(3);
    hc::HTTPClient client;
    std::string target = (dir / "partial.bin").string();
    EXPECT_THROW(client.get(url("/stall"), {.download_to_path = target}), hc::ConnectTimeout);
    // What arrived is moved to the target even though the call throws. A caller therefore cannot
    // take the presence of the file as a sign of a complete download.
    EXPECT_FALSE(fs::exists(target + ".downloading"));
    EXPECT_EQ(read_file(target), "x");
}

TEST_F(HttpClientTest, ACancelledTransferEndsWithoutWaitingForTheServer) {
    // The server would stay silent for 10 s and the low-speed rule for a minute; the flag set
    // while the transfer waits ends it at the next progress call (about a second).
    hc::HTTPClient client;
    // The flag is shared between this test, the canceller thread and the call options, so none of
    // them depends on how long another one lives.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const auto started = std::chrono::steady_clock::now();
    std::thread canceller([cancel] {
        // The delay gives the request time to get under way, so that the flag is meant to
        // interrupt a waiting transfer and not one that has yet to begin.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel->store(true);
    });
    try {
        client.get(url("/stall"), {.cancel = cancel});
        ADD_FAILURE() << "a cancelled transfer returned";
    } catch (const hc::RequestException& e) {
        EXPECT_THAT(e.what(), testing::HasSubstr("aborted"));
    }
    canceller.join();
    // 8 seconds leave ample room above the roughly one second needed, yet stay below the 10 after
    // which the server ends the answer itself. Keep the bound under that figure, or the test would
    // pass without any cancelling.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST_F(HttpClientTest, UnwritableDownloadTargetIsAWriteError) {
    hc::HTTPClient client;
    // The parent folder does not exist and the client is not expected to create it, so the file
    // cannot be opened.
    std::string target = (dir / "missing-folder" / "file.bin").string();
    try {
        client.get(url("/big/100"), {.download_to_path = target});
        FAIL() << "expected HTTPClientError";
    } catch (const hc::ConnectionError&) {
        FAIL() << "a local write failure is not a connection failure";
    } catch (const hc::HTTPClientError& e) {
        // 23 is libcurl's code for a write error. The exception carries request and response even
        // though no usable answer came out of the call.
        EXPECT_EQ(e.curl_code(), 23);
        ASSERT_NE(e.response(), nullptr);
        EXPECT_EQ(e.request()->http_method(), "get");
    }
    EXPECT_NE(error_log().find("Original error (23, 'Failed writing received data"),
              std::string::npos);
}

TEST_F(HttpClientTest, GzipBodiesArriveDecoded) {
    hc::HTTPClient client;
    auto resp = client.get(url("/text"));
    // The header keeps saying gzip although content() is already decoded, so callers must not
    // decode once more on the strength of it.
    EXPECT_EQ(resp.headers().get("content-encoding", ""), "gzip");
    EXPECT_TRUE(resp.content() == text_body());
}

TEST_F(HttpClientTest, RedirectsFollowedMergeHeadersAndNotFollowedReturnThe3xx) {
    hc::HTTPClient follow;
    auto resp = follow.get(url("/redirect/2"));
    EXPECT_EQ(resp.status_code(), 200);
    EXPECT_EQ(resp.content(), "done");
    EXPECT_EQ(resp.headers().get("x-hop-2", ""), "2");
    EXPECT_EQ(resp.headers().get("x-hop-1", ""), "1");
    // X-Chain was set by all three answers and the last one counts, while X-Hop-2 and X-Hop-1
    // survive because no later answer sets them again.
    EXPECT_EQ(resp.headers().get("X-Chain", ""), "final");  // later responses win

    // Tries both ways of switching redirects off. In the first round the client itself is built
    // with false and the call leaves the choice open; in the second the client allows redirects
    // and the call overrides it with false.
    for (bool per_call : {false, true}) {
        SCOPED_TRACE(per_call ? "per call" : "client");
        hc::HTTPClient client(nullptr, per_call);
        auto moved =
            client.get(url("/redirect/2"),
                       {.allow_redirects = per_call ? std::optional(false) : std::nullopt});
        EXPECT_EQ(moved.status_code(), 302);
        EXPECT_EQ(moved.headers().get("Location", ""), "/redirect/1");
        // Its absence shows that the second address was never fetched.
        EXPECT_FALSE(moved.headers().contains("X-Hop-1"));
        EXPECT_EQ(moved.content(), "moved");
    }
}

TEST_F(HttpClientTest, TransportFailuresRaiseTheirClassAndLogOnce) {
    // Lets the /stall case fail after about a second of silence instead of the normal, much longer
    // time.
    hc::set_low_speed_time_for_tests(1);
    // This server speaks plain HTTP. Addressing it as https makes the TLS handshake fail, which is
    // what the case with code 35 needs.
    auto plain = std::make_unique<Running<httplib::Server>>("127.0.0.1");
    std::string plain_https = "https://127.0.0.1:" + std::to_string(plain->port) + "/echo";

    struct Case {
        std::string url;
        int code;
        hc::ErrorClass cls;
    };
    // The codes are libcurl's: 7 cannot connect, 6 unknown host, 35 failed handshake, 47 too many
    // redirects, 28 timeout, 3 malformed URL, 1 unsupported protocol. Note that an unknown host
    // counts as ProxyError and a stalled transfer as ConnectTimeout, though the connection itself
    // was made.
    const Case cases[] = {
        {"https://127.0.0.1:1/x", 7, hc::ErrorClass::ConnectionError},
        {"https://nonexistent.invalid/x", 6, hc::ErrorClass::ProxyError},
        {plain_https, 35, hc::ErrorClass::SSLError},
        {url("/loop"), 47, hc::ErrorClass::TooManyRedirects},
        {url("/stall"), 28, hc::ErrorClass::ConnectTimeout},
        {"https://exa mple.test/", 3, hc::ErrorClass::InvalidURL},
        {"nope://127.0.0.1/", 1, hc::ErrorClass::ConnectionError},
    };
    hc::HTTPClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            client.get(c.url);
            ADD_FAILURE() << "expected a failure";
        } catch (const hc::RequestException& e) {
            EXPECT_EQ(e.curl_code(), c.code) << e.what();
            hc::ErrorClass got = hc::get_error_class(e.curl_code());
            EXPECT_EQ(hc::error_class_name(got), hc::error_class_name(c.cls));
            // Code that catches ConnectionError also gets the proxy, TLS and timeout failures. Too
            // many redirects and a malformed URL stay outside that family.
            bool is_connection = dynamic_cast<const hc::ConnectionError*>(&e) != nullptr;
            EXPECT_EQ(is_connection, c.cls == hc::ErrorClass::ConnectionError ||
                                         c.cls == hc::ErrorClass::ProxyError ||
                                         c.cls == hc::ErrorClass::SSLError ||
                                         c.cls == hc::ErrorClass::ConnectTimeout);
            ASSERT_NE(e.response(), nullptr);
            EXPECT_NE(e.request(), nullptr);
            // Rebuilds the logged line from the case and the caught exception, so URL, code and
            // quoted message must all belong to the same failure.
            std::string line = "Error occurred while processing a request. Url: " + c.url +
                               ". Original error (" + std::to_string(c.code) + ", " +
                               quillet::log::quote(e.what()) + ")";
            EXPECT_NE(error_log().find(line), std::string::npos) << error_log();
        }
    }
    // skip_logs: the failure is raised without a log line.
    std::size_t size = error_log().size();
    EXPECT_THROW(client.get("https://127.0.0.1:1/quiet", {.skip_logs = true}), hc::ConnectionError);
    // A full stop after the URL occurs in the failure line only; the request line continues with a
    // comma, so this search does not hit it.
    EXPECT_EQ(error_log().find("/quiet. Original"), std::string::npos);
    EXPECT_GT(error_log().size(), size);  // the request line itself is still there
}

TEST_F(HttpClientTest, CertificatesThatDoNotVerifyFailTheRequest) {
    // libcurl reports an untrusted chain or a name mismatch as "peer verification failed"
    // (code 60), which is not one of the TLS classes.
    hc::HTTPClient client;
    {
        ::unsetenv("SSL_CERT_FILE");
        // The client was built while the variable was still set, and yet this request fails: the
        // setting is looked up after construction, not fixed by it.
        try {
            client.get(url("/echo"));
            ADD_FAILURE() << "an unknown issuer must not verify";
        } catch (const hc::HTTPClientError& e) {
            EXPECT_EQ(e.curl_code(), 60);
        }
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
    }
    auto other = make_tls_server("127.0.0.2");  // the certificate names 127.0.0.1 only
    try {
        client.get(other->url("/echo"));
        ADD_FAILURE() << "a host name mismatch must not verify";
    } catch (const hc::HTTPClientError& e) {
        EXPECT_EQ(e.curl_code(), 60);
    }
    // With the variable back in place the same client works again, so the two failures left
    // nothing behind in it.
    EXPECT_EQ(client.get(url("/echo")).status_code(), 200);
}

TEST_F(HttpClientTest, ProxyIsUsedOnlyWhenHostAndPortAreBothSet) {
    struct Case {
        std::optional<std::string> host;
        std::optional<std::int64_t> port;
        bool via_proxy;
    };
    // Half a setting counts as none: with only a host or only a port the request goes directly to
    // the server and succeeds.
    const Case cases[] = {
        {"127.0.0.1", std::nullopt, false},
        {std::nullopt, 1, false},
        {"127.0.0.1", 1, true},  // nothing listens there
    };
    for (const auto& c : cases) {
        quillet::LocalConfig cfg;
        cfg.proxy_host = c.host;
        cfg.proxy_port = c.port;
        // The configuration is installed before the client is built, so the client sees it from
        // the start.
        quillet::set_local_config_for_tests(cfg);
        hc::HTTPClient client;
        if (c.via_proxy) {
            try {
                client.get(url("/echo"));
                ADD_FAILURE() << "the request must go to the proxy";
            } catch (const hc::ConnectionError& e) {
                EXPECT_EQ(e.curl_code(), 7);
                // Proxy and server share the same address, so it is the port in the message that
                // proves the refused connection was the one to the proxy.
                EXPECT_NE(std::string(e.what()).find("port 1"), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(client.get(url("/echo")).status_code(), 200);
        }
    }
}

TEST_F(HttpClientTest, StatusesAreReturnedAndFailuresWarned) {
    hc::HTTPClient client;
    struct Case {
        std::string path;
        long status;
        std::string warning;  // empty: no warning line
    };
    // One map serves all cases. The client writes a new id into it on every call, so after a call
    // it holds the id of that call.
    hc::Headers headers;
    // 404 and 401 are returned without a warning, whereas 400 and 503 are logged. The id in the
    // warning comes from the answer: without an echoed header the placeholder text stands there,
    // even though the request did carry an id.
    const Case cases[] = {
        {"/status/200", 200, ""},
        {"/status/404", 404, ""},
        {"/status/401", 401, ""},
        {"/status/400", 400, "Request failed (400, request_id = <no request id>)"},
        {"/status/503?echo_id=1", 503, "Request failed (503, request_id = {id})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::size_t before = error_log().size();
        auto resp = client.get(url(c.path), {.headers = &headers});
        EXPECT_EQ(resp.status_code(), c.status);
        // Looks only at what this case has added, since the warnings of earlier cases are still in
        // the same file.
        std::string added = error_log().substr(before);
        if (c.warning.empty()) {
            EXPECT_EQ(added.find("Request failed"), std::string::npos) << added;
        } else {
            // The id consists of hex digits and hyphens, none of which has a special meaning in a
            // replacement text.
            std::string want = std::regex_replace(c.warning, std::regex("\\{id\\}"),
                                                  headers.at("X-Broval-Request-Id"));
            EXPECT_NE(added.find("WARNING"), std::string::npos);
            EXPECT_NE(added.find(want), std::string::npos) << added;
        }
    }
}

TEST_F(HttpClientTest, JsonParsesTheBodyOrRaises) {
    hc::HTTPClient client;
    EXPECT_EQ(client.get(url("/echo")).json()["method"], "GET");
    auto resp = client.get(url("/json-not"));
    try {
        resp.json();
        FAIL() << "expected HTTPClientError";
    } catch (const hc::HTTPClientError& e) {
        EXPECT_STREQ(e.what(), "Response is not JSON serializable");
    }
    // The response remains usable after json() has thrown, so a caller can still look at the type
    // and body it received.
    EXPECT_EQ(resp.content_type(), "text/html");
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
    // A plain int is enough because the token function, which runs on all four threads, changes it
    // under the lock; the last check reads it after the joins.
    int calls = 0;
    std::mutex m;
    hc::HTTPClient client(
        std::make_shared<hc::Bearer>(hc::OAuth2::TokenFunction([&]() -> std::optional<std::string> {
            std::lock_guard g(m);
            return "t" + std::to_string(++calls);
        })));
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Each request needs a map of its own, as the client writes the id and the token
                // into it.
                hc::Headers headers;
                auto resp = client.get(url("/echo"), {.headers = &headers});
                json seen = resp.json();
                // Compares what the server received with what this thread's own map holds. Ids and
                // tokens differ from request to request, so a mix-up between threads would show as
                // a mismatch.
                if (received(seen, "X-Broval-Request-Id") !=
                        std::vector<std::string>{headers.at("X-Broval-Request-Id")} ||
                    received(seen, "Authorization") !=
                        std::vector<std::string>{headers.at("Authorization")})
                    ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, 0);
    // Four threads with five requests each make 20 token reads, one per request, with nothing
    // reused between threads.
    EXPECT_EQ(calls, 20);
}

TEST_F(HttpClientTest, CredentialsAreNeverSentOverPlainHttp) {
    auto plain = std::make_unique<Running<httplib::Server>>("127.0.0.1");
    int token_reads = 0;
    hc::HTTPClient client(
        std::make_shared<hc::OAuth2>(hc::OAuth2::TokenFunction([&]() -> std::optional<std::string> {
            ++token_reads;
            return "SECRET";
        })));
    hc::Headers headers;
    // The request does go out over plain HTTP; only the token and the cookies are left behind. No
    // exception tells the caller about it.
    auto resp = client.get("http://127.0.0.1:" + std::to_string(plain->port) + "/echo",
                           {.headers = &headers, .cookies = hc::Cookies{{"sid", "SECRET"}}});
    ASSERT_EQ(resp.status_code(), 200);
    EXPECT_TRUE(received(resp.json(), "Authorization").empty());
    EXPECT_TRUE(received(resp.json(), "Cookie").empty());
    EXPECT_FALSE(headers.contains("Authorization"));
    // The token function is not even called, so nothing is fetched that could not be used.
    EXPECT_EQ(token_reads, 0);
    EXPECT_EQ(received(resp.json(), "X-Broval-Request-Id").size(), 1u);

    // The same call over HTTPS carries both.
    auto secure = client.get(url("/echo"), {.cookies = hc::Cookies{{"sid", "SECRET"}}});
    EXPECT_EQ(received(secure.json(), "Authorization"),
              std::vector<std::string>{"OAUTH oauth_token=SECRET,oauth_version=2.0"});
    EXPECT_EQ(received(secure.json(), "Cookie"), std::vector<std::string>{"sid=SECRET"});
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyToHttps) {
    auto plain = std::make_unique<Running<httplib::Server>>("127.0.0.1");
    const std::string plain_base = "http://127.0.0.1:" + std::to_string(plain->port);
    // The inner address has to be encoded, because its colon and slashes stand inside a query
    // value of the outer one.
    const std::string to_plain =
        "/to?url=" + httplib::detail::encode_query_param(plain_base + "/big/100");
    struct Case {
        std::string name;
        std::string url;
        std::optional<std::string> download;
        bool followed;
    };
    // What counts is the scheme of the redirect's target. A target with plain HTTP is refused even
    // when the first request was plain HTTP as well.
    const Case cases[] = {
        {"https to https", url("/to?url=" + httplib::detail::encode_query_param(url("/big/100"))),
         std::nullopt, true},
        {"https to http", url(to_plain), std::nullopt, false},
        {"https to http, download", url(to_plain), (dir / "down.bin").string(), false},
        {"http to http", plain_base + to_plain, std::nullopt, false},
    };
    hc::HTTPClient client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.followed) {
            auto resp = client.get(c.url, {.download_to_path = c.download});
            EXPECT_EQ(resp.status_code(), 200);
            EXPECT_TRUE(resp.content() == varied_bytes(100));
            continue;
        }
        try {
            client.get(c.url, {.download_to_path = c.download});
            ADD_FAILURE() << "a redirect to plain HTTP must not be followed";
        } catch (const hc::ConnectionError& e) {
            // 1 is libcurl's code for an unsupported protocol, which it also gives for a redirect
            // to a scheme that is not allowed.
            EXPECT_EQ(e.curl_code(), 1) << e.what();
        }
        if (c.download) {
            // The redirect answer had a body of its own, "moved", but that must not end up as the
            // downloaded file.
            EXPECT_FALSE(fs::exists(*c.download));
            EXPECT_FALSE(fs::exists(*c.download + ".downloading"));
        }
    }
    // The plain server saw only the first request of the "http to http" case.
    quillet::testing::eventually([&] { return !plain->paths().empty(); });
    // The server notes a request only after answering it, hence the wait above. The list has no
    // /big/100, so neither the redirects from HTTPS nor the one from plain HTTP was followed.
    EXPECT_EQ(plain->paths(), std::vector<std::string>{"/to"});
}

TEST_F(HttpClientTest, AFailureBeforeAnyByteArrivedLeavesNoDownloadedFile) {
    hc::HTTPClient client;
    const std::string target = (dir / "never.bin").string();
    EXPECT_THROW(client.get("https://127.0.0.1:1/x", {.download_to_path = target}),
                 hc::ConnectionError);
    // Differs from the stalled download, where a single byte had arrived and was kept. Here
    // nothing came, so an empty file would wrongly look like an empty answer.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(fs::exists(target + ".downloading"));

    // An empty answer that did arrive is an empty file.
    auto empty = client.get(url("/big/0"), {.download_to_path = target});
    EXPECT_EQ(empty.status_code(), 200);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with macros, Clang through __has_feature. The latter is tested in a
// nested #if because a compiler that does not know it could not even parse the expression.
#define QUILLET_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLET_SANITIZED 1
#endif
#endif
#ifdef QUILLET_SANITIZED
// The memory check can expose a decoded 64 MiB bomb only while hc::MAX_CONTENT_SIZE plus this room
// stays below 64 MiB; with 56 MiB of room the limit has to be under 8 MiB.
constexpr std::size_t kBufferRoom = 56 * hc::MEGABYTE;
#else
constexpr std::size_t kBufferRoom = 16 * hc::MEGABYTE;
#endif

TEST_F(HttpClientTest, AnswersOtherThanDownloadsAreBoundedAfterDecoding) {
    hc::HTTPClient client;
    struct Case {
        std::string name;
        std::string path;
        hc::CallOptions options;
        std::optional<std::size_t> size;  // none: refused as malformed
    };
    const std::string max = std::to_string(hc::MAX_CONTENT_SIZE);
    const std::string over = std::to_string(hc::MAX_CONTENT_SIZE + 1);
    // The limit is inclusive: 1000 bytes pass a limit of 1000 and 1001 do not. An empty path
    // stands for a POST to /echo. The bombs are tiny on the wire, about a thousandth of 64 MiB, so
    // they are refused only if decoded bytes are counted.
    const Case cases[] = {
        {"at the limit", "/big/" + max, {}, hc::MAX_CONTENT_SIZE},
        {"one byte over", "/big/" + over, {}, std::nullopt},
        {"one byte over, streamed", "/big/" + over, {.stream = true}, std::nullopt},
        {"a POST answer over the limit", "", {.content_limit = 10}, std::nullopt},
        {"caller's limit", "/big/1000", {.content_limit = 1000}, 1000},
        {"caller's limit, over", "/big/1001", {.content_limit = 1000}, std::nullopt},
        {"gzip bomb", "/bomb/64", {}, std::nullopt},
        {"gzip bomb, streamed", "/bomb/64", {.stream = true}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The baseline is taken first and the peak then reset to it, so memory still held from
        // earlier cases is not counted against this one.
        std::size_t before = current_memory();
        reset_peak_memory();
        try {
            auto resp = c.path.empty() ? client.post(url("/echo"), R"({"a": 1})", c.options)
                                       : client.get(url(c.path), c.options);
            if (!c.size) {
                ADD_FAILURE() << "expected a refusal";
                continue;
            }
            EXPECT_EQ(resp.content().size(), *c.size);
            // Without truncate_at_limit an answer is either complete or refused, so a returned one
            // is never marked as cut.
            EXPECT_FALSE(resp.truncated());
        } catch (const hc::ConnectionError& e) {
            ADD_FAILURE() << "an oversized answer is not a connection failure: " << e.what();
        } catch (const hc::HTTPClientError& e) {
            EXPECT_FALSE(c.size.has_value()) << e.what();
            // This wording sets a refusal for size apart from other HTTPClientErrors, which would
            // otherwise pass unnoticed here.
            EXPECT_NE(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
        }
        // Never more than the limit (plus the transfer's own buffers) is held. Under the
        // sanitizers freed blocks are kept for a while and every block is larger, so the room is
        // larger there, still below the 64 MiB a decoded bomb would take.
        EXPECT_LT(peak_memory(), before + hc::MAX_CONTENT_SIZE + kBufferRoom);
    }
}

TEST_F(HttpClientTest, AnAnswerCanBeCutAtTheLimitInstead) {
    hc::HTTPClient client;
    // Both options work together: content_limit sets the size, and truncate_at_limit turns the
    // refusal beyond it into a shortened answer.
    const hc::CallOptions cut{.content_limit = 1000, .truncate_at_limit = true};
    auto longer = client.get(url("/big/5000"), cut);
    EXPECT_EQ(longer.status_code(), 200);
    EXPECT_TRUE(longer.truncated());
    EXPECT_TRUE(longer.content() == varied_bytes(5000).substr(0, 1000));

    auto bomb = client.get(url("/bomb/64"), cut);
    EXPECT_TRUE(bomb.truncated());
    // The cut is counted in decoded bytes: the result is 1000 zeros, not 1000 bytes of gzip data.
    EXPECT_TRUE(bomb.content() == std::string(1000, '\0'));

    auto shorter = client.get(url("/big/1000"), cut);
    // A body of exactly the limit is whole and must not be reported as cut.
    EXPECT_FALSE(shorter.truncated());
    EXPECT_TRUE(shorter.content() == varied_bytes(1000));
    // Stopping at the limit is what the caller asked for, so it must not be logged like a failed
    // transfer.
    EXPECT_EQ(error_log().find("Original error"), std::string::npos) << error_log();
}

TEST_F(HttpClientTest, ADownloadStopsWithAWriteErrorWhenTheDiskRefusesMore) {
    hc::HTTPClient client;
    const std::string target = (dir / "zeros.bin").string();
    auto resp = client.get(url("/bomb/8"), {.download_to_path = target});
    EXPECT_EQ(resp.status_code(), 200);
    // The file holds the decoded data, 8 MiB, although only about a thousandth of that crossed the
    // wire.
    EXPECT_EQ(fs::file_size(target), 8 * hc::MEGABYTE);

    try {
        // The object lives inside the try block only, so it is gone before a handler or the check
        // at the end runs.
        FileSizeLimit limit(hc::MEGABYTE);
        client.get(url("/bomb/64"), {.download_to_path = target});
        ADD_FAILURE() << "expected a write error";
    } catch (const hc::ConnectionError& e) {
        ADD_FAILURE() << "a local write failure is not a connection failure: " << e.what();
    } catch (const hc::HTTPClientError& e) {
        EXPECT_EQ(e.curl_code(), 23) << e.what();
    }
    // The first download left 8 MiB at this path. A size within the limit therefore also shows
    // that the failed download replaced the old file with what it had managed to write.
    EXPECT_LE(fs::file_size(target), hc::MEGABYTE);
}

TEST_F(HttpClientTest, DownloadedFilesAreOwnerOnly) {
    // With this mask an ordinary new file gets mode 0644, so the 0600 expected below has to come
    // from the client itself. The previous mask is put back at the end because it applies to the
    // whole process.
    mode_t old = ::umask(022);
    hc::HTTPClient client;
    const std::string target = (dir / "doc.bin").string();
    for (bool stale : {false, true}) {
        SCOPED_TRACE(stale ? "over a stale partial file" : "fresh");
        if (stale) {
            write_file(target + ".downloading", "old");
            // A leftover readable by others must not pass its permissions on to the finished file.
            fs::permissions(target + ".downloading", fs::perms(0644));
        }
        client.get(url("/big/100"), {.download_to_path = target});
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // st_mode also holds the file type, so the mask keeps just the permission bits.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ::umask(old);
}
