// The local web API mounted at "/quillet": the response envelope and the endpoints.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "const/error_const.hpp"
#include "engine/bus.hpp"
#include "engine/web_server.hpp"
#include "edit/start.hpp"
#include "edit/store.hpp"

namespace quillet {

inline constexpr const char* MOUNT_POINT = "/quillet";

using ojson = nlohmann::ordered_json;

// {"status": "success"} and {"status": "failure"}, each call a fresh copy.
ojson success_dictionary();
ojson failure_dictionary();

// {"status": "failure", "errors": errors} plus "data" when data is given (an empty object counts).
ojson get_failure_response(const std::vector<ErrorCode>& errors,
                           const std::optional<ojson>& data = std::nullopt);

// {"code": ..., "msg": ...} with the members of the problem's kind ("owner", "device_id",
// "status", "path"), as the status answer carries it.
ojson problem_json(const FileProblem& problem);

// {"major": 2, "minor": 4, "patch": 9, "build": "67"}
ojson version_details_json();

// Writes `value` as the JSON answer of a request.
void answer_json(WebResponse& res, const ojson& value);

// The API root object: the endpoints "version", "terminate", "oauth", "status" and "edit".
class Client {
public:
    // `store` is the set of edited files that "edit" adds to (through an EditStarter that opens
    // files with the platform's opener) and "status" reads.
    Client(EngineBus& bus, QuilletFileStore& store);
    // The application to mount at "/quillet" with every endpoint of this object and its hooks
    // (host check, cross-origin access, body validation). Its errors go to the error log at the
    // level given on the command line.
    std::shared_ptr<WebApp> make_app();

    void version(WebRequest& req, WebResponse& res);
    void terminate(WebRequest& req, WebResponse& res);
    void oauth(WebRequest& req, WebResponse& res);
    void status(WebRequest& req, WebResponse& res);
    void edit(WebRequest& req, WebResponse& res);

    // How a forced "terminate" ends the process (tests replace it).
    std::function<void()> force_exit;

    // The file-server URL that "edit" last asked the page to get a token for, by device id.
    static std::optional<std::string> remembered_cfs_url(const std::string& device_id);
    static void remember_cfs_url(const std::string& device_id, const std::string& cfs_url);

private:
    EngineBus& bus_;
    QuilletFileStore& store_;
    EditStarter starter_;
};

}  // namespace quillet
