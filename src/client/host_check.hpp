// Refuses requests addressed to a host name other than the service's own, so that a page whose
// name was made to resolve to 127.0.0.1 (DNS rebinding) cannot talk to the service.
#pragma once
#include <string>

#include "engine/web_server.hpp"

namespace quillet {

// Start-of-request priority: before cross-origin handling (40) and the method filter (50).
inline constexpr int HOST_CHECK_PRIORITY = 30;

class HostCheck {
  public:
    // True for "127.0.0.1", "localhost", "[::1]" and the local host name, each with or without a
    // port; names compare without regard to case. A request without "Host" (HTTP/1.0 tools) passes.
    static bool allowed(const std::string& host_header);
    // Answers 403 before any endpoint runs when the request's "Host" is not allowed.
    static void install(WebApp& app);
};

}  // namespace quillet
