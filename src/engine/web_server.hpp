// The embedded HTTP(S) server: our hook layer over our own HTTP engine (engine/http_server.hpp).
//
// Every request runs through, in order:
//   1. start-of-request hooks of its mount, by ascending priority (the method filter is one of them,
//      at priority 50); a hook may drop the handler, which ends processing with the response as is;
//   2. 404 when the path names no endpoint of the mount;
//   3. before-handler hooks (the JSON body reader at 30, later validation), by priority;
//   4. the endpoint handler.
// Response hooks run on every response just before it is written, error answers and the server's
// own answers included. Every status of 400 and above gets the error page body.
#pragma once
#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/bus.hpp"
#include "engine/http_parser.hpp"
#include "engine/http_server.hpp"

namespace quillet {

struct WebRequest {
    std::string method;
    std::string path;    // decoded path, without the query string
    std::string target;  // the request target as sent (path and query string)
    std::string version;
    std::string remote_addr;
    WebHeaders headers;
    WebParams params;  // query string and url-encoded form fields
    std::string body;
    nlohmann::json json;  // the parsed body of an endpoint that takes JSON
    // True once the server stops; a handler that may block for long gives up when it is set.
    const std::atomic<bool>* stopping = nullptr;

    std::string header(const std::string& name) const;  // empty when absent
    bool has_param(const std::string& name) const;
    std::string param(const std::string& name) const;  // first value, empty when absent
};

struct WebResponse {
    int status = 200;
    WebHeaders headers;
    std::string body;
    // Set by a start-of-request hook to skip the endpoint handler (e.g. a CORS preflight answer).
    bool handler_dropped = false;
    // Why the request was refused, told to the client with the error page (see WebRefusal).
    std::string reason;
    // Added to the request's access-log line (e.g. the origin that was not granted access).
    std::string access_note;

    void set_header(const std::string& name, const std::string& value);  // replaces
    void remove_header(const std::string& name);
    std::string header(const std::string& name) const;
    void set_json(const nlohmann::json& value);  // body, Content-Type and status 200
};

// Raised by hooks and handlers to answer with an HTTP error status.
class WebError : public std::runtime_error {
public:
    explicit WebError(int status, const std::string& message = "")
        : std::runtime_error(message.empty() ? "HTTP " + std::to_string(status) : message),
          status(status) {}
    int status;
};

// Raised by hooks and handlers when the request fails the service's own checks: the message says
// what was wrong with it, naming the part (header, parameter, field), and is told to the client
// with the error page. Failures of the service itself raise WebError, whose message is only logged.
class WebRefusal : public WebError {
public:
    WebRefusal(int status, const std::string& reason) : WebError(status, reason) {}
};

// Raised by handlers to answer with a redirect.
class WebRedirect : public std::runtime_error {
public:
    explicit WebRedirect(std::string location, int status = 303)
        : std::runtime_error("redirect"), location(std::move(location)), status(status) {}
    std::string location;
    int status;
};

struct Endpoint;
using RequestHook = std::function<void(WebRequest&, WebResponse&, const Endpoint*)>;
using ResponseHook = std::function<void(const WebRequest&, WebResponse&)>;

struct Endpoint {
    std::string name;                  // "version" is served at <mount>/version
    std::vector<std::string> methods;  // accepted methods; OPTIONS is always accepted
    bool json_in = false;              // the body must be a JSON document
    std::function<void(WebRequest&, WebResponse&)> handler;
    std::map<std::string, std::any> tools;  // per-endpoint settings read by hooks
};

// A set of endpoints under one mount path, with its own hooks.
struct WebApp {
    std::string mount;  // "/quillet"
    std::vector<Endpoint> endpoints;
    std::vector<std::pair<int, RequestHook>> start_hooks;
    std::vector<std::pair<int, RequestHook>> before_handler_hooks;

    void add_start_hook(int priority, RequestHook hook);
    void add_before_handler_hook(int priority, RequestHook hook);
    const Endpoint* find(const std::string& path) const;
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    int port = 9404;
    std::optional<std::string> ssl_certificate;  // TLS only when both files are given
    std::optional<std::string> ssl_private_key;
    std::optional<std::string> ssl_certificate_chain;  // not used: the certificate file holds the chain
    HttpLimits limits;  // sizes, deadlines, connections, worker threads and lanes
    AdmitHook admit;    // optional: decides on each accepted connection (HttpHooks)
    LaneClassifier lane;  // optional: sorts requests into the lanes of limits.lane_workers
};

// Body text of an error answer; `reason` is why the request was refused when it failed the
// service's own checks (a WebRefusal, or a request the HTTP layer refused), else empty.
using ErrorPage = std::function<std::string(int status, const std::string& reason)>;

class WebServer {
public:
    static constexpr int START_PRIORITY = 75;  // after the tasks, before the tray

    explicit WebServer(EngineBus& bus);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    void configure(const ServerConfig& config);
    const ServerConfig& config() const { return config_; }
    void mount(std::shared_ptr<WebApp> app);
    void add_response_hook(ResponseHook hook);
    void set_error_page(ErrorPage page);

    // Subscribes start and stop to the bus.
    void subscribe();
    // Builds a server from the current settings, binds and starts listening. Raises when the port
    // is taken or the certificate files cannot be used.
    void start();
    // Stops the running server. Called from one of its own request threads, it cannot wait for
    // that thread: the server is then kept until join_all().
    void stop();
    // Waits until every server stopped so far has ended all of its threads. The program calls it
    // before it returns, so that no request or connection thread still runs while the process
    // tears down its libraries; the destructor calls it too. Not to be called from a request
    // thread (it would skip that thread). With `seconds`, gives up once a handler has run that
    // long after the stop and returns false: its server's threads still run.
    bool join_all(std::optional<double> seconds = std::nullopt);
    // Builds a new server from the current settings, so that the certificate files are read
    // afresh, and puts it in the place of the running one (on the same listening socket when the
    // address is unchanged). When the new settings cannot be used the running server goes on
    // serving and the failure is raised. Does nothing when no server runs.
    void restart();
    bool running() const;
    bool has_instance() const;
    int bound_port() const;

private:
    struct Impl;
    std::shared_ptr<Impl> build(const ServerConfig& cfg, std::optional<Listener> listener);
    void shut(const std::shared_ptr<Impl>& impl);
    EngineBus& bus_;
    ServerConfig config_;
    std::vector<std::shared_ptr<WebApp>> apps_;
    std::vector<ResponseHook> response_hooks_;
    ErrorPage error_page_;
    mutable std::mutex m_;
    std::mutex restart_m_;
    std::shared_ptr<Impl> impl_;
    // Servers stopped from one of their own threads, whose threads may still run.
    std::vector<std::shared_ptr<Impl>> stopped_;
    std::vector<EngineBus::SubscriptionId> subscriptions_;
};

}  // namespace quillet
