#include "engine/web_server.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "const/client_const.hpp"
#include "engine/http_server.hpp"
#include "log/calendar.hpp"
#include "log/log.hpp"

namespace quillet {

// ---- request / response helpers ----

std::string WebRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

bool WebRequest::has_param(const std::string& name) const { return params.count(name) > 0; }

std::string WebRequest::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
}

void WebResponse::set_header(const std::string& name, const std::string& value) {
    headers.erase(name);
    headers.emplace(name, value);
}

void WebResponse::remove_header(const std::string& name) { headers.erase(name); }

std::string WebResponse::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

void WebResponse::set_json(const nlohmann::json& value) {
    status = 200;
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default strict handler would
    // throw and turn the answer into a 500.
    body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    set_header("Content-Type", "application/json");
}

void WebApp::add_start_hook(int priority, RequestHook hook) {
    start_hooks.emplace_back(priority, std::move(hook));
    // The stable sort keeps hooks of equal priority in the order they were added: after adding 50,
    // 30, 50, the 30 runs first, then the two 50s as added.
    std::stable_sort(start_hooks.begin(), start_hooks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

void WebApp::add_before_handler_hook(int priority, RequestHook hook) {
    before_handler_hooks.emplace_back(priority, std::move(hook));
    std::stable_sort(before_handler_hooks.begin(), before_handler_hooks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

// For mount "/quillet" and name "version" this accepts "/quillet/version" and "/quillet/version/",
// but not "/quillet/version/x". Among equal names the first wins. The result points into
// endpoints, so it is valid only while that vector is unchanged.
const Endpoint* WebApp::find(const std::string& path) const {
    for (const auto& ep : endpoints) {
        const std::string full = mount + "/" + ep.name;
        if (path == full || path == full + "/") return &ep;
    }
    return nullptr;
}

// ---- the server ----

namespace {

constexpr int METHOD_FILTER_PRIORITY = 50;
constexpr int JSON_IN_PRIORITY = 30;

// The character after the prefix has to be a slash: with mount "/quillet", "/quillet/version"
// belongs to it and "/quilletx" does not. The size test comes first so that path[mount.size()] is
// in range.
bool under_mount(const std::string& path, const std::string& mount) {
    return path == mount || (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 &&
                             path[mount.size()] == '/');
}

// Refuses a request to a JSON endpoint whose body is missing, malformed or not declared as JSON.
// The content type matters: a cross-site page can only send it after a preflight.
void read_json_body(WebRequest& req, WebResponse&, const Endpoint* ep) {
    if (!ep || !ep->json_in) return;
    if (!is_json_content_type(req.header("Content-Type")))
        throw WebRefusal(415, "Content-Type: should be application/json");
    try {
        req.json = parse_json_body(req.body, HttpLimits{});
    } catch (const HttpParseError& e) {
        throw WebRefusal(e.status, std::string("body: ") + e.what());
    }
}

void filter_methods(WebRequest& req, WebResponse& res, const Endpoint* ep) {
    if (!ep || req.method == "OPTIONS") return;
    if (std::find(ep->methods.begin(), ep->methods.end(), req.method) != ep->methods.end()) return;
    std::string allow;
    for (const auto& m : ep->methods) allow += m + ", ";
    res.set_header("Allow", allow + "OPTIONS");
    throw WebRefusal(405, "method " + req.method + " is not allowed; allowed: " + allow + "OPTIONS");
}

std::string access_time() {
    auto now = std::time(nullptr);
    std::tm tm{};
    local_calendar(now, tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S", &tm);
    return buf;
}

// What every request goes through, from the parsed request to the answer: routing, hooks, the
// error page, response hooks and the access-log line. The routing tables are snapshots: they do
// not change while a server runs.
struct Dispatcher {
    std::vector<std::shared_ptr<WebApp>> apps;
    std::vector<ResponseHook> response_hooks;
    ErrorPage error_page;

    void operator()(HttpExchange& ex) const {
        WebRequest req;
        req.method = ex.head.method;
        req.path = std::move(ex.head.path);
        req.target = ex.head.target;
        req.version = ex.head.version;
        req.remote_addr = ex.remote_addr;
        req.stopping = ex.stopping;
        req.headers = std::move(ex.head.headers);
        parse_query(ex.head.query, req.params);
        req.body = std::move(ex.body);
        const auto type = req.header("Content-Type");
        if (!req.body.empty() &&
            ascii_istarts_with(type, "application/x-www-form-urlencoded"))
            parse_query(req.body, req.params);

        WebResponse res;
        if (ex.refused) {
            res.status = ex.refused;
        } else {
            route(req, res);
        }
        if (res.status >= 400 && error_page) {
            res.body = error_page(res.status, ex.refused ? ex.refusal : res.reason);
            res.set_header("Content-Type", "application/json");
        }
        for (const auto& hook : response_hooks) {
            try {
                hook(req, res);
            } catch (...) {
                log::exception("Error in a response hook", CTX_ENGINE);
            }
        }
        if (log::enabled(log::INFO))  // the access log's level: the line is made only when kept
            log::access(fmt::format(
                "{} - - [{}] \"{}\" {} {} \"{}\" \"{}\"{}", req.remote_addr, access_time(),
                req.method.empty() ? "-" : req.method + " " + req.target + " " + req.version,
                res.status, res.body.empty() ? "-" : std::to_string(res.body.size()),
                req.header("Referer"), req.header("User-Agent"),
                res.access_note.empty() ? "" : " " + res.access_note));
        ex.status = res.status;
        ex.response_headers = std::move(res.headers);
        ex.response_body = std::move(res.body);
    }

    void route(WebRequest& req, WebResponse& res) const {
        const WebApp* app = nullptr;
        for (const auto& a : apps)
            if (under_mount(req.path, a->mount)) app = a.get();
        try {
            if (!app) throw WebRefusal(404, "no such path: " + req.path);
            const Endpoint* ep = app->find(req.path);
            for (const auto& [prio, hook] : app->start_hooks) {
                hook(req, res, ep);
                if (res.handler_dropped) break;
            }
            if (!res.handler_dropped) {
                if (!ep) throw WebRefusal(404, "no such endpoint: " + req.path);
                for (const auto& [prio, hook] : app->before_handler_hooks) hook(req, res, ep);
                ep->handler(req, res);
            }
        } catch (const WebRedirect& r) {
            res.status = r.status;
            res.set_header("Location", r.location);
            res.body.clear();
        } catch (const WebRefusal& e) {
            res.status = e.status;
            res.reason = e.what();
        } catch (const WebError& e) {
            res.status = e.status;
            if (e.status >= 500) log::error("{}", CTX_ENGINE, e.what());
        } catch (...) {
            res.status = 500;
            log::exception("Unhandled error while serving {} {}", CTX_ENGINE, req.method, req.path);
        }
    }
};

}  // namespace

struct WebServer::Impl {
    std::unique_ptr<HttpServer> http;
    bool tls = false;
};

WebServer::WebServer(EngineBus& bus) : bus_(bus) {}

WebServer::~WebServer() {
    // The bus callbacks capture this, so they go first; otherwise a bus event could start a server
    // again during destruction. bus_ has to outlive this object.
    for (auto id : subscriptions_) bus_.unsubscribe(id);
    try {
        stop();
    } catch (...) {
    }
    join_all();
}

void WebServer::configure(const ServerConfig& config) {
    std::lock_guard g(m_);
    config_ = config;
}

void WebServer::mount(std::shared_ptr<WebApp> app) {
    // The hooks are written into the app itself, so mounting the same app twice would run both of
    // them twice per request.
    app->add_start_hook(METHOD_FILTER_PRIORITY, filter_methods);
    app->add_before_handler_hook(JSON_IN_PRIORITY, read_json_body);
    std::lock_guard g(m_);
    apps_.push_back(std::move(app));
}

void WebServer::add_response_hook(ResponseHook hook) {
    std::lock_guard g(m_);
    response_hooks_.push_back(std::move(hook));
}

void WebServer::set_error_page(ErrorPage page) {
    std::lock_guard g(m_);
    error_page_ = std::move(page);
}

void WebServer::subscribe() {
    subscriptions_.push_back(bus_.subscribe("start", [this] { start(); }, START_PRIORITY));
    subscriptions_.push_back(bus_.subscribe("stop", [this] { stop(); }));
}

bool WebServer::running() const {
    std::lock_guard g(m_);
    return impl_ && impl_->http->running();
}

bool WebServer::has_instance() const {
    std::lock_guard g(m_);
    return impl_ != nullptr;
}

int WebServer::bound_port() const {
    std::lock_guard g(m_);
    return impl_ ? impl_->http->port() : 0;
}

// Builds a server from the settings; `listener` is bound here when none is given.
std::shared_ptr<WebServer::Impl> WebServer::build(const ServerConfig& cfg, std::optional<Listener> listener) {
    const bool tls = cfg.ssl_certificate && cfg.ssl_private_key;
    std::shared_ptr<TlsContext> context;
    // Comes before the bind, so unusable certificate files fail without a port having been taken.
    if (tls) context = std::make_shared<TlsContext>(*cfg.ssl_certificate, *cfg.ssl_private_key);
    if (!listener) listener.emplace(cfg.host, cfg.port);
    auto impl = std::make_shared<Impl>();
    impl->tls = tls;
    // The Dispatcher copies the app pointers, not the apps, so a mounted WebApp must not change
    // while it is served. Reading these members requires m_, which start() and restart() hold
    // around build().
    impl->http = std::make_unique<HttpServer>(std::move(*listener), std::move(context), cfg.limits,
                                              Dispatcher{apps_, response_hooks_, error_page_},
                                              HttpHooks{cfg.admit, cfg.lane});
    return impl;
}

void WebServer::start() {
    std::lock_guard g(m_);
    if (impl_) return;
    auto impl = build(config_, std::nullopt);
    impl->http->start();
    // Published only after the server has started, so a failed bind or start leaves impl_ empty
    // and a later call can try again.
    impl_ = std::move(impl);
    bus_.log(fmt::format("Serving {} on {}:{}", impl_->tls ? "HTTPS" : "HTTP", config_.host,
                         impl_->http->port()));
}

// Stops `impl`'s server. From one of its own request threads it cannot wait for that thread: the
// server is kept for join_all(), which waits for the rest of its threads.
void WebServer::shut(const std::shared_ptr<Impl>& impl) {
    // Must be called without m_ held, because the branch below locks it and a std::mutex cannot be
    // locked twice by one thread.
    impl->http->stop();
    if (impl->http->on_own_thread()) {
        std::lock_guard g(m_);
        stopped_.push_back(impl);
    }
}

bool WebServer::join_all(std::optional<double> seconds) {
    std::vector<std::shared_ptr<Impl>> stopped;
    {
        std::lock_guard g(m_);
        stopped.swap(stopped_);
    }
    const auto start = std::chrono::steady_clock::now();
    bool all = true;
    for (auto& impl : stopped) {
        bool joined = false;
        if (!impl->http->on_own_thread()) {
            if (seconds) {
                const double spent =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // All servers share one time budget: with 5 seconds and a first join that took 3,
                // the second gets 2. Once the budget is spent, the wait is 0.
                joined = impl->http->join_for(std::max(0.0, *seconds - spent));
            } else {
                impl->http->join();
                joined = true;
            }
        }
        if (!joined) {
            // Kept: its last owner must be a thread that can join it, later.
            all = false;
            std::lock_guard g(m_);
            stopped_.push_back(std::move(impl));
        }
    }
    return all;
}

void WebServer::stop() {
    std::shared_ptr<Impl> impl;
    {
        std::lock_guard g(m_);
        // Moving the pointer out under the lock makes a second or concurrent stop() find null and
        // return.
        impl = std::move(impl_);
    }
    if (!impl) return;
    shut(impl);
    bus_.log(fmt::format("HTTP Server on {}:{} shut down", config_.host, impl->http->port()));
}

void WebServer::restart() {
    // A mutex of its own keeps two restarts from interleaving, while m_ stays free for shut(),
    // which may lock it.
    std::lock_guard restarting(restart_m_);
    std::shared_ptr<Impl> old;
    ServerConfig cfg;
    {
        std::lock_guard g(m_);
        old = impl_;
        cfg = config_;
    }
    if (!old) return;
    // Everything that can fail happens before the running server is touched.
    const bool same_socket = cfg.port == 0 || cfg.port == old->http->port();
    // A port of 0, or the port already bound, keeps the present socket. When running on 9404, a
    // new port 9500 is bound here while the old server still serves.
    std::optional<Listener> listener;
    if (!same_socket) listener.emplace(cfg.host, cfg.port);
    std::shared_ptr<Impl> next;
    {
        std::lock_guard g(m_);
        // The empty Listener stands in for the socket the old server still holds; given none,
        // build() would try to bind the port a second time.
        next = build(cfg, same_socket ? std::optional<Listener>(Listener()) : std::move(listener));
    }
    shut(old);
    bus_.log(fmt::format("HTTP Server on {}:{} shut down", cfg.host, old->http->port()));
    // The hand-over has to follow shut(old) and precede the start of next, which has no socket to
    // listen on until then.
    if (same_socket) next->http->adopt_listener(old->http->release_listener());
    next->http->start();
    {
        std::lock_guard g(m_);
        impl_ = next;
    }
    bus_.log(fmt::format("Serving {} on {}:{}", next->tls ? "HTTPS" : "HTTP", cfg.host,
                         next->http->port()));
}

}  // namespace quillet
