#include "client/api.hpp"

#include "client/cors.hpp"
#include "const/version.hpp"
#include "util/json_text.hpp"

namespace quillet {

ojson success_dictionary() { return ojson{{"status", "success"}}; }
ojson failure_dictionary() { return ojson{{"status", "failure"}}; }

ojson get_failure_response(const std::vector<ErrorCode>& errors, const std::optional<ojson>& data) {
    ojson out = failure_dictionary();
    ojson list = ojson::array();
    for (const auto& e : errors) list.push_back(ojson{{"code", e.code}, {"msg", e.msg}});
    out["errors"] = list;
    if (data) out["data"] = *data;
    return out;
}

ojson version_details_json() {
    auto d = get_version_details();
    return ojson{{"major", d.major}, {"minor", d.minor}, {"patch", d.patch}, {"build", d.build}};
}

void answer_json(WebResponse& res, const ojson& value) {
    res.status = 200;
    res.body = json_text(value);
    res.set_header("Content-Type", "application/json");
}

Client::Client(EngineBus& bus) : bus_(bus) {}

std::shared_ptr<WebApp> Client::make_app() {
    auto app = std::make_shared<WebApp>();
    app->mount = MOUNT_POINT;
    CORS::install(*app);
    app->endpoints.push_back(Endpoint{
        "version", {"GET"}, false, [this](WebRequest& q, WebResponse& r) { version(q, r); }, {}});
    return app;
}

void Client::version(WebRequest&, WebResponse& res) {
    ojson out = success_dictionary();
    out["quillet"] = ojson{{"version", version_details_json()}};
    answer_json(res, out);
}

}  // namespace quillet
