// The local web API mounted at "/quillet": the response envelope and the endpoints.
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "const/error_const.hpp"
#include "engine/bus.hpp"
#include "engine/web_server.hpp"

namespace quillet {

inline constexpr const char* MOUNT_POINT = "/quillet";

using ojson = nlohmann::ordered_json;

// {"status": "success"} and {"status": "failure"}, each call a fresh copy.
ojson success_dictionary();
ojson failure_dictionary();

// {"status": "failure", "errors": errors} plus "data" when data is given (an empty object counts).
ojson get_failure_response(const std::vector<ErrorCode>& errors,
                           const std::optional<ojson>& data = std::nullopt);

// {"major": 2, "minor": 4, "patch": 9, "build": "67"}
ojson version_details_json();

// Writes `value` as the JSON answer of a request.
void answer_json(WebResponse& res, const ojson& value);

// The API root object.
class Client {
public:
    explicit Client(EngineBus& bus);
    // The application to mount at "/quillet" with every endpoint of this object. Its errors go to
    // the error log at the level given on the command line.
    std::shared_ptr<WebApp> make_app();

    void version(WebRequest& req, WebResponse& res);

private:
    [[maybe_unused]] EngineBus& bus_;  // for the endpoints that stop the service
};

}  // namespace quillet
