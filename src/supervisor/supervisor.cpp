/*
 * Restarts the web server on the bus's "graceful" message, but only between "start" and "stop",
 * which set and clear a flag, and only while a server instance exists.
 */
#include "supervisor/supervisor.hpp"

namespace quillet {

ServerSupervisor::ServerSupervisor(EngineBus& bus, WebServer& server)
    : bus_(bus), server_(server) {}

ServerSupervisor::~ServerSupervisor() {
    // The subscribed callbacks capture this object, so they must be gone before it is.
    for (auto id : subscriptions_) bus_.unsubscribe(id);
}

void ServerSupervisor::subscribe() {
    subscriptions_.push_back(bus_.subscribe("start", [this] { start(); }));
    subscriptions_.push_back(bus_.subscribe("stop", [this] { stop(); }));
    subscriptions_.push_back(bus_.subscribe("graceful", [this] { graceful(); }));
}

void ServerSupervisor::start() { running_ = true; }

void ServerSupervisor::stop() { running_ = false; }

void ServerSupervisor::graceful() {
    // A signal that comes too early or too late is dropped, not remembered.
    if (!running_ || !server_.has_instance()) return;
    bus_.log("Gracefully restarting HTTP server");
    try {
        server_.restart();
    } catch (...) {
        // The running server goes on with its certificate; the next graceful signal tries again.
        bus_.log("Graceful restart of the HTTP server failed; the running server goes on", 40, true);
    }
}

}  // namespace quillet
