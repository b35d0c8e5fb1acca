// The connection engine of the local server: HTTP/1.1 over TLS (OpenSSL) or plain TCP.
//
// One reactor thread accepts connections, completes TLS handshakes and reads requests without
// blocking, so that idle or slow clients never hold a worker: a request reaches a worker only once
// its head and body have arrived whole. Requests of the lanes that the reactor answers itself
// (HttpLimits::reactor_lanes) are handled and written there, without blocking, and full TLS
// handshakes may be carried out by threads of their own (HttpLimits::handshake_workers). Every
// request has an overall deadline for its head and body, heads and bodies are bounded (HttpLimits),
// idle keep-alive connections are closed after a while and the oldest idle ones first when too many
// are open (then the oldest one that has not sent a whole request, so that silent clients cannot
// lock others out). Workers run the handler and write the answer with a deadline. Pipelined
// requests are answered in order. Requests may be sorted into lanes, each with its own queue and
// workers, so that requests that may take long never hold the workers of quick ones. A request
// whose connection is known dead when a worker takes it is dropped without running the handler. A
// connection that is closed after a completed TLS handshake is closed with a close_notify, so that
// the client may resume its session later.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/http_parser.hpp"
#include "engine/net.hpp"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace quillet {

// One request and its answer, as handed to the handler.
struct HttpExchange {
    RequestHead head;  // method empty when the request could not be read at all
    std::string body;
    std::string remote_addr;
    // Set when the server refused the request itself (400, 408, 413, 414, 431, 501, 505): the
    // handler only shapes the answer.
    int refused = 0;
    std::string refusal;

    // The server's stop flag: true once it stops. A handler that may block for long watches it
    // (or hands it to cancellable work) and gives up when it is set.
    const std::atomic<bool>* stopping = nullptr;

    int status = 200;
    WebHeaders response_headers;  // Content-Length and Connection are the engine's own
    std::string response_body;
};

using HttpHandler = std::function<void(HttpExchange&)>;

// Decides on a connection just accepted, before its TLS handshake: false closes it at once. Runs
// on the reactor thread, for every connection: it must be quick.
using AdmitHook = std::function<bool(net::SocketHandle fd)>;
// The lane of a request whose head and body have arrived, refused ones included: an index into
// HttpLimits::lane_workers (any other value means lane 0). Runs on the reactor thread.
using LaneClassifier = std::function<int(const HttpExchange&)>;

// Optional hooks of a server.
struct HttpHooks {
    AdmitHook admit;
    LaneClassifier lane;
};

// A loaded certificate chain and private key.
class TlsContext {
public:
    // Raises std::runtime_error naming both files when they cannot be used together.
    TlsContext(const std::string& certificate_file, const std::string& private_key_file);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    SSL_CTX* get() const { return ctx_; }

private:
    SSL_CTX* ctx_ = nullptr;
};

// A listening socket.
class Listener {
public:
    Listener() = default;
    // Binds and listens; raises std::runtime_error ("Port 9404 not free on 127.0.0.1" when the
    // port is taken). Port 0 picks a free port.
    Listener(const std::string& host, int port);
    Listener(Listener&& other) noexcept = default;
    Listener& operator=(Listener&& other) noexcept = default;
    net::SocketHandle handle() const { return socket_.get(); }
    int port() const { return port_; }
    const std::string& host() const { return host_; }

private:
    net::Socket socket_;
    int port_ = 0;
    std::string host_;
};

class HttpServer {
public:
    HttpServer(Listener listener, std::shared_ptr<TlsContext> tls, HttpLimits limits,
               HttpHandler handler, HttpHooks hooks = {});
    ~HttpServer();  // stops and joins
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void start();
    // Stops accepting, closes every connection that waits for a request, drops the requests that
    // no worker has started, and lets answers being written finish within a second. Then waits
    // for the threads unless called from one of them (then join() must be called later from
    // another thread): the reactor ends at once, and a worker as soon as its handler returns and
    // its answer is written or its second is over. Handlers are not interrupted: one that may
    // block for long must watch HttpExchange::stopping, which is set before stop() waits.
    void stop();
    void join();
    // After stop(): joins the threads once every worker has left its handler, waiting at most
    // `seconds`; false (and nothing joined) when a handler still runs then.
    bool join_for(double seconds);
    // The listening socket, for a successor that serves on the same port (after stop()).
    Listener release_listener();
    // Serves on `listener` instead of the one given at construction (before start()).
    void adopt_listener(Listener listener);
    int port() const { return port_; }
    bool running() const { return running_.load(); }
    // True on one of this server's threads.
    bool on_own_thread() const;

    // Connections open right now (tests and benchmarks).
    std::size_t open_connections() const { return open_.load(); }
    // Bytes of request bodies held right now, against HttpLimits::max_buffered_body_bytes.
    std::size_t buffered_body_bytes() const { return body_bytes_.load(); }
    // Requests waiting for a worker, in all lanes (tests).
    std::size_t waiting_requests() const;

private:
    struct Conn;
    struct Job {
        std::unique_ptr<Conn> conn;
        HttpExchange exchange;
        bool close = false;
        bool handshake = false;  // a TLS handshake to carry on, not a request
    };
    // What becomes of a connection once its answer is written.
    enum class AfterAnswer {
        Close,      // closed
        Drain,      // refused: closed gently, what the client still sends is read and dropped
        KeepAlive,  // waits for the next request (or has one already)
    };
    // Its workers are started as requests come, up to `workers`, and then stay.
    struct Lane {
        std::deque<Job> jobs;
        std::condition_variable cv;
        std::size_t workers = 1;
        std::size_t started = 0;  // workers started so far
        std::size_t idle = 0;     // workers waiting for a job
    };

    void reactor_loop();
    void accept_all();
    void on_ready(Conn& c, short revents);  // revents: net::POLL_* bits
    bool fill(Conn& c);
    void advance(Conn& c);
    void dispatch(Conn& c, HttpExchange ex, bool close);
    // Runs the handler on the reactor and writes the answer without blocking.
    void answer_here(Conn& c, HttpExchange ex, bool close);
    // One write of up to `size` bytes that never blocks: how many were written, 0 when the socket
    // must be waited for first (readable when `want_read` is set, else writable), -1 when the
    // connection failed.
    static std::ptrdiff_t write_some(Conn& c, const char* data, std::size_t size, bool& want_read);
    // Writes what remains of the connection's answer without blocking; true when the connection
    // goes on (it may then be closed or draining: look it up again).
    bool flush(Conn& c);
    // Runs the handler, catching what it raises.
    void run_handler(HttpExchange& ex);
    // After the handler: the body is given back, the answer's headers completed and the fate of
    // the connection decided.
    AfterAnswer settle(Conn& c, HttpExchange& ex, bool close_asked);
    // Puts a connection whose answer is written into the state that `after` names.
    void after_answer(Conn& c, AfterAnswer after, double answered_at);
    void hand_off_handshake(Conn& c);
    // Queues a job in a lane, starting a worker when none is free and the lane has room for one.
    void push_job(std::size_t lane, Job job);
    void handshake_step(Conn& c);
    static int on_client_hello(SSL* ssl, int* alert, void* arg);
    void refuse(Conn& c, int status, const std::string& why);
    void close_conn(net::SocketHandle fd);
    void take_returned();
    void expire(double now);
    void worker_loop(Lane& lane);
    bool known_dead(const Conn& c) const;
    bool write_all(Conn& c, const std::string& data);
    void give_back(std::unique_ptr<Conn> c);
    void forget_answering(net::SocketHandle fd);
    std::string serialize(const HttpExchange& ex, bool close) const;
    void wake();

    Listener listener_;
    int port_;
    std::shared_ptr<TlsContext> tls_;
    HttpLimits limits_;
    HttpHandler handler_;
    HttpHooks hooks_;
    net::Waker waker_;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<double> stop_deadline_{0};
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> body_bytes_{0};

    // Owned by the reactor thread.
    std::unordered_map<net::SocketHandle, std::unique_ptr<Conn>> conns_;
    // Connections with whole requests left in their buffers after their turn of the reactor.
    std::vector<net::SocketHandle> ready_;
    double accept_paused_until_ = 0;

    mutable std::mutex m_;  // guards the lanes' jobs, returned_, answering_ and evict_on_return_
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::vector<bool> on_reactor_;  // by lane: answered by the reactor itself
    std::size_t handshake_lane_;    // index of the lane of TLS handshakes, or lanes_.size()
    std::vector<std::unique_ptr<Conn>> returned_;
    // Connections that stay open once a worker has written their answer, with the time the
    // answer began. The client may have its answer before the worker hands the connection back,
    // so these are idle connections too when room has to be made.
    std::unordered_map<net::SocketHandle, double> answering_;
    // Of those, the ones closed instead of handed back, to make room for new connections.
    std::unordered_set<net::SocketHandle> evict_on_return_;

    std::thread reactor_;
    std::vector<std::thread> workers_;
    std::mutex join_m_;
    std::size_t running_workers_ = 0;  // guarded by m_
    std::condition_variable workers_done_;
};

}  // namespace quillet
