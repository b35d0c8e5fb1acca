#include "engine/http_server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "util/async.hpp"

namespace quillet {

namespace {

thread_local const HttpServer* tl_owner = nullptr;  // the server whose thread this is

double mono() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int poll_ms(double seconds) {
    if (!(seconds > 0)) return 0;  // NaN too
    return static_cast<int>(std::min(std::ceil(seconds * 1000), 60000.0));
}

std::string openssl_errors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "unknown error" : out;
}

// Header values written to the wire never carry line breaks.
std::string one_line(const std::string& value) {
    std::string out = value;
    out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }),
              out.end());
    return out;
}

// True when the TLS error just raised is the end of the client's input without close_notify.
bool unexpected_eof() {
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
    return ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
#else
    return false;
#endif
}

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kChunkedBuffer = 65536;
constexpr double kLingerSeconds = 2.0;
constexpr std::size_t kLingerBytes = 4 << 20;
constexpr double kStopGrace = 1.0;

// True when a ClientHello offers to resume a session: a TLS 1.3 pre-shared key or a TLS 1.2
// session ticket. Such a handshake needs no operation of the server's private key.
bool offers_resumption(SSL* ssl) {
    const unsigned char* data = nullptr;
    std::size_t len = 0;
    if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &len) == 1) return true;
    return SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_session_ticket, &data, &len) == 1 && len > 0;
}

}  // namespace

// ---- TLS context ----

TlsContext::TlsContext(const std::string& certificate_file, const std::string& private_key_file) {
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_) throw std::runtime_error("Cannot create a TLS context: " + openssl_errors());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_options(
        ctx_, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
#ifdef SSL_OP_IGNORE_UNEXPECTED_EOF
    // A client that ends its sending side without close_notify after a whole request still gets
    // its answer: the end of input reads as a clean close instead of a fatal error that would
    // also forbid writing. Requests are framed by their length, so a cut one is never taken.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
#endif
    // Idle connections give their buffers back; writes may be partial on non-blocking sockets.
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                               SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One read takes whatever has arrived, several records at once, instead of one read for each
    // record's header and another for its body. Bytes read ahead are invisible to poll: the
    // server asks SSL_has_pending() wherever it would otherwise wait for the socket.
    SSL_CTX_set_read_ahead(ctx_, 1);
    if (SSL_CTX_use_certificate_chain_file(ctx_, certificate_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, private_key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx_) != 1) {
        const std::string why = openssl_errors();
        SSL_CTX_free(ctx_);
        throw std::runtime_error(fmt::format("Cannot load the TLS certificate {} and key {}: {}",
                                             certificate_file, private_key_file, why));
    }
}

TlsContext::~TlsContext() {
    SSL_CTX_free(ctx_);
}

// ---- listening socket ----

Listener::Listener(const std::string& host, int port) : host_(host) {
    // Room for a burst of as many connections as may be open at once: when the queue of
    // connections not yet accepted overflows, the kernel drops new ones and their clients (the
    // page's own among them) retry only a second or more later.
    socket_ = net::listen_tcp(host, port, 1024, port_);
}

// ---- connections ----

struct HttpServer::Conn {
    enum class Phase {
        Fresh,     // accepted; nothing of a request has arrived yet
        Idle,      // between requests of a kept-alive connection
        Request,   // a request is arriving
        Draining,  // refused: its answer is sent, what the client still sends is read and dropped
        Writing,   // the reactor writes an answer that did not fit the socket at once
    };

    Conn(std::atomic<std::size_t>& open, std::atomic<std::size_t>& body_bytes,
         std::size_t body_budget)
        : open(open), body_bytes(body_bytes), body_budget(body_budget) {
        ++open;
    }
    ~Conn() {
        if (ssl) {
            // A close_notify lets the client keep its session for a later connection; the
            // socket does not block, so this never waits for the client.
            if (handshake_done && SSL_is_init_finished(ssl) &&
                !(SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN))
                SSL_shutdown(ssl);
            ERR_clear_error();
            SSL_free(ssl);
        }
        release_body();
        --open;
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Counts `total` bytes of the request body being received against the budget shared by all
    // connections; false (and nothing more counted) when that would pass the budget.
    bool charge_body(std::size_t total) {
        if (total <= charged) return true;
        const std::size_t more = total - charged;
        std::size_t held = body_bytes.load();
        do {
            if (held > body_budget || more > body_budget - held) return false;
        } while (!body_bytes.compare_exchange_weak(held, held + more));
        charged = total;
        return true;
    }
    // Gives the body's bytes back to the budget once nothing holds the body any more.
    void release_body() {
        body_bytes -= charged;
        charged = 0;
    }

    std::atomic<std::size_t>& open;
    std::atomic<std::size_t>& body_bytes;
    const std::size_t body_budget;
    std::size_t charged = 0;  // bytes of this connection's request body counted in body_bytes
    net::Socket socket;
    net::SocketHandle fd = net::NO_SOCKET;  // socket.get(), the key of the connection
    SSL* ssl = nullptr;
    std::string remote_addr;
    Phase phase = Phase::Fresh;
    bool handshake_done = false;
    bool want_write = false;   // TLS waits for the socket to be writable
    bool peer_closed = false;  // the client will send nothing more
    // The last fill stopped because the request being received needed no more, not because the
    // connection had nothing more: TLS may hold whole records that were not read yet.
    bool read_capped = false;
    std::string in;  // received and not yet used
    std::optional<RequestHead> head;
    std::optional<ChunkedDecoder> chunked;
    double deadline = 0;
    std::size_t served = 0;
    std::size_t drained = 0;
    // The answer the reactor writes (Phase::Writing), what becomes of the connection then and
    // when the answer began.
    std::string out;
    std::size_t out_done = 0;
    AfterAnswer after = AfterAnswer::Close;
    double answered_at = 0;
    // TLS handshakes: the ClientHello asks for a full handshake, which a handshake worker is to
    // carry out; set while one does.
    bool handshake_workers = false;  // its server has handshake workers
    bool handshake_for_worker = false;
    bool in_handshake_worker = false;
};

HttpServer::HttpServer(Listener listener, std::shared_ptr<TlsContext> tls, HttpLimits limits,
                       HttpHandler handler, HttpHooks hooks)
    : listener_(std::move(listener)),
      port_(listener_.port()),
      tls_(std::move(tls)),
      limits_(std::move(limits)),
      handler_(std::move(handler)),
      hooks_(std::move(hooks)) {
    net::init();
    if (limits_.lane_workers.empty()) limits_.lane_workers.push_back(limits_.worker_threads);
    for (std::size_t i = 0; i < limits_.lane_workers.size(); ++i) {
        const bool here = std::find(limits_.reactor_lanes.begin(), limits_.reactor_lanes.end(),
                                    i) != limits_.reactor_lanes.end();
        on_reactor_.push_back(here);
        lanes_.push_back(std::make_unique<Lane>());
        lanes_.back()->workers = here ? 0 : std::max<std::size_t>(1, limits_.lane_workers[i]);
    }
    handshake_lane_ = lanes_.size();
    if (tls_ && limits_.handshake_workers > 0) {
        lanes_.push_back(std::make_unique<Lane>());
        lanes_.back()->workers = limits_.handshake_workers;
        SSL_CTX_set_client_hello_cb(tls_->get(), &HttpServer::on_client_hello, nullptr);
    }
}

// Decides where a handshake goes once its ClientHello has arrived: one that resumes a session
// (cheap) goes on where it is; a full one is suspended on the reactor and carried on by a
// handshake worker.
int HttpServer::on_client_hello(SSL* ssl, int*, void*) {
    auto* c = static_cast<Conn*>(SSL_get_app_data(ssl));
    if (!c || !c->handshake_workers || c->in_handshake_worker || offers_resumption(ssl))
        return SSL_CLIENT_HELLO_SUCCESS;
    c->handshake_for_worker = true;
    return SSL_CLIENT_HELLO_RETRY;
}

HttpServer::~HttpServer() {
    stop();
    join();
    conns_.clear();
}

bool HttpServer::on_own_thread() const {
    return tl_owner == this;
}

void HttpServer::start() {
    running_ = true;
    reactor_ = std::thread([this] { reactor_loop(); });
}

void HttpServer::push_job(std::size_t index, Job job) {
    std::lock_guard g(m_);
    Lane& lane = *lanes_[index];
    lane.jobs.push_back(std::move(job));
    if (lane.jobs.size() > lane.idle && lane.started < lane.workers && !stopping_) {
        try {
            workers_.emplace_back([this, &lane] { worker_loop(lane); });
            ++lane.started;
            ++running_workers_;
        } catch (const std::system_error& e) {
            log::error("Cannot start a worker of the web server: {}", CTX_ENGINE, e.what());
        }
    }
    lane.cv.notify_one();
}

std::size_t HttpServer::waiting_requests() const {
    std::lock_guard g(m_);
    std::size_t n = 0;
    for (const auto& lane : lanes_) n += lane->jobs.size();
    return n;
}

void HttpServer::wake() {
    waker_.signal();
}

void HttpServer::stop() {
    if (!stopping_.exchange(true)) {
        stop_deadline_ = mono() + kStopGrace;
        running_ = false;
        wake();
        std::lock_guard g(m_);
        for (auto& lane : lanes_) lane->cv.notify_all();
    }
    if (!on_own_thread()) join();
}

void HttpServer::join() {
    std::lock_guard g(join_m_);
    const auto self = std::this_thread::get_id();
    // The reactor first: it alone starts workers.
    if (reactor_.joinable() && reactor_.get_id() != self) reactor_.join();
    for (auto& w : workers_)
        if (w.joinable() && w.get_id() != self) w.join();
}

bool HttpServer::join_for(double seconds) {
    {
        std::unique_lock lk(m_);
        if (!workers_done_.wait_for(lk, std::chrono::duration<double>(seconds),
                                    [this] { return running_workers_ == 0; }))
            return false;
    }
    join();
    return true;
}

Listener HttpServer::release_listener() {
    return std::move(listener_);
}

void HttpServer::adopt_listener(Listener listener) {
    listener_ = std::move(listener);
    port_ = listener_.port();
}

// ---- reactor ----

void HttpServer::reactor_loop() {
    tl_owner = this;
    set_current_thread_name("HTTPServer");
    std::vector<net::PollEntry> fds;
    std::vector<net::SocketHandle> order;
    while (!stopping_) {
        take_returned();
        if (!ready_.empty()) {
            std::vector<net::SocketHandle> ready;
            ready.swap(ready_);
            for (const net::SocketHandle fd : ready) {
                auto it = conns_.find(fd);
                if (it != conns_.end()) on_ready(*it->second, net::POLL_READ);
            }
        }
        double now = mono();
        expire(now);

        fds.clear();
        order.clear();
        fds.push_back({waker_.read_side(), net::POLL_READ, 0});
        const bool accepting = now >= accept_paused_until_;
        fds.push_back({accepting ? listener_.handle() : net::NO_SOCKET, net::POLL_READ, 0});
        double next = accepting ? INFINITY : accept_paused_until_;
        for (const auto& [fd, c] : conns_) {
            fds.push_back({fd, c->want_write ? net::POLL_WRITE : net::POLL_READ, 0});
            order.push_back(fd);
            next = std::min(next, c->deadline);
        }
        const int timeout = !ready_.empty() ? 0 : std::isinf(next) ? -1 : poll_ms(next - now);
        const int n = net::poll(fds, timeout);
        if (n < 0) {
            if (n != -1)
                log::error("Web server poll failed: {}", CTX_ENGINE, net::last_error_text());
            continue;
        }
        if (fds[0].revents) waker_.drain();
        if (stopping_) break;
        if (fds[1].revents & net::POLL_READ) accept_all();
        for (std::size_t i = 0; i < order.size(); ++i) {
            const short ev = fds[i + 2].revents;
            if (!ev) continue;
            auto it = conns_.find(order[i]);
            if (it != conns_.end()) on_ready(*it->second, ev);
        }
    }
    conns_.clear();
}

void HttpServer::accept_all() {
    while (!stopping_) {
        net::Socket socket;
        std::string remote_addr;
        const net::AcceptResult result =
            net::accept_connection(listener_.handle(), socket, remote_addr);
        if (result == net::AcceptResult::Retry) continue;
        if (result == net::AcceptResult::Exhausted) {
            // Out of descriptors or memory: try again shortly instead of spinning.
            log::warn("Web server cannot accept a connection: {}", CTX_ENGINE,
                      net::last_error_text());
            accept_paused_until_ = mono() + 0.1;
        }
        if (result != net::AcceptResult::Accepted) return;
        if (hooks_.admit && !hooks_.admit(socket.get())) continue;  // closed at once
        if (open_.load() >= limits_.max_connections) {
            // Make room by closing the connection that has idled longest. Connections that
            // workers are handing back are among the candidates: their clients may already have
            // their answers. Without an idle one, the oldest connection that has not sent a whole
            // request goes (its deadline comes first), so that clients that connect and stay
            // silent cannot lock everyone else out. The new one is refused only when every
            // connection has a request with a worker.
            take_returned();
            net::SocketHandle victim = net::NO_SOCKET, silent = net::NO_SOCKET;
            double oldest = INFINITY, oldest_silent = INFINITY;
            for (const auto& [cfd, c] : conns_) {
                const bool idle =
                    c->phase == Conn::Phase::Idle || c->phase == Conn::Phase::Draining;
                if (idle && c->deadline < oldest) {
                    oldest = c->deadline;
                    victim = cfd;
                }
                if (!idle && c->deadline < oldest_silent) {
                    oldest_silent = c->deadline;
                    silent = cfd;
                }
            }
            bool answering = false;
            {
                std::lock_guard g(m_);
                for (const auto& [afd, answered_at] : answering_) {
                    const double deadline = answered_at + limits_.keep_alive_timeout;
                    if (!evict_on_return_.count(afd) && deadline < oldest) {
                        oldest = deadline;
                        victim = afd;
                        answering = true;
                    }
                }
                if (answering) evict_on_return_.insert(victim);
            }
            if (victim == net::NO_SOCKET) victim = silent;
            if (victim == net::NO_SOCKET) continue;  // the new connection is closed
            if (!answering) close_conn(victim);
        }
        auto c = std::make_unique<Conn>(open_, body_bytes_, limits_.max_buffered_body_bytes);
        c->fd = socket.get();
        c->socket = std::move(socket);
        c->remote_addr = std::move(remote_addr);
        c->deadline = mono() + limits_.request_timeout;
        if (tls_) {
            c->ssl = SSL_new(tls_->get());
            if (!c->ssl || SSL_set_fd(c->ssl, static_cast<int>(c->fd)) != 1) {
                log::error("Cannot set up TLS for a connection: {}", CTX_ENGINE, openssl_errors());
                continue;
            }
            SSL_set_accept_state(c->ssl);
            SSL_set_app_data(c->ssl, c.get());
            c->handshake_workers = handshake_lane_ < lanes_.size();
        }
        const net::SocketHandle key = c->fd;
        Conn& fresh = *conns_.emplace(key, std::move(c)).first->second;
        // A client usually sends its first bytes (the ClientHello) right behind the connection:
        // read them now rather than after another round of poll. Nothing there: the read just
        // waits for poll, as it would have.
        on_ready(fresh, net::POLL_READ);
    }
}

void HttpServer::on_ready(Conn& c, short revents) {
    const net::SocketHandle fd = c.fd;
    if (c.phase == Conn::Phase::Draining) {
        char buf[kReadChunk];
        std::ptrdiff_t n;
        while ((n = net::receive(fd, buf, sizeof buf)) > 0)
            c.drained += static_cast<std::size_t>(n);
        if (n == 0 || n == net::IO_FAILED || c.drained > kLingerBytes ||
            (revents & (net::POLL_ERROR | net::POLL_HANGUP)))
            close_conn(fd);
        return;
    }
    if (c.phase == Conn::Phase::Writing) {
        if (!flush(c)) return;
        auto it = conns_.find(fd);
        if (it == conns_.end() || it->second.get() != &c || c.phase == Conn::Phase::Draining)
            return;
        // A pipelined request may already be here in full.
        if (c.in.empty() && !(c.ssl && SSL_has_pending(c.ssl))) return;
    }
    // TLS may hold decrypted bytes that poll cannot see: go on while it does.
    for (int round = 0; round < 64; ++round) {
        if (!fill(c)) return close_conn(fd);
        if (c.handshake_for_worker) return hand_off_handshake(c);
        const std::size_t served = c.served;
        try {
            advance(c);
        } catch (const HttpParseError& e) {
            return refuse(c, e.status, e.what());
        }
        auto it = conns_.find(fd);
        if (it == conns_.end() || it->second.get() != &c) return;  // handed to a worker, closed
        if (c.phase == Conn::Phase::Writing || c.phase == Conn::Phase::Draining) return;
        const bool answered = c.served != served;
        if (c.peer_closed && !answered) return close_conn(fd);  // ended mid-request
        // Decrypted bytes not taken yet, or whole records left behind by a fill that stopped at
        // the request's end. Bytes of a record still incomplete wait for poll: the rest of it
        // makes the socket readable.
        const bool tls_pending =
            c.ssl && c.handshake_done &&
            (SSL_pending(c.ssl) > 0 || (c.read_capped && SSL_has_pending(c.ssl)));
        // Answered here: a pipelined request may follow in what has arrived.
        if (!tls_pending && (!answered || (c.in.empty() && !c.peer_closed))) return;
    }
    // Others get their turn; this one goes on at the next round of the reactor.
    ready_.push_back(fd);
}

// Reads what the socket has, up to what the request being received may still need. False when
// the connection failed.
bool HttpServer::fill(Conn& c) {
    if (c.ssl && !c.handshake_done) {
        ERR_clear_error();
        const int r = SSL_do_handshake(c.ssl);
        if (r != 1) {
            const int e = SSL_get_error(c.ssl, r);
            c.want_write = e == SSL_ERROR_WANT_WRITE;
            if (e == SSL_ERROR_WANT_CLIENT_HELLO_CB) return c.handshake_for_worker;
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
        c.handshake_done = true;
    }
    c.want_write = false;
    c.read_capped = false;
    char buf[kReadChunk];
    while (!c.peer_closed) {
        std::size_t cap;
        if (!c.head)
            cap = limits_.max_head_bytes + 1;
        else if (c.chunked)
            cap = kChunkedBuffer;
        else
            cap = *c.head->content_length;
        if (c.in.size() >= cap) {
            c.read_capped = true;
            break;
        }
        const std::size_t room = std::min(sizeof buf, cap - c.in.size());
        std::ptrdiff_t n;
        if (c.ssl) {
            ERR_clear_error();
            const int r = SSL_read(c.ssl, buf, static_cast<int>(room));
            if (r <= 0) {
                const int e = SSL_get_error(c.ssl, r);
                if (e == SSL_ERROR_WANT_READ) break;
                if (e == SSL_ERROR_WANT_WRITE) {
                    c.want_write = true;
                    break;
                }
                // A clean close_notify or a connection dropped without one: no more input.
                if (e == SSL_ERROR_ZERO_RETURN ||
                    (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) || unexpected_eof()) {
                    c.peer_closed = true;
                    break;
                }
                return false;
            }
            n = r;
        } else {
            n = net::receive(c.fd, buf, room);
            if (n == 0) {
                c.peer_closed = true;
                break;
            }
            if (n == net::IO_WOULD_BLOCK) break;
            if (n < 0) return false;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        if (c.phase == Conn::Phase::Idle) c.deadline = mono() + limits_.request_timeout;
        c.phase = Conn::Phase::Request;
    }
    return true;
}

// Parses what has arrived; hands a complete request to the workers.
void HttpServer::advance(Conn& c) {
    if (!c.head) {
        if (c.in.empty()) return;
        const auto end = find_head_end(c.in);
        if (!end) {
            check_partial_head(c.in, limits_);
            return;
        }
        c.head = parse_request_head(std::string_view(c.in).substr(0, *end), limits_);
        c.in.erase(0, *end);
        if (c.head->chunked) c.chunked.emplace(limits_.max_body_bytes);
        const bool body_expected = c.head->chunked || c.head->content_length.value_or(0) > 0;
        if (!c.head->content_length && !c.head->chunked) c.head->content_length = 0;
        // The whole declared body is counted before a byte of it is read, and the buffer is sized
        // for it at once instead of growing by doubling.
        const std::size_t declared = c.head->content_length.value_or(0);
        if (!c.charge_body(declared))
            throw HttpParseError(503, "Too many request bodies being received");
        if (declared > c.in.size()) c.in.reserve(declared);
        if (c.head->expect_continue && body_expected && c.in.empty()) {
            // The client waits for this before it sends the body. Nothing else is being written
            // now, so the few bytes fit the empty send buffer.
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            bool want_read = false;
            const std::ptrdiff_t n = write_some(c, kContinue.data(), kContinue.size(), want_read);
            if (n != static_cast<std::ptrdiff_t>(kContinue.size())) c.peer_closed = true;
        }
    }
    std::string body;
    if (c.chunked) {
        c.in.erase(0, c.chunked->feed(c.in));
        if (!c.charge_body(c.chunked->body().size()))
            throw HttpParseError(503, "Too many request bodies being received");
        if (!c.chunked->done()) return;
        body = std::move(c.chunked->body());
    } else {
        const std::size_t need = *c.head->content_length;
        if (c.in.size() < need) return;
        if (c.in.size() == need) {
            // The usual case: the buffer holds the body alone and becomes it, without a copy;
            // the connection goes on with an empty buffer.
            body = std::move(c.in);
            std::string().swap(c.in);
        } else {
            body.assign(c.in, 0, need);  // a pipelined request follows
            c.in.erase(0, need);
        }
    }
    HttpExchange ex;
    ex.head = std::move(*c.head);
    ex.body = std::move(body);
    ex.remote_addr = c.remote_addr;
    c.head.reset();
    c.chunked.reset();
    dispatch(c, std::move(ex), false);
}

void HttpServer::dispatch(Conn& c, HttpExchange ex, bool close) {
    std::size_t lane = 0;
    if (hooks_.lane) {
        try {
            const int chosen = hooks_.lane(ex);
            if (chosen > 0 && static_cast<std::size_t>(chosen) < on_reactor_.size())
                lane = static_cast<std::size_t>(chosen);
        } catch (...) {
            log::exception("Error in the request lane classifier", CTX_ENGINE);
        }
    }
    if (on_reactor_[lane]) return answer_here(c, std::move(ex), close);
    auto it = conns_.find(c.fd);
    Job job{std::move(it->second), std::move(ex), close};
    conns_.erase(it);
    push_job(lane, std::move(job));
}

void HttpServer::hand_off_handshake(Conn& c) {
    auto it = conns_.find(c.fd);
    Job job{std::move(it->second), {}, false, true};
    conns_.erase(it);
    push_job(handshake_lane_, std::move(job));
}

// On a handshake worker: the step of the handshake that the ClientHello asked for, then the
// connection goes back to the reactor (or is closed when the handshake failed).
void HttpServer::handshake_step(Conn& c) {
    c.handshake_for_worker = false;
    c.in_handshake_worker = true;
    ERR_clear_error();
    const int r = SSL_do_handshake(c.ssl);
    c.in_handshake_worker = false;
    if (r == 1) {
        c.handshake_done = true;
        c.want_write = false;
        return;
    }
    const int e = SSL_get_error(c.ssl, r);
    c.want_write = e == SSL_ERROR_WANT_WRITE;
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) c.peer_closed = true;
    ERR_clear_error();
}

void HttpServer::answer_here(Conn& c, HttpExchange ex, bool close) {
    ex.stopping = &stopping_;
    run_handler(ex);
    const AfterAnswer after = settle(c, ex, close);
    c.out = serialize(ex, after != AfterAnswer::KeepAlive);
    c.out_done = 0;
    c.after = after;
    c.answered_at = mono();
    c.phase = Conn::Phase::Writing;
    c.deadline = c.answered_at + limits_.write_timeout;
    flush(c);
}

std::ptrdiff_t HttpServer::write_some(Conn& c, const char* data, std::size_t size,
                                      bool& want_read) {
    want_read = false;
    if (!c.ssl) {
        const std::ptrdiff_t n = net::send(c.fd, data, size);
        return n == net::IO_FAILED ? -1 : std::max<std::ptrdiff_t>(n, 0);
    }
    ERR_clear_error();
    const int r = SSL_write(c.ssl, data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (r > 0) return r;
    const int e = SSL_get_error(c.ssl, r);
    want_read = e == SSL_ERROR_WANT_READ;
    return want_read || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

bool HttpServer::flush(Conn& c) {
    const net::SocketHandle fd = c.fd;
    while (c.out_done < c.out.size()) {
        bool want_read = false;
        const std::ptrdiff_t n =
            write_some(c, c.out.data() + c.out_done, c.out.size() - c.out_done, want_read);
        if (n < 0) return close_conn(fd), false;
        if (n == 0) {  // the socket is full: poll says when it takes more
            c.want_write = !want_read;
            return false;
        }
        c.out_done += static_cast<std::size_t>(n);
    }
    std::string().swap(c.out);
    c.out_done = 0;
    c.want_write = false;
    if (c.after == AfterAnswer::Close) return close_conn(fd), false;
    after_answer(c, c.after, c.answered_at);
    return true;
}

void HttpServer::refuse(Conn& c, int status, const std::string& why) {
    c.release_body();  // what was read of it is dropped
    HttpExchange ex;
    if (c.head) ex.head = std::move(*c.head);
    ex.refused = status;
    ex.refusal = why;
    ex.remote_addr = c.remote_addr;
    c.head.reset();
    c.chunked.reset();
    dispatch(c, std::move(ex), true);
}

void HttpServer::close_conn(net::SocketHandle fd) {
    conns_.erase(fd);
}

void HttpServer::take_returned() {
    std::vector<std::unique_ptr<Conn>> back;
    {
        std::lock_guard g(m_);
        back.swap(returned_);
    }
    for (auto& c : back) {
        const net::SocketHandle fd = c->fd;
        Conn& ref = *c;
        conns_.emplace(fd, std::move(c));
        // A pipelined request may already be here in full.
        if (ref.phase != Conn::Phase::Draining &&
            (!ref.in.empty() || (ref.ssl && SSL_has_pending(ref.ssl))))
            on_ready(ref, net::POLL_READ);
    }
}

void HttpServer::expire(double now) {
    std::vector<net::SocketHandle> late;
    for (const auto& [fd, c] : conns_)
        if (c->deadline <= now) late.push_back(fd);
    for (net::SocketHandle fd : late) {
        const auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        Conn& c = *it->second;
        if (c.phase == Conn::Phase::Request && !stopping_)
            refuse(c, 408, "Request not received in time");
        else
            close_conn(fd);
    }
}

// ---- workers ----

void HttpServer::give_back(std::unique_ptr<Conn> c) {
    std::unique_lock g(m_);
    answering_.erase(c->fd);
    // Closed on the way out, or to make room for a new connection while it was away.
    if (evict_on_return_.erase(c->fd) > 0 || stopping_) {
        g.unlock();
        c.reset();
        return;
    }
    returned_.push_back(std::move(c));
    wake();
}

void HttpServer::forget_answering(net::SocketHandle fd) {
    std::lock_guard g(m_);
    answering_.erase(fd);
    evict_on_return_.erase(fd);
}

std::string HttpServer::serialize(const HttpExchange& ex, bool close) const {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", ex.status, status_reason(ex.status));
    // The server decides whether the connection stays open; a handler may only ask for the
    // "keep-alive" header to be spelled out on a connection that stays open anyway.
    bool keep_alive_asked = false;
    for (const auto& [name, value] : ex.response_headers) {
        if (ascii_iequals(name, "Connection")) {
            keep_alive_asked = keep_alive_asked || ascii_iequals(value, "keep-alive");
            continue;
        }
        if (ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Transfer-Encoding"))
            continue;
        out += one_line(name) + ": " + one_line(value) + "\r\n";
    }
    const bool no_content = ex.status < 200 || ex.status == 204 || ex.status == 304;
    if (!no_content) out += fmt::format("Content-Length: {}\r\n", ex.response_body.size());
    if (close)
        out += "Connection: close\r\n";
    else if (keep_alive_asked || ex.head.version == "HTTP/1.0")
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    if (!no_content && ex.head.method != "HEAD") out += ex.response_body;
    return out;
}

bool HttpServer::write_all(Conn& c, const std::string& data) {
    const double deadline = mono() + limits_.write_timeout;
    std::size_t off = 0;
    while (off < data.size()) {
        const double now = mono();
        if (now > deadline || (stopping_ && now > stop_deadline_)) return false;
        bool want_read = false;
        const std::ptrdiff_t n = write_some(c, data.data() + off, data.size() - off, want_read);
        if (n < 0) return false;
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        std::vector<net::PollEntry> wait{{c.fd, want_read ? net::POLL_READ : net::POLL_WRITE, 0}};
        net::poll(wait, std::min(poll_ms(deadline - now), 100));
    }
    return true;
}

// True when poll reports the connection reset, failed or hung up in both directions: nobody will
// read an answer. A client that only ended its sending side (a half-close) is not dead: it may
// still read, and poll reports that as readable, not as a hang-up.
bool HttpServer::known_dead(const Conn& c) const {
    std::vector<net::PollEntry> probe{{c.fd, net::POLL_READ, 0}};
    return net::poll(probe, 0) > 0 && (probe[0].revents & (net::POLL_ERROR | net::POLL_HANGUP));
}

void HttpServer::run_handler(HttpExchange& ex) {
    try {
        handler_(ex);
    } catch (...) {
        log::exception("Unhandled error in the web server", CTX_ENGINE);
        ex.status = 500;
        ex.response_headers.clear();
        ex.response_body.clear();
    }
}

HttpServer::AfterAnswer HttpServer::settle(Conn& c, HttpExchange& ex, bool close_asked) {
    std::string().swap(ex.body);
    c.release_body();
    if (ex.refused == 503 && ex.status == 503 && !ex.response_headers.count("Retry-After"))
        ex.response_headers.emplace("Retry-After", "1");
    ++c.served;
    // A client that stopped sending may still have pipelined requests waiting here.
    const bool close = close_asked || !ex.head.keep_alive || (c.peer_closed && c.in.empty()) ||
                       stopping_ || c.served >= limits_.keep_alive_max_count;
    if (!close) return AfterAnswer::KeepAlive;
    // Refused before its body was read: closed gently, reading what the client still sends for
    // a moment, so that it sees the answer rather than a reset.
    if (ex.refused && !c.peer_closed && !stopping_) return AfterAnswer::Drain;
    return AfterAnswer::Close;
}

void HttpServer::after_answer(Conn& c, AfterAnswer after, double answered_at) {
    if (after == AfterAnswer::Drain) {
        if (c.ssl) SSL_shutdown(c.ssl);
        net::shutdown_send(c.fd);
        c.phase = Conn::Phase::Draining;
        c.deadline = mono() + kLingerSeconds;
        std::string().swap(c.in);
        return;
    }
    c.phase = c.in.empty() ? Conn::Phase::Idle : Conn::Phase::Request;
    c.deadline =
        answered_at + (c.in.empty() ? limits_.keep_alive_timeout : limits_.request_timeout);
    if (c.in.capacity() > 4 * kReadChunk) c.in.shrink_to_fit();
}

void HttpServer::worker_loop(Lane& lane) {
    tl_owner = this;
    set_current_thread_name("HTTPServer");
    while (true) {
        Job job;
        {
            std::unique_lock lk(m_);
            ++lane.idle;
            lane.cv.wait(lk, [&] { return stopping_ || !lane.jobs.empty(); });
            --lane.idle;
            if (lane.jobs.empty()) {
                if (--running_workers_ == 0) workers_done_.notify_all();
                return;
            }
            job = std::move(lane.jobs.front());
            lane.jobs.pop_front();
        }
        if (stopping_) continue;  // requests not yet started are dropped with their connection
        if (job.handshake) {
            handshake_step(*job.conn);
            if (!job.conn->peer_closed) give_back(std::move(job.conn));
            continue;
        }
        // The client went away while the request waited: its work would be for nobody.
        if (known_dead(*job.conn)) continue;
        HttpExchange& ex = job.exchange;
        ex.stopping = &stopping_;
        run_handler(ex);
        Conn& c = *job.conn;
        const AfterAnswer after = settle(c, ex, job.close);
        // The idle time counts from before the answer goes out, so that connections answered
        // one after another keep that order for the longest-idle choice, whatever the scheduler
        // does to this thread once the client has its answer.
        const double answered_at = mono();
        if (after == AfterAnswer::KeepAlive && c.in.empty()) {  // idle once answered
            std::lock_guard g(m_);
            answering_[c.fd] = answered_at;
        }
        if (!write_all(c, serialize(ex, after != AfterAnswer::KeepAlive))) {
            forget_answering(c.fd);
            continue;
        }
        if (after == AfterAnswer::Close) continue;
        after_answer(c, after, answered_at);
        give_back(std::move(job.conn));
    }
}

}  // namespace quillet
