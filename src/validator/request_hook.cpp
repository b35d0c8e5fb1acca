#include "validator/request_hook.hpp"

#include <any>
#include <optional>
#include <string>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "validator/validators.hpp"

namespace quillet::validator {

Check edit_schema() {
    // Order matters within each list: `user` is stripped before Length judges it, and `type` is
    // upper-cased before the comparison, so "cfs" passes and is handed on as "CFS".
    return keys({
        required("cfs_url", all_of({text(), Url("https"), BrovalDomain(false, false)})),
        required("fs_path", all_of({text(), Length(), Path(), FileExtension()})),
        required("user", all_of({text(), strip(), Length(), NoControl()})),
        required("type", all_of({text(), upper(), literal("CFS")})),
        optional("cookies", map()),
    });
}

Check status_schema() {
    return keys({required("tokens", list_of(integer()))});
}

void validate_request(WebRequest& req, WebResponse&, const Endpoint* endpoint) {
    if (req.method != "POST" && req.method != "PUT" && req.method != "PATCH") return;
    if (!endpoint) return;
    const auto tool = endpoint->tools.find(VALIDATE_TOOL);
    if (tool == endpoint->tools.end()) return;
    const Check* schema = std::any_cast<Check>(&tool->second);
    if (!schema) return;
    if (req.json.is_null() || req.json.is_discarded()) {
        log::error("Input data is missing", CTX_CLIENT);
        throw WebRefusal(400, "body: Should have JSON payload");
    }
    const std::string origin = req.header("Origin");
    const RequestOriginScope scope(origin.empty() ? std::nullopt
                                                  : std::optional<std::string>(origin));
    try {
        req.json = schema->validate(req.json);
    } catch (const Invalid& e) {
        log::error("Input validation failed: {!r}", CTX_CLIENT, std::string(e.what()));
        // The page is told which member was refused and why.
        throw WebRefusal(400, (e.key_path().empty() ? std::string("body") : e.key_path()) + ": " +
                                  e.what());
    }
}

void install_validate_hook(WebApp& app) {
    app.add_before_handler_hook(VALIDATE_PRIORITY, validate_request);
}

}  // namespace quillet::validator
