#include "client/cors.hpp"

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "validator/validators.hpp"

namespace quillet {

CORS::CORS()
    : origin_rule_(validator::all_of({validator::Url("https"), validator::BrovalDomain()})) {}

void CORS::operator()(WebRequest& req, WebResponse& res, const Endpoint*) const {
    if (req.method == "OPTIONS") {
        res.remove_header("Content-Type");
        res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Accept, Content-Type, Origin");
        res.set_header("Access-Control-Expose-Headers", "Content-Type");
        res.set_header("Access-Control-Max-Age", "2592000");
        res.set_header("Connection", "keep-alive");
        res.status = 204;
        res.body.clear();
        res.handler_dropped = true;
    }
    const std::string origin = req.header("Origin");
    if (origin.empty()) return;
    try {
        // The origin is both the page's origin and the name whose domain record is checked.
        validator::RequestOriginScope scope(origin);
        origin_rule_.validate(origin);
        res.set_header("Access-Control-Allow-Origin", origin);
    } catch (const validator::Invalid& e) {
        log::error("Origin validation failed. {!r}", CTX_CLIENT, std::string(e.what()));
        res.access_note = "origin-refused=" + log::quote(origin);
    }
}

void CORS::install(WebApp& app) {
    app.add_start_hook(CORS_PRIORITY,
                       [hook = CORS()](WebRequest& req, WebResponse& res, const Endpoint* ep) {
                           hook(req, res, ep);
                       });
}

}  // namespace quillet
