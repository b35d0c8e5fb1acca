// Restarts the HTTPS server alone when the bus publishes "graceful" (a renewed certificate).
#pragma once
#include <atomic>

#include "engine/bus.hpp"
#include "engine/web_server.hpp"

namespace quillet {

class ServerSupervisor {
public:
    ServerSupervisor(EngineBus& bus, WebServer& server);
    ~ServerSupervisor();
    ServerSupervisor(const ServerSupervisor&) = delete;
    ServerSupervisor& operator=(const ServerSupervisor&) = delete;

    // Listens on start, stop and graceful at the default priority.
    void subscribe();
    void start();
    void stop();
    void graceful();
    bool running() const { return running_.load(); }

private:
    EngineBus& bus_;
    WebServer& server_;
    std::atomic<bool> running_{false};
    std::vector<EngineBus::SubscriptionId> subscriptions_;
};

}  // namespace quillet
