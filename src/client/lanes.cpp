#include "client/lanes.hpp"

#include <optional>
#include <string>

#include "client/api.hpp"
#include "validator/validators.hpp"

namespace quillet {

void configure_lanes(HttpLimits& limits) {
    limits.lane_workers = {0, 6, 4};
    limits.reactor_lanes = {LANE_QUICK};
    limits.handshake_workers = 2;
}

namespace {

// True when `path` is the endpoint `name` of the local API, with or without a final "/".
bool is_endpoint(const std::string& path, const std::string& name) {
    const std::string full = std::string(MOUNT_POINT) + "/" + name;
    return path == full || path == full + "/";
}

}  // namespace

int request_lane(const HttpExchange& exchange) {
    const RequestHead& head = exchange.head;
    if (const auto origin = head.headers.find("Origin"); origin != head.headers.end()) {
        const auto check = validator::domain_signature_check();
        // Tested ahead of the refusal and OPTIONS cases, so even a preflight goes to
        // LANE_ORIGIN_WAIT while its origin has no immediate answer.
        if (check && !check->answers_now(origin->second)) return LANE_ORIGIN_WAIT;
    }
    if (exchange.refused || head.method == "OPTIONS") return LANE_QUICK;
    for (const char* name : {"edit", "oauth", "terminate"})
        if (is_endpoint(head.path, name)) return LANE_WORK;
    return LANE_QUICK;
}

}  // namespace quillet
