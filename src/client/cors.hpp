// Cross-origin access to the local API: preflight answers, and the "Access-Control-Allow-Origin"
// grant for pages of signed file-server domains.
#pragma once
#include "engine/web_server.hpp"
#include "validator/schema.hpp"

namespace quillet {

// Start-of-request priority of the hook: before the method filter (50).
inline constexpr int CORS_PRIORITY = 40;

class CORS {
  public:
    // The origin rule: an "https" URL of a domain whose signed record is valid (downloaded when
    // missing).
    CORS();

    // Answers an OPTIONS request with 204 and the preflight headers, without running an endpoint.
    // For every request with a non-empty "Origin", grants access to that exact origin when the rule
    // accepts it; otherwise logs the refusal and lets the request go on without the grant, so the
    // browser withholds the answer from the page.
    void operator()(WebRequest& req, WebResponse& res, const Endpoint* endpoint) const;

    // Registers the hook on `app` at CORS_PRIORITY.
    static void install(WebApp& app);

  private:
    validator::Check origin_rule_;
};

}  // namespace quillet
