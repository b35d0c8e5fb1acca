// The local server under careless and hostile clients: bounded heads and bodies, deadlines, idle
// and slow connections, pipelining, shut-down, and a restart that fails.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "client/entry.hpp"
#include "engine/bus.hpp"
#include "engine/web_server.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"
#include "supervisor/supervisor.hpp"

using namespace quillet;
using namespace std::chrono_literals;
using quillet::testing::command_output;
using quillet::testing::read_file;
using quillet::testing::served_fingerprint;
using quillet::testing::TempDir;
using quillet::testing::test_pki;

namespace {

// The longest wait for something that is bound to happen; each wait ends as soon as it does. A
// loaded machine can take seconds to run the server's threads.
constexpr double kPatience = 30;
// The servers' own limits, where a test does not shorten one on purpose: longer than any wait of
// a test, so that a connection closed or answered within kPatience was closed or answered for the
// reason under test and not because a limit ran out.
constexpr double kLongLimit = 4 * kPatience;

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A plain TCP client that sends exactly what it is given.
class Raw {
public:
    explicit Raw(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        int yes = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    ~Raw() { ::close(fd_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool send(const std::string& text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Reads until `done(received)` holds, the server closes, or `seconds` pass.
    std::string read_until(const std::function<bool(const std::string&)>& done,
                           double seconds = kPatience) {
        const double end = now_s() + seconds;
        while (!done(in_) && !closed_) {
            const double left = end - now_s();
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) closed_ = true;
            else in_.append(buf, static_cast<std::size_t>(n));
        }
        return in_;
    }
    // Reads until `count` whole answers (head and Content-Length body) have arrived.
    std::string read_answers(std::size_t count, double seconds = kPatience) {
        return read_until([count](const std::string& s) { return answers_in(s) >= count; }, seconds);
    }
    // True when the server closes the connection within `seconds`.
    bool closed_within(double seconds) {
        read_until([](const std::string&) { return false; }, seconds);
        return closed_;
    }
    bool closed() const { return closed_; }

    static std::size_t answers_in(const std::string& s) {
        std::size_t n = 0, pos = 0;
        while (true) {
            const auto head_end = s.find("\r\n\r\n", pos);
            if (head_end == std::string::npos) return n;
            const auto cl = s.find("Content-Length: ", pos);
            std::size_t length = 0;
            if (cl != std::string::npos && cl < head_end) length = std::stoul(s.substr(cl + 16, 20));
            if (s.size() < head_end + 4 + length) return n;
            ++n;
            pos = head_end + 4 + length;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string in_;
};

std::vector<int> statuses(const std::string& answers) {
    std::vector<int> out;
    for (auto p = answers.find("HTTP/1.1 "); p != std::string::npos; p = answers.find("HTTP/1.1 ", p + 1))
        out.push_back(std::stoi(answers.substr(p + 9, 3)));
    return out;
}

std::string body_of(const std::string& answer) {
    const auto p = answer.find("\r\n\r\n");
    return p == std::string::npos ? std::string() : answer.substr(p + 4);
}

void with_test_certificate(ServerConfig& c) {
    c.ssl_certificate = test_pki("server-chain.pem");
    c.ssl_private_key = test_pki("server-key.pem");
}

const std::string kVersion = "GET /quillet/version HTTP/1.1\r\nHost: x\r\n\r\n";

// A blocking TCP connection to the server, with reads bounded by kPatience.
int connect_blocking(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{static_cast<time_t>(kPatience), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A blocking TLS client connection that trusts any certificate; `connected` once its handshake
// is done.
struct TlsClient {
    explicit TlsClient(int port) : fd(connect_blocking(port)) {
        SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
        if (fd < 0) return;
        SSL_set_fd(ssl.get(), fd);
        connected = SSL_connect(ssl.get()) == 1;
    }
    ~TlsClient() {
        if (fd >= 0) ::close(fd);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free};
    int fd;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl{SSL_new(ctx.get()), SSL_free};
    bool connected = false;
};

// Sends `request` over TLS, then ends the sending side with a bare TCP half-close, without a
// TLS close_notify, as some clients do; returns what the server sends until it closes.
std::string tls_request_then_half_close(int port, const std::string& request) {
    TlsClient tls(port);
    std::string out;
    if (tls.connected &&
        SSL_write(tls.ssl.get(), request.data(), static_cast<int>(request.size())) ==
            static_cast<int>(request.size())) {
        ::shutdown(tls.fd, SHUT_WR);
        char buf[4096];
        int n;
        while ((n = SSL_read(tls.ssl.get(), buf, sizeof buf)) > 0) out.append(buf, n);
    }
    return out;
}

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::init(20, {.folder = logs.str(), .capture_stderr = false});
        app = std::make_shared<WebApp>();
        app->mount = "/quillet";
        app->endpoints.push_back(Endpoint{"version", {"GET"}, false,
                                          [this](WebRequest&, WebResponse& r) {
                                              ++handled;
                                              r.body = R"({"v": 1})";
                                              r.set_header("Content-Type", "application/json");
                                          },
                                          {}});
        app->endpoints.push_back(Endpoint{"status", {"POST"}, true,
                                          [this](WebRequest& q, WebResponse& r) {
                                              ++handled;
                                              r.body = std::to_string(q.body.size());
                                          },
                                          {}});
        app->endpoints.push_back(Endpoint{"big", {"GET"}, false,
                                          [](WebRequest&, WebResponse& r) {
                                              r.body = std::string(64 << 20, 'x');
                                          },
                                          {}});
        server.add_response_hook(tamper_response);
        server.set_error_page([](int s, const std::string& m) { return get_error_page(s, m); });
        server.mount(app);
    }
    void TearDown() override {
        server.stop();
        log::shutdown();
    }
    void start(const std::function<void(ServerConfig&)>& adjust = {}) {
        ServerConfig cfg;
        cfg.port = 0;
        cfg.limits.request_timeout = kLongLimit;
        cfg.limits.keep_alive_timeout = kLongLimit;
        cfg.limits.write_timeout = kLongLimit;
        if (adjust) adjust(cfg);
        server.configure(cfg);
        server.start();
        port = server.bound_port();
    }

    TempDir logs;
    EngineBus bus;
    WebServer server{bus};
    std::shared_ptr<WebApp> app;
    std::atomic<int> handled{0};
    int port = 0;
};

}  // namespace

TEST_F(HttpServerTest, OversizedBodiesAreRefusedBeforeTheyAreRead) {
    start();
    struct Case {
        std::string head;
        bool expect_continue;
    };
    // Announced bodies over the bound: the answer comes before a byte of the body is sent, as a
    // plain form post that any page can make, and with Expect (no "100 Continue" first).
    const Case cases[] = {
        {"POST /quillet/version HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
         "Content-Length: 300000000\r\n\r\n", false},
        {"POST /quillet/status HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Content-Length: 1048577\r\nExpect: 100-continue\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        Raw client(port);
        ASSERT_TRUE(client.send(c.head));
        const auto answer = client.read_answers(1);
        EXPECT_EQ(statuses(answer), std::vector<int>{413}) << answer;
        EXPECT_EQ(body_of(answer), get_error_page(413, "Request body too large"));
        EXPECT_NE(answer.find("\r\nServer: BrovalQuillet/2.4.9.67\r\n"), std::string::npos);
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_TRUE(client.closed_within(kPatience));
    }
    // A chunked body is refused once its decoded size passes the bound.
    Raw chunked(port);
    ASSERT_TRUE(chunked.send("POST /quillet/status HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n"));
    const std::string piece = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    for (int i = 0; i < 17 && !chunked.closed(); ++i) {
        chunked.send(piece);
        chunked.read_until([](const std::string& s) { return !s.empty(); }, 0.01);
    }
    EXPECT_EQ(statuses(chunked.read_answers(1)), std::vector<int>{413});
    EXPECT_EQ(handled.load(), 0);

    // A body of exactly the bound is read whole and handled.
    std::string json = R"({"pad": ")";
    json += std::string((1 << 20) - json.size() - 2, 'p') + "\"}";
    ASSERT_EQ(json.size(), 1u << 20);
    Raw fits(port);
    ASSERT_TRUE(fits.send("POST /quillet/status HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 1048576\r\n\r\n" + json));
    const auto answer = fits.read_answers(1);
    EXPECT_EQ(statuses(answer), std::vector<int>{200});
    EXPECT_EQ(body_of(answer), "1048576");
}

TEST_F(HttpServerTest, AWholeRequestFollowedByTheClientsHalfCloseIsAnswered) {
    // The request and the end of the client's sending side arrive together more often than not:
    // a few rounds are bound to read both in one go.
    constexpr int kRounds = 20;
    const std::string post = "POST /quillet/status HTTP/1.1\r\nHost: x\r\nContent-Type: "
                             "application/json\r\nContent-Length: 8\r\n\r\n{\"a\": 1}";
    start();
    for (int round = 0; round < kRounds; ++round) {
        Raw plain(port);
        ASSERT_TRUE(plain.send(post));
        ::shutdown(plain.fd(), SHUT_WR);
        const auto answer = plain.read_answers(1);
        EXPECT_EQ(statuses(answer), std::vector<int>{200}) << "plain, round " << round;
        EXPECT_EQ(body_of(answer), "8");
        EXPECT_TRUE(plain.closed_within(kPatience));
    }
    server.stop();
    start(with_test_certificate);
    for (int round = 0; round < kRounds; ++round) {
        const auto answer = tls_request_then_half_close(port, post);
        EXPECT_EQ(statuses(answer), std::vector<int>{200}) << "TLS, round " << round;
        EXPECT_EQ(body_of(answer), "8");
    }
    EXPECT_EQ(handled.load(), 2 * kRounds);
}

namespace {

// A gate that handlers wait at until the test opens it (or it ends); counts who arrived.
class Gate {
public:
    ~Gate() { open(); }
    void wait() {
        std::unique_lock lk(m_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lk, [this] { return open_; });
    }
    bool wait_arrivals(int n) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, std::chrono::duration<double>(kPatience),
                            [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

std::string post_of(const std::string& path, std::size_t body_size) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body_size) + "\r\n\r\n" + std::string(body_size, 'b');
}

}  // namespace

TEST_F(HttpServerTest, RequestBodiesShareOneBudgetThatIsGivenBackOnceAnswered) {
    // Shared with the handlers, which may still be leaving it when the test ends.
    auto gate_ptr = std::make_shared<Gate>();
    Gate& gate = *gate_ptr;
    app->endpoints.push_back(Endpoint{"hold", {"POST"}, false,
                                      [gate_ptr](WebRequest& q, WebResponse& r) {
                                          gate_ptr->wait();
                                          r.body = std::to_string(q.body.size());
                                      },
                                      {}});
    constexpr std::size_t kMiB = 1 << 20;
    start([](ServerConfig& c) { c.limits.max_buffered_body_bytes = 2 * kMiB + kMiB / 2; });
    // Two bodies of 1 MiB held by their handlers: a third does not fit.
    Raw held1(port), held2(port);
    ASSERT_TRUE(held1.send(post_of("/quillet/hold", kMiB)));
    ASSERT_TRUE(held2.send(post_of("/quillet/hold", kMiB)));
    ASSERT_TRUE(gate.wait_arrivals(2));

    Raw over(port);
    ASSERT_TRUE(over.send(post_of("/quillet/hold", kMiB)));
    const auto refused = over.read_answers(1);
    EXPECT_EQ(statuses(refused), std::vector<int>{503}) << refused.substr(0, 200);
    EXPECT_NE(refused.find("\r\nRetry-After: "), std::string::npos) << refused.substr(0, 200);
    EXPECT_NE(refused.find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_TRUE(over.closed_within(kPatience));
    // Requests whose bodies fit are served meanwhile.
    Raw small(port);
    ASSERT_TRUE(small.send(kVersion +
                           "POST /quillet/status HTTP/1.1\r\nHost: x\r\nContent-Type: "
                           "application/json\r\nContent-Length: 8\r\n\r\n{\"a\": 1}"));
    EXPECT_EQ(statuses(small.read_answers(2)), (std::vector<int>{200, 200}));

    gate.open();
    EXPECT_EQ(statuses(held1.read_answers(1)), std::vector<int>{200});
    EXPECT_EQ(statuses(held2.read_answers(1)), std::vector<int>{200});
    // The answered bodies gave their bytes back, and so does each of these, one after another.
    Raw again(port);
    for (std::size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(again.send(post_of("/quillet/hold", kMiB)));
        EXPECT_EQ(statuses(again.read_answers(i)), std::vector<int>(i, 200)) << i;
    }
}

TEST_F(HttpServerTest, HeadsAreBoundedInCountSizeAndRequestLine) {
    start();
    std::string many = "GET /quillet/version HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 101; ++i) many += "X-H" + std::to_string(i) + ": 1\r\n";
    struct Case {
        std::string request;
        int status;
        std::string reason;  // told with the error body
    };
    const Case cases[] = {
        {many + "\r\n", 431, "Too many request headers"},
        {"GET /quillet/version HTTP/1.1\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n", 431,
         "Request head too large"},
        {"GET /quillet/" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414,
         "Request line too long"},
        // A head that never ends is refused as soon as it is too long, not when it ends.
        {"GET /quillet/version HTTP/1.1\r\nX-Big: " + std::string(17000, 'b'), 431,
         "Request head too large"},
        {"GET /quillet/version HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400,
         "Conflicting Content-Length headers"},
        {"GET /quillet/version HTTP/1.1\r\nContent-Length: 1x\r\n\r\nab", 400,
         "Invalid Content-Length"},
        {"BREW /quillet/version HTTP/1.1\r\n\r\n", 405,
         "method BREW is not allowed; allowed: GET, OPTIONS"},
        {"GET /quillet/version HTTP/3.0\r\n\r\n", 505, "HTTP version not supported"},
    };
    for (const auto& c : cases) {
        Raw client(port);
        ASSERT_TRUE(client.send(c.request));
        const auto answer = client.read_answers(1);
        EXPECT_EQ(statuses(answer), std::vector<int>{c.status}) << c.request.substr(0, 60);
        EXPECT_EQ(body_of(answer), get_error_page(c.status, c.reason)) << c.request.substr(0, 60);
    }
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpServerTest, RangeIsIgnoredAndPipelinedRequestsAreAllAnsweredInOrder) {
    start([](ServerConfig& c) { c.limits.keep_alive_max_count = 3; });
    Raw client(port);
    // Four requests in one write; the third one is the last this connection may carry.
    ASSERT_TRUE(client.send("GET /quillet/version HTTP/1.1\r\nHost: x\r\nRange: bytes=0-5\r\n\r\n"
                            "GET /quillet/nothing HTTP/1.1\r\nHost: x\r\nRange: bytes=0-5\r\n\r\n"
                            "POST /quillet/status HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: 8\r\n\r\n{\"a\": 1}" +
                            kVersion));
    // A server that waited for the keep-alive time between them would still be waiting.
    const auto answers = client.read_answers(4);
    EXPECT_EQ(statuses(answers), (std::vector<int>{200, 404, 200}));
    EXPECT_NE(answers.find("\r\n\r\n{\"v\": 1}HTTP/1.1 404"), std::string::npos) << answers;
    EXPECT_NE(answers.find(get_error_page(404, "no such endpoint: /quillet/nothing") + "HTTP/1.1 200"),
              std::string::npos)
        << answers;
    EXPECT_EQ(answers.find("Content-Range"), std::string::npos);
    EXPECT_NE(answers.find("Connection: close\r\n\r\n8"), std::string::npos) << answers;
    EXPECT_TRUE(client.closed_within(kPatience));

    // HTTP/1.0 closes unless asked to keep the connection.
    Raw old(port);
    ASSERT_TRUE(old.send("GET /quillet/version HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(statuses(old.read_answers(1)), std::vector<int>{200});
    EXPECT_TRUE(old.closed_within(kPatience));
}

namespace {

// Header lines sent every 100 ms on each of the given connections until the object ends.
class Trickle {
public:
    explicit Trickle(std::vector<std::unique_ptr<Raw>>& clients)
        : thread_([this, &clients] {
              for (int n = 0; go_; ++n) {
                  for (auto& t : clients) t->send("X-Slow-" + std::to_string(n) + ": 1\r\n");
                  std::this_thread::sleep_for(100ms);
              }
          }) {}
    ~Trickle() {
        go_ = false;
        thread_.join();
    }

private:
    std::atomic<bool> go_{true};
    std::thread thread_;
};

}  // namespace

TEST_F(HttpServerTest, IdleAndTricklingClientsNeitherStarveOthersNorHoldUpTheStop) {
    // The clients' limits (request time, keep-alive, write time) are minutes here: a server whose
    // workers they held would answer nobody else and would not stop until they ran out.
    start();
    // 200 connections that send nothing, 20 kept alive after one request, and 8 that trickle a
    // header line every 100 ms: more than there are workers.
    std::vector<std::unique_ptr<Raw>> idle, kept, trickling;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Raw>(port));
    for (int i = 0; i < 20; ++i) {
        kept.push_back(std::make_unique<Raw>(port));
        kept.back()->send(kVersion);
        ASSERT_EQ(statuses(kept.back()->read_answers(1)), std::vector<int>{200});
    }
    for (int i = 0; i < 8; ++i) {
        trickling.push_back(std::make_unique<Raw>(port));
        trickling.back()->send("GET /quillet/version HTTP/1.1\r\n");
    }
    Trickle trickle(trickling);
    for (int i = 0; i < 5; ++i) {
        Raw fresh(port);
        ASSERT_TRUE(fresh.send(kVersion));
        EXPECT_EQ(statuses(fresh.read_answers(1)), std::vector<int>{200});
    }

    // A client that never reads a large answer holds one worker in its write, and more clients
    // trickle: the stop still ends at once.
    Raw stuck(port);
    stuck.send("GET /quillet/big HTTP/1.1\r\nHost: x\r\n\r\n");
    Raw slow(port);
    slow.send("GET /quillet/version HTTP/1.1\r\n");
    // The answer has begun: its writer fills the socket buffers and then waits for room.
    ASSERT_NE(stuck.read_until([](const std::string& s) { return !s.empty(); }), "");
    const double t0 = now_s();
    server.stop();
    // One second of grace for the stuck write; waiting for any client would take minutes.
    EXPECT_LT(now_s() - t0, kPatience);
    EXPECT_TRUE(kept.front()->closed_within(kPatience));
}

TEST_F(HttpServerTest, TricklingAndSilentClientsRunOutOfTime) {
    start([](ServerConfig& c) { c.limits.request_timeout = 1.5; });
    std::vector<std::unique_ptr<Raw>> idle, trickling;
    for (int i = 0; i < 8; ++i) idle.push_back(std::make_unique<Raw>(port));
    for (int i = 0; i < 8; ++i) {
        trickling.push_back(std::make_unique<Raw>(port));
        trickling.back()->send("GET /quillet/version HTTP/1.1\r\n");
    }
    Trickle trickle(trickling);
    // The tricklers run out of time: 408 and closed, while they still send.
    for (auto& t : trickling) {
        EXPECT_EQ(statuses(t->read_answers(1)), std::vector<int>{408});
        EXPECT_TRUE(t->closed_within(kPatience));
    }
    // Connections that never sent a byte are closed silently after the same time.
    for (auto& i : idle) {
        EXPECT_TRUE(i->closed_within(kPatience));
        EXPECT_EQ(i->read_until([](const std::string&) { return true; }, 0), "");
    }
    EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpServerTest, TooManyConnectionsCloseTheLongestIdleFirst) {
    start([](ServerConfig& c) { c.limits.max_connections = 4; });
    std::vector<std::unique_ptr<Raw>> kept;
    for (int i = 0; i < 4; ++i) {
        kept.push_back(std::make_unique<Raw>(port));
        kept.back()->send(kVersion);
        ASSERT_EQ(statuses(kept.back()->read_answers(1)), std::vector<int>{200});
    }
    Raw fresh(port);
    ASSERT_TRUE(fresh.send(kVersion));
    EXPECT_EQ(statuses(fresh.read_answers(1)), std::vector<int>{200});
    EXPECT_TRUE(kept[0]->closed_within(kPatience));
    EXPECT_FALSE(kept[3]->closed_within(0.2));
}

TEST_F(HttpServerTest, TooManySilentConnectionsCloseTheOldestSilentOne) {
    start([](ServerConfig& c) { c.limits.max_connections = 4; });
    // Connections that never send a byte, and one with half a head: none has a whole request.
    std::vector<std::unique_ptr<Raw>> silent;
    for (int i = 0; i < 3; ++i) silent.push_back(std::make_unique<Raw>(port));
    silent.push_back(std::make_unique<Raw>(port));
    ASSERT_TRUE(silent.back()->send("GET /quillet/version HTTP/1.1\r\n"));
    Raw fresh(port);
    ASSERT_TRUE(fresh.send(kVersion));
    EXPECT_EQ(statuses(fresh.read_answers(1)), std::vector<int>{200});
    EXPECT_TRUE(silent[0]->closed_within(kPatience));
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(silent[i]->closed_within(0.1)) << i;
}

TEST_F(HttpServerTest, TlsHandshakesThatNeverCompleteDoNotBlockTheServer) {
    // The request time (handshake included) is minutes here: a server that waited on the silent
    // handshakes would not answer within the client's time.
    start(with_test_certificate);
    std::vector<std::unique_ptr<Raw>> silent;
    for (int i = 0; i < 50; ++i) silent.push_back(std::make_unique<Raw>(port));
    silent.back()->send(std::string("\x16\x03\x01\x00\x10", 5));  // half a ClientHello
    const std::string out = command_output(
        "printf 'GET /quillet/version HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n' | "
        "timeout " + std::to_string(static_cast<int>(kPatience)) +
        " openssl s_client -quiet -connect 127.0.0.1:" + std::to_string(port) + " 2>/dev/null");
    EXPECT_EQ(out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << out;
}

TEST_F(HttpServerTest, TlsHandshakesThatNeverCompleteRunOutOfTime) {
    start([](ServerConfig& c) {
        with_test_certificate(c);
        c.limits.request_timeout = 1;
    });
    std::vector<std::unique_ptr<Raw>> silent;
    for (int i = 0; i < 50; ++i) silent.push_back(std::make_unique<Raw>(port));
    silent.back()->send(std::string("\x16\x03\x01\x00\x10", 5));  // half a ClientHello
    EXPECT_TRUE(silent.back()->closed_within(kPatience));
    EXPECT_TRUE(silent.front()->closed_within(kPatience));
}

TEST_F(HttpServerTest, AFailedRestartKeepsTheRunningServerAndALaterOneTriesAgain) {
    TempDir pki;
    const auto cert = pki / "cert.txt", key = pki / "pkey.txt";
    std::filesystem::copy_file(test_pki("server-chain.pem"), cert);
    std::filesystem::copy_file(test_pki("server-key.pem"), key);
    start([&](ServerConfig& c) {
        c.ssl_certificate = cert.string();
        c.ssl_private_key = key.string();
    });
    server.subscribe();
    ServerSupervisor supervisor(bus, server);
    supervisor.subscribe();
    bus.publish("start");  // the server is already up; the supervisor starts following the bus
    const std::string before = served_fingerprint(port);
    ASSERT_NE(before, "");
    Raw kept(port);  // the old server's connections are closed by a successful restart only

    // A renewed certificate whose key is not the one beside it: the restart fails.
    TempDir other;
    ASSERT_EQ(std::system(("QUILLET_PKI_BITS=2048 " + std::string(QUILLET_SOURCE_DIR) +
                           "/scripts/make-pki.sh " + other.str() + " localhost >/dev/null")
                              .c_str()),
              0);
    std::filesystem::copy_file(other / "server-chain.pem", cert, std::filesystem::copy_options::overwrite_existing);
    bus.publish("graceful");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(served_fingerprint(port), before);
    EXPECT_FALSE(kept.closed_within(0.1));
    EXPECT_NE(read_file(logs / "error.log").find("Graceful restart of the HTTP server failed"),
              std::string::npos);

    // With the key in place, the next graceful signal takes the new certificate.
    std::filesystem::copy_file(other / "server-key.pem", key, std::filesystem::copy_options::overwrite_existing);
    bus.publish("graceful");
    const std::string after = served_fingerprint(port);
    EXPECT_NE(after, "");
    EXPECT_NE(after, before);
    EXPECT_EQ(server.bound_port(), port);
    EXPECT_TRUE(kept.closed_within(kPatience));
    bus.exit();
}

namespace {

// An engine without the hook layer, on a free port, with the handler answering "<path>".
struct Engine {
    Engine(HttpLimits limits, std::function<void(HttpExchange&)> on_request, HttpHooks hooks = {})
        : server(Listener("127.0.0.1", 0), nullptr, std::move(limits),
                 [on_request](HttpExchange& ex) {
                     if (on_request) on_request(ex);
                     if (ex.response_body.empty()) ex.response_body = ex.head.path;
                 },
                 std::move(hooks)) {
        server.start();
    }
    int port() const { return server.port(); }
    HttpServer server;
};

// Opens the gate when a test ends, before the engine declared ahead of it waits for its workers.
struct OpenOnExit {
    std::shared_ptr<Gate> gate;
    ~OpenOnExit() { gate->open(); }
};

std::string get_of(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

}  // namespace

TEST_F(HttpServerTest, ASlowLaneWithAllItsWorkersBlockedDoesNotDelayTheQuickLane) {
    auto gate = std::make_shared<Gate>();
    HttpLimits limits;
    limits.lane_workers = {2, 1};  // quick, slow
    Engine engine(
        limits, [gate](HttpExchange& ex) { if (ex.head.path == "/slow") gate->wait(); },
        {.admit = {}, .lane = [](const HttpExchange& ex) { return ex.head.path == "/slow" ? 1 : 0; }});
    OpenOnExit opener{gate};
    // The slow lane's only worker is held, and more slow requests wait behind it.
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<Raw>(engine.port()));
        ASSERT_TRUE(slow.back()->send(get_of("/slow")));
    }
    ASSERT_TRUE(gate->wait_arrivals(1));
    for (int i = 0; i < 4; ++i) {
        Raw quick(engine.port());
        ASSERT_TRUE(quick.send(get_of("/status")));
        const auto answer = quick.read_answers(1);
        EXPECT_EQ(statuses(answer), std::vector<int>{200}) << i;
        EXPECT_EQ(body_of(answer), "/status");
    }
    gate->open();
    for (auto& s : slow) EXPECT_EQ(statuses(s->read_answers(1)), std::vector<int>{200});
}

TEST_F(HttpServerTest, RequestsOfClientsThatResetAreDroppedAndHalfClosedOnesAnswered) {
    auto gate = std::make_shared<Gate>();
    std::atomic<int> counted{0};
    HttpLimits limits;
    limits.worker_threads = 1;
    Engine engine(limits, [gate, &counted](HttpExchange& ex) {
        if (ex.head.path == "/hold") gate->wait();
        if (ex.head.path == "/count") ++counted;
    });
    OpenOnExit opener{gate};
    Raw hold(engine.port());
    ASSERT_TRUE(hold.send(get_of("/hold")));
    ASSERT_TRUE(gate->wait_arrivals(1));
    const auto waiting = [&](std::size_t n) {
        const double end = now_s() + kPatience;
        while (engine.server.waiting_requests() < n && now_s() < end)
            std::this_thread::sleep_for(1ms);
        return engine.server.waiting_requests() == n;
    };

    // A whole request waits for the worker; then its client resets the connection.
    auto gone = std::make_unique<Raw>(engine.port());
    ASSERT_TRUE(gone->send(get_of("/count")));
    ASSERT_TRUE(waiting(1));
    linger reset{1, 0};
    ::setsockopt(gone->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    gone.reset();
    // Another whole request, whose client then ends only its sending side.
    Raw half(engine.port());
    ASSERT_TRUE(half.send(get_of("/count")));
    ::shutdown(half.fd(), SHUT_WR);
    ASSERT_TRUE(waiting(2));

    gate->open();
    EXPECT_EQ(statuses(hold.read_answers(1)), std::vector<int>{200});
    EXPECT_EQ(body_of(half.read_answers(1)), "/count");
    // One worker takes the requests in order: the reset one came first and was dropped.
    EXPECT_EQ(counted.load(), 1);
}

TEST_F(HttpServerTest, TheAdmissionHookDecidesOnEachConnectionBeforeItIsRead) {
    std::atomic<bool> admitting{false};
    std::atomic<int> asked{0};
    Engine engine({}, nullptr, {.admit = [&](net::SocketHandle fd) {
                                    ++asked;
                                    return fd != net::NO_SOCKET && admitting.load();
                                },
                                .lane = {}});
    Raw refused(engine.port());
    ASSERT_TRUE(refused.send(get_of("/version")));
    EXPECT_TRUE(refused.closed_within(kPatience));
    EXPECT_EQ(refused.read_until([](const std::string&) { return true; }, 0), "");
    admitting = true;
    Raw admitted(engine.port());
    ASSERT_TRUE(admitted.send(get_of("/version")));
    EXPECT_EQ(statuses(admitted.read_answers(1)), std::vector<int>{200});
    EXPECT_EQ(asked.load(), 2);
}

TEST_F(HttpServerTest, AStopFromARequestWaitsForHandlersThatWatchTheFlagAndNotForOthers) {
    auto gate = std::make_shared<Gate>();
    OpenOnExit opener{gate};
    std::atomic<bool> watcher_started{false}, watcher_saw_stop{false};
    const auto add = [this](const std::string& name, std::function<void(WebRequest&)> body) {
        app->endpoints.push_back(Endpoint{name, {"GET"}, false,
                                          [body](WebRequest& q, WebResponse&) { body(q); }, {}});
    };
    add("stop", [this](WebRequest&) { server.stop(); });
    add("watch", [&](WebRequest& q) {
        watcher_started = true;
        while (!q.stopping->load()) std::this_thread::sleep_for(1ms);
        watcher_saw_stop = true;
    });
    add("block", [gate](WebRequest&) { gate->wait(); });
    start();
    const auto stop_from_a_request = [this] {
        Raw stopper(port);
        stopper.send("GET /quillet/stop HTTP/1.1\r\nHost: x\r\n\r\n");
        stopper.read_answers(1);
    };

    // A handler that gives up when the server stops: the wait ends with it.
    Raw watching(port);
    ASSERT_TRUE(watching.send("GET /quillet/watch HTTP/1.1\r\nHost: x\r\n\r\n"));
    const double end = now_s() + kPatience;
    while (!watcher_started && now_s() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(watcher_started.load());
    stop_from_a_request();
    EXPECT_TRUE(server.join_all(kPatience));
    EXPECT_TRUE(watcher_saw_stop.load());

    // A handler that ignores the stop: the bounded wait gives up, an unbounded one ends with it.
    start();
    Raw blocked(port);
    ASSERT_TRUE(blocked.send("GET /quillet/block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate->wait_arrivals(1));
    stop_from_a_request();
    EXPECT_FALSE(server.join_all(0.2));
    gate->open();
    EXPECT_TRUE(server.join_all());
}

TEST_F(HttpServerTest, LanesOfTheReactorAnswerInOrderAndNeverWaitForAClientThatDoesNotRead) {
    // Without a worker, the lane is answered by the reactor or never. Writing the large answer
    // blocks nobody: with minutes to write it, the other client is still answered at once.
    for (const double write_timeout : {kLongLimit, 1.0}) {
        SCOPED_TRACE(write_timeout);
        HttpLimits limits;
        limits.lane_workers = {0, 1};
        limits.reactor_lanes = {0};
        limits.write_timeout = write_timeout;
        Engine engine(limits, [](HttpExchange& ex) {
            if (ex.head.path == "/big") ex.response_body = std::string(64 << 20, 'x');
        });
        Raw pipelined(engine.port());
        ASSERT_TRUE(pipelined.send(get_of("/a") + get_of("/b") + get_of("/c")));
        const auto answers = pipelined.read_answers(3);
        EXPECT_EQ(statuses(answers), (std::vector<int>{200, 200, 200}));
        EXPECT_NE(answers.find("/a"), std::string::npos);
        EXPECT_LT(answers.find("/a"), answers.find("/b"));
        EXPECT_LT(answers.find("/b"), answers.find("/c"));

        // An answer far larger than the socket takes, to a client that reads none of it.
        Raw stuck(engine.port());
        ASSERT_TRUE(stuck.send(get_of("/big")));
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(pipelined.send(get_of("/d")));
            EXPECT_EQ(statuses(pipelined.read_answers(4 + i)).size(), 4 + i) << i;
        }
        if (write_timeout > kPatience) continue;
        // Past its write time the stuck connection is closed; the other one stays.
        const double end = now_s() + kPatience;
        while (engine.server.open_connections() > 1 && now_s() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(engine.server.open_connections(), 1u);
        ASSERT_TRUE(pipelined.send(get_of("/e")));
        EXPECT_EQ(statuses(pipelined.read_answers(7)).size(), 7u);
    }
}

namespace {

// One TLS connection that asks for "/a" and reads until the server closes, resuming `session`
// when there is one. Returns the answer, whether the session was resumed and whether the server
// ended with a close_notify; `session` becomes the connection's session.
struct TlsVisit {
    std::string answer;
    bool resumed = false;
    bool close_notify = false;
};
TlsVisit visit_over_tls(int port, SSL_CTX* ctx, SSL_SESSION*& session) {
    TlsVisit out;
    const int fd = connect_blocking(port);
    if (fd < 0) return out;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (session) SSL_set_session(ssl.get(), session);
    const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (SSL_connect(ssl.get()) == 1 &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) ==
            static_cast<int>(request.size())) {
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0) out.answer.append(buf, n);
        out.close_notify = SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN;
        out.resumed = SSL_session_reused(ssl.get()) == 1;
        if (session) SSL_SESSION_free(session);
        session = SSL_get1_session(ssl.get());
        SSL_shutdown(ssl.get());  // a client that leaves without one gives its session up
    }
    ::close(fd);
    return out;
}

}  // namespace

TEST_F(HttpServerTest, TlsSessionsResumeWithAndWithoutHandshakeWorkers) {
    for (const std::size_t handshake_workers : {0, 1}) {
        HttpLimits limits;
        limits.lane_workers = {0};
        limits.reactor_lanes = {0};
        limits.handshake_workers = handshake_workers;
        HttpServer server(
            Listener("127.0.0.1", 0),
            std::make_shared<TlsContext>(test_pki("server-chain.pem"), test_pki("server-key.pem")),
            limits, [](HttpExchange& ex) { ex.response_body = ex.head.path; });
        server.start();
        for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
            SCOPED_TRACE(std::to_string(handshake_workers) + " handshake workers, TLS " +
                         std::to_string(version));
            std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                                  SSL_CTX_free);
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
            SSL_CTX_set_min_proto_version(ctx.get(), version);
            SSL_CTX_set_max_proto_version(ctx.get(), version);
            SSL_SESSION* session = nullptr;
            for (int i = 0; i < 3; ++i) {
                const TlsVisit v = visit_over_tls(server.port(), ctx.get(), session);
                EXPECT_EQ(v.answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << i << v.answer;
                EXPECT_EQ(body_of(v.answer), "/a") << i;
                EXPECT_TRUE(v.close_notify) << i;
                EXPECT_EQ(v.resumed, i > 0) << i;
            }
            if (session) SSL_SESSION_free(session);
        }
        server.stop();
    }
}

namespace {

// Sends each of `records` as a TLS record of its own, all in one TCP segment (the socket corked
// while they are written), over a connection whose handshake is done; then reads, without sending
// anything more, until `count` answers arrived or the server closes or kPatience passes. With
// `first`, that request goes alone before them, and they go once the server has answered it
// "100 Continue".
std::string tls_records_in_one_segment(int port, const std::vector<std::string>& records,
                                       std::size_t count, const std::string& first = "") {
    TlsClient tls(port);
    SSL* ssl = tls.ssl.get();
    std::string out;
    char buf[4096];
    int n = 0;
    if (tls.connected && !first.empty()) {
        SSL_write(ssl, first.data(), static_cast<int>(first.size()));
        while (out.find("100 Continue\r\n\r\n") == std::string::npos &&
               (n = SSL_read(ssl, buf, sizeof buf)) > 0)
            out.append(buf, n);
    }
    if (tls.connected && n >= 0) {
        int on = 1, off = 0;
        ::setsockopt(tls.fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        for (const auto& r : records) SSL_write(ssl, r.data(), static_cast<int>(r.size()));
        ::setsockopt(tls.fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
        while (Raw::answers_in(out) < count && (n = SSL_read(ssl, buf, sizeof buf)) > 0)
            out.append(buf, n);
    }
    return out;
}

}  // namespace

TEST_F(HttpServerTest, TlsRecordsThatArriveTogetherAreAllAnswered) {
    // Whatever the server reads ahead of the request it is answering must not wait for more
    // input: here nothing more comes. Answered by a worker and on the server's own thread.
    const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n{\"a\": 1}";
    const std::string get = "GET /g HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> records;
        std::vector<int> statuses;
    };
    const Case cases[] = {
        {"two requests, one record each", {get, get}, {200, 200}},
        {"a body that ends where the next request's record begins", {post, get, get},
         {200, 200, 200}},
        {"a request in pieces", {"GET /g HT", "TP/1.1\r\nHost: x\r\n\r\n", get}, {200, 200}},
    };
    // The server reads the body and stops there: the records behind it are its to read as well.
    const std::string head =
        "POST /p HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 8\r\n\r\n";
    for (const bool on_reactor : {false, true}) {
        SCOPED_TRACE(on_reactor ? "answered on the server's thread" : "answered by a worker");
        HttpLimits limits;
        limits.lane_workers = {on_reactor ? 0u : 1u};
        if (on_reactor) limits.reactor_lanes = {0};
        HttpServer server(
            Listener("127.0.0.1", 0),
            std::make_shared<TlsContext>(test_pki("server-chain.pem"), test_pki("server-key.pem")),
            limits, [](HttpExchange& ex) {
                // An answer larger than the socket takes at once: written in several goes.
                ex.response_body = ex.head.path == "/big" ? std::string(16 << 20, 'x') : ex.head.path;
            });
        server.start();
        for (const auto& c : cases) {
            const auto answers =
                tls_records_in_one_segment(server.port(), c.records, c.statuses.size());
            EXPECT_EQ(statuses(answers), c.statuses) << c.name << "\n" << answers;
        }
        const auto answers =
            tls_records_in_one_segment(server.port(), {"{\"a\": 1}", get, get}, 4, head);
        EXPECT_EQ(statuses(answers), (std::vector<int>{100, 200, 200, 200})) << answers;
        // ... also when its answer could only be written as the client took it.
        const auto after_big = tls_records_in_one_segment(
            server.port(), {"{\"a\": 1}", get}, 3,
            "POST /big HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 8\r\n\r\n");
        EXPECT_EQ(statuses(after_big), (std::vector<int>{100, 200, 200}))
            << after_big.substr(0, 300) << " ... " << after_big.size();
        server.stop();
    }
}

TEST_F(HttpServerTest, ALaneStartsItsWorkersAsRequestsComeUpToItsNumber) {
    auto gate = std::make_shared<Gate>();
    HttpLimits limits;
    limits.lane_workers = {3};
    Engine engine(limits, [gate](HttpExchange&) { gate->wait(); });
    OpenOnExit opener{gate};
    EXPECT_EQ(engine.server.waiting_requests(), 0u);
    // Three requests at once have three workers; a fourth waits for one of them.
    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Raw>(engine.port()));
        ASSERT_TRUE(clients.back()->send(get_of("/slow")));
    }
    ASSERT_TRUE(gate->wait_arrivals(3));
    EXPECT_TRUE(
        quillet::testing::eventually([&] { return engine.server.waiting_requests() == 1; }));
    gate->open();
    for (auto& c : clients) EXPECT_EQ(statuses(c->read_answers(1)), std::vector<int>{200});
}
