/*
 * Keeps a running flag that "start" and "stop" on the bus switch; "graceful" restarts the web
 * server only while the flag is set and an instance exists.
 */
#include "utils/supervisor.hpp"

namespace quillet {

ServerSupervisor::ServerSupervisor(EngineBus& bus, WebServer& server)
    : bus_(bus), server_(server) {}

ServerSupervisor::~ServerSupervisor() {
    // The handlers capture this, so they must leave the bus first.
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
    if (!running_ || !server_.has_instance()) return;
    bus_.log("Gracefully restarting HTTP server");
    server_.restart();
}

}  // namespace quillet
