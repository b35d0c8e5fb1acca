#include "engine/web_server.hpp"

#include <httplib.h>
#include <openssl/err.h>
#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "const/client_const.hpp"
#include "log/log.hpp"

namespace quillet {

bool CaseLess::operator()(const std::string& a, const std::string& b) const {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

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
    body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    set_header("Content-Type", "application/json");
}

void WebApp::add_start_hook(int priority, RequestHook hook) {
    start_hooks.emplace_back(priority, std::move(hook));
    std::stable_sort(start_hooks.begin(), start_hooks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

void WebApp::add_before_handler_hook(int priority, RequestHook hook) {
    before_handler_hooks.emplace_back(priority, std::move(hook));
    std::stable_sort(before_handler_hooks.begin(), before_handler_hooks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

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

thread_local const void* tl_serving = nullptr;  // the server whose request this thread runs

bool under_mount(const std::string& path, const std::string& mount) {
    return path == mount || (path.size() > mount.size() && path.compare(0, mount.size(), mount) == 0 &&
                             path[mount.size()] == '/');
}

bool is_json_content_type(const std::string& value) {
    std::string v = value.substr(0, value.find(';'));
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t") + 1);
    return ::strcasecmp(v.c_str(), "application/json") == 0;
}

// Refuses a request to a JSON endpoint whose body is missing, malformed or not declared as JSON.
// The content type matters: a cross-site page can only send it after a preflight.
void read_json_body(WebRequest& req, WebResponse&, const Endpoint* ep) {
    if (!ep || !ep->json_in) return;
    if (!is_json_content_type(req.header("Content-Type"))) throw WebError(415, "Expected a JSON body");
    if (req.body.empty()) throw WebError(400, "Missing JSON body");
    try {
        req.json = nlohmann::json::parse(req.body);
    } catch (const nlohmann::json::exception&) {
        throw WebError(400, "Invalid JSON document");
    }
}

void filter_methods(WebRequest& req, WebResponse& res, const Endpoint* ep) {
    if (!ep || req.method == "OPTIONS") return;
    if (std::find(ep->methods.begin(), ep->methods.end(), req.method) != ep->methods.end()) return;
    std::string allow;
    for (const auto& m : ep->methods) allow += m + ", ";
    res.set_header("Allow", allow + "OPTIONS");
    throw WebError(405);
}

std::string access_time() {
    auto now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%d/%b/%Y:%H:%M:%S", &tm);
    return buf;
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

}  // namespace

struct WebServer::Impl {
    std::unique_ptr<httplib::Server> svr;
    std::thread listener;
    int port = 0;
};

WebServer::WebServer(EngineBus& bus) : bus_(bus) {}

WebServer::~WebServer() {
    for (auto id : subscriptions_) bus_.unsubscribe(id);
    try {
        stop();
    } catch (...) {
    }
}

void WebServer::configure(const ServerConfig& config) {
    std::lock_guard g(m_);
    config_ = config;
}

void WebServer::mount(std::shared_ptr<WebApp> app) {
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
    return impl_ && impl_->svr && impl_->svr->is_running();
}

bool WebServer::has_instance() const {
    std::lock_guard g(m_);
    return impl_ != nullptr;
}

int WebServer::bound_port() const {
    std::lock_guard g(m_);
    return impl_ ? impl_->port : 0;
}

void WebServer::start() {
    std::lock_guard g(m_);
    if (impl_) return;
    auto impl = std::make_shared<Impl>();
    const ServerConfig cfg = config_;
    const bool tls = cfg.ssl_certificate && cfg.ssl_private_key;
    if (tls) {
        ERR_clear_error();
        auto ssl = std::make_unique<httplib::SSLServer>(cfg.ssl_certificate->c_str(),
                                                        cfg.ssl_private_key->c_str());
        if (!ssl->is_valid())
            throw std::runtime_error(fmt::format("Cannot load the TLS certificate {} and key {}: {}",
                                                 *cfg.ssl_certificate, *cfg.ssl_private_key,
                                                 openssl_errors()));
        impl->svr = std::move(ssl);
    } else {
        impl->svr = std::make_unique<httplib::Server>();
    }
    httplib::Server& svr = *impl->svr;
    // Address reuse lets a restart bind again at once; port sharing is left off so that a second
    // instance cannot listen on the same port.
    svr.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Headers and body go out in separate writes; without this, delayed acknowledgements would
    // hold every small answer back by tens of milliseconds.
    svr.set_tcp_nodelay(true);
    svr.set_keep_alive_max_count(cfg.keep_alive_max_count);
    svr.set_keep_alive_timeout(cfg.keep_alive_timeout);

    // Snapshots: the routing tables do not change while a server runs.
    auto apps = apps_;
    auto response_hooks = response_hooks_;
    ErrorPage error_page = error_page_;
    const void* self = impl.get();

    auto dispatch = [apps, self](const httplib::Request& hreq, httplib::Response& hres) {
        tl_serving = self;
        WebRequest req;
        req.method = hreq.method;
        req.path = hreq.path;
        req.target = hreq.target;
        req.version = hreq.version;
        req.remote_addr = hreq.remote_addr;
        for (const auto& [k, v] : hreq.headers) req.headers.emplace(k, v);
        for (const auto& [k, v] : hreq.params) req.params.emplace(k, v);
        req.body = hreq.body;

        WebResponse res;
        const WebApp* app = nullptr;
        for (const auto& a : apps)
            if (under_mount(req.path, a->mount)) app = a.get();
        try {
            if (!app) throw WebError(404);
            const Endpoint* ep = app->find(req.path);
            for (const auto& [prio, hook] : app->start_hooks) {
                hook(req, res, ep);
                if (res.handler_dropped) break;
            }
            if (!res.handler_dropped) {
                if (!ep) throw WebError(404);
                for (const auto& [prio, hook] : app->before_handler_hooks) hook(req, res, ep);
                ep->handler(req, res);
            }
        } catch (const WebRedirect& r) {
            res.status = r.status;
            res.set_header("Location", r.location);
            res.body.clear();
        } catch (const WebError& e) {
            res.status = e.status;
            if (e.status >= 500) log::error("{}", CTX_ENGINE, e.what());
        } catch (...) {
            res.status = 500;
            log::exception("Unhandled error while serving {} {}", CTX_ENGINE, req.method, req.path);
        }
        hres.status = res.status;
        for (const auto& [k, v] : res.headers) hres.set_header(k, v);
        hres.body = std::move(res.body);
        tl_serving = nullptr;
    };
    svr.Get(".*", dispatch);
    svr.Post(".*", httplib::Server::Handler(dispatch));
    svr.Put(".*", httplib::Server::Handler(dispatch));
    svr.Delete(".*", httplib::Server::Handler(dispatch));
    svr.Patch(".*", httplib::Server::Handler(dispatch));
    svr.Options(".*", dispatch);

    // A request without Content-Length and without chunked encoding has an empty body; the library
    // would instead wait for the connection to close, so give it the length.
    svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding"))
            const_cast<httplib::Request&>(req).set_header("Content-Length", "0");
        return httplib::Server::HandlerResponse::Unhandled;
    });
    svr.set_error_handler(httplib::Server::HandlerWithResponse(
        [error_page](const httplib::Request&, httplib::Response& res) {
            if (!error_page) return httplib::Server::HandlerResponse::Unhandled;
            res.body = error_page(res.status, "");
            res.set_header("Content-Type", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
    svr.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            try {
                std::rethrow_exception(ep);
            } catch (...) {
                log::exception("Unhandled error in the web server", CTX_ENGINE);
            }
            res.status = 500;
        });
    svr.set_post_routing_handler([response_hooks](const httplib::Request& hreq,
                                                  httplib::Response& hres) {
        WebRequest req;
        req.method = hreq.method;
        req.path = hreq.path;
        req.target = hreq.target;
        WebResponse res;
        res.status = hres.status;
        for (const auto& [k, v] : hres.headers) res.headers.emplace(k, v);
        for (const auto& hook : response_hooks) {
            try {
                hook(req, res);
            } catch (...) {
                log::exception("Error in a response hook", CTX_ENGINE);
            }
        }
        // Answers without content carry no length.
        if (hres.status == 204 || hres.status == 304 || hres.status < 200)
            res.remove_header("Content-Length");
        hres.headers.clear();
        for (const auto& [k, v] : res.headers) hres.headers.emplace(k, v);
    });
    svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        const std::string length = res.body.empty() ? "-" : std::to_string(res.body.size());
        log::access(fmt::format("{} - - [{}] \"{} {} {}\" {} {} \"{}\" \"{}\"", req.remote_addr,
                                access_time(), req.method, req.target, req.version, res.status,
                                length, req.get_header_value("Referer"),
                                req.get_header_value("User-Agent")));
    });

    if (cfg.port == 0) {
        impl->port = svr.bind_to_any_port(cfg.host);
        if (impl->port <= 0) throw std::runtime_error("Cannot bind to " + cfg.host);
    } else {
        if (!svr.bind_to_port(cfg.host, cfg.port))
            throw std::runtime_error(fmt::format("Port {} not free on {}", cfg.port, cfg.host));
        impl->port = cfg.port;
    }
    httplib::Server* raw = impl->svr.get();
    impl->listener = std::thread([raw] {
        pthread_setname_np(pthread_self(), "HTTPServer");
        raw->listen_after_bind();
    });
    // stop() only takes effect once the server runs, so wait for it.
    for (int i = 0; i < 2000 && !raw->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    impl_ = std::move(impl);
    bus_.log(fmt::format("Serving {} on {}:{}", tls ? "HTTPS" : "HTTP", cfg.host, impl_->port));
}

void WebServer::stop() {
    std::shared_ptr<Impl> impl;
    {
        std::lock_guard g(m_);
        impl = std::move(impl_);
    }
    if (!impl) return;
    impl->svr->stop();
    if (tl_serving == impl.get()) {
        // Called from one of this server's own request threads: the listener waits for that
        // thread, so it cannot be joined here. It ends on its own; keep the server alive for it.
        auto keep = impl;
        std::thread([keep] {
            if (keep->listener.joinable()) keep->listener.join();
        }).detach();
    } else if (impl->listener.joinable()) {
        impl->listener.join();
    }
    bus_.log(fmt::format("HTTP Server on {}:{} shut down", config_.host, impl->port));
}

void WebServer::restart() {
    if (!has_instance()) return;
    stop();
    start();
}

}  // namespace quillet
