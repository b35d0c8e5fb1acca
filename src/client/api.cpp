#include "client/api.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "api/api.hpp"
#include "client/cors.hpp"
#include "client/host_check.hpp"
#include "const/client_const.hpp"
#include "const/version.hpp"
#include "db/db.hpp"
#include "edit/quillet_file.hpp"
#include "keystore/keystore.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "util/async.hpp"
#include "util/json_text.hpp"
#include "util/platform.hpp"
#include "validator/request_hook.hpp"

namespace quillet {

namespace {

// Device id -> the file-server URL "edit" last asked the page to get a token for.
std::mutex g_device_fs_m;
// Shared by all requests and guarded by g_device_fs_m. It lives in memory only, so after a restart
// an "edit" has to fill it again before "oauth" can redirect.
std::map<std::string, std::string> g_device_fs_map;

const char* const BUSY_REASON = "File is already being edited.";

}  // namespace

ojson success_dictionary() { return ojson{{"status", "success"}}; }
ojson failure_dictionary() { return ojson{{"status", "failure"}}; }

// The "data" member appears only when `data` is given; "errors" is always a list, even for a
// single error.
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

// Failure dictionaries are sent with status 200 as well, so a page has to read "status" in the
// body to learn the outcome.
void answer_json(WebResponse& res, const ojson& value) {
    res.status = 200;
    res.body = json_text(value);
    res.set_header("Content-Type", "application/json");
}

// The URL is copied while the lock is held, so the caller keeps no reference into the map that
// another request could overwrite.
std::optional<std::string> Client::remembered_cfs_url(const std::string& device_id) {
    std::lock_guard g(g_device_fs_m);
    auto it = g_device_fs_map.find(device_id);
    if (it == g_device_fs_map.end()) return std::nullopt;
    return it->second;
}

void Client::remember_cfs_url(const std::string& device_id, const std::string& cfs_url) {
    std::lock_guard g(g_device_fs_m);
    g_device_fs_map[device_id] = cfs_url;
}

Client::Client(EngineBus& bus, QuilletFileStore& store)
    : force_exit([] {
          log::shutdown();
          std::_Exit(0);
      }),
      bus_(bus),
      store_(store),
      starter_(store, [](const std::string& local_path) {
          // An opener that fails after the edit has answered is told like one that cannot start.
          open_file(local_path, [](const std::string& path, const std::string&) {
              notify::send_message(notify::Popup::download_failed,
                                   std::filesystem::path(path).filename().string());
          });
      }) {}

std::shared_ptr<WebApp> Client::make_app() {
    auto app = std::make_shared<WebApp>();
    app->mount = MOUNT_POINT;
    // terminate() looks for Access-Control-Allow-Origin on the response to recognise a granted
    // origin, so it depends on the CORS hook having run before the handler.
    HostCheck::install(*app);
    CORS::install(*app);
    validator::install_validate_hook(*app);
    // The handlers capture a plain `this`, so the Client must outlive the returned app even though
    // the app itself is shared.
    const auto bind = [this](void (Client::*fn)(WebRequest&, WebResponse&)) {
        return [this, fn](WebRequest& q, WebResponse& r) { (this->*fn)(q, r); };
    };
    app->endpoints.push_back(Endpoint{"version", {"GET"}, false, bind(&Client::version), {}});
    app->endpoints.push_back(Endpoint{"terminate", {"POST"}, false, bind(&Client::terminate), {}});
    app->endpoints.push_back(Endpoint{"oauth", {"GET"}, false, bind(&Client::oauth), {}});
    // "status" and "edit" are the endpoints that read req.json. Each carries a schema, and their
    // handlers use at() and get() without checks of their own, so a schema and its handler must be
    // changed together.
    app->endpoints.push_back(Endpoint{"status", {"POST"}, true, bind(&Client::status),
                                      {{validator::VALIDATE_TOOL, validator::status_schema()}}});
    app->endpoints.push_back(Endpoint{"edit", {"POST"}, true, bind(&Client::edit),
                                      {{validator::VALIDATE_TOOL, validator::edit_schema()}}});
    return app;
}

void Client::version(WebRequest&, WebResponse& res) {
    // The same text for the life of the process: made once.
    static const std::string text = [] {
        ojson out = success_dictionary();
        out["quillet"] = ojson{{"version", version_details_json()}};
        return json_text(out);
    }();
    res.status = 200;
    res.body = text;
    res.set_header("Content-Type", "application/json");
}

void Client::terminate(WebRequest& req, WebResponse& res) {
    // A page may post a plain form here without a preflight: a request that names an origin must
    // come from one that was granted access.
    if (!req.header("Origin").empty() && res.header("Access-Control-Allow-Origin").empty())
        throw WebRefusal(403, "Origin: not allowed to stop the service");
    if (!req.param("force").empty()) {
        log::error("Force quit Quillet.", CTX_CLIENT);
        force_exit();
        return;
    }
    cleanup(store_.services());
    bus_.exit();
    answer_json(res, success_dictionary());
}

void Client::oauth(WebRequest& req, WebResponse&) {
    for (const char* name : {"access_token", "device_id", "redirect_url"})
        if (!req.has_param(name))
            throw WebRefusal(400, std::string(name) + ": Required parameter is missing");
    const std::string access_token = req.param("access_token");
    const std::string device_id = req.param("device_id");
    const std::string redirect_url = req.param("redirect_url");
    // The browser is sent back to a page of the file server: only a path of its origin may follow
    // the server's address ("x" or ".evil.example/..." would name another host, "//host" another
    // origin).
    if (!redirect_url.starts_with('/') || redirect_url.starts_with("//"))
        throw WebRefusal(400,
                         "redirect_url: Should be a path on the file server, starting with one \"/\"");

    const auto [username, cfs_url, stored_token] = db::get_user_with_device_id(device_id);
    if (!username || username->empty() || !cfs_url || cfs_url->empty()) {
        log::error("Device was not found for {!r}", CTX_CLIENT, device_id);
        throw WebRefusal(404, "device_id: Unknown device");
    }
    try {
        keystore::set_access_token(device_id, access_token);
    } catch (const std::exception&) {
        throw WebError(500);
    }
    const auto broval = api::get_broval_obj(*username, *cfs_url);
    run_async(std::string(CTX_TRACKING) + "_ASYNC", [broval] { broval->post_device_tracking_info(); });

    const auto domain = remembered_cfs_url(device_id);
    if (!domain) throw WebError(500);
    const std::string target = *domain + api::quote_path(redirect_url);
    log::info("Redirecting to: {!r}", CTX_CLIENT, target);
    throw WebRedirect(target, 303);
}

ojson problem_json(const FileProblem& problem) {
    ojson out{{"code", to_text(problem.code)}, {"msg", problem_message(problem)}};
    if (problem.owner) out["owner"] = *problem.owner;
    if (problem.device_id) out["device_id"] = *problem.device_id;
    if (problem.http_status) out["status"] = *problem.http_status;
    if (problem.path) out["path"] = *problem.path;
    return out;
}

void Client::status(WebRequest& req, WebResponse& res) {
    ojson list = ojson::array();
    for (const auto& token : req.json.at("tokens")) {
        const auto st = store_.get_and_clear_webui_refresh_status(token.get<std::int64_t>());
        if (!st) continue;
        ojson entry{
            {"token", st->token}, {"status", to_text(st->status)}, {"modified", st->modified}};
        if (st->problem) {
            // The page signs in again through "oauth", which sends the browser back to the
            // server this device belongs to.
            if (st->problem->code == ProblemCode::token_invalid && st->problem->device_id &&
                st->problem->cfs_url)
                remember_cfs_url(*st->problem->device_id, *st->problem->cfs_url);
            entry["problem"] = problem_json(*st->problem);
        }
        list.push_back(std::move(entry));
    }
    ojson out = success_dictionary();
    out["file_status"] = list;
    answer_json(res, out);
}

void Client::edit(WebRequest& req, WebResponse& res) {
    const auto& body = req.json;
    EditRequest request;
    request.fs_path = body.at("fs_path").get<std::string>();
    request.cfs_url = body.at("cfs_url").get<std::string>();
    request.user = body.at("user").get<std::string>();
    // The cookies are passed on as JSON text, with an empty object standing for a request that has
    // none.
    request.cookies = body.contains("cookies") ? json_text(body.at("cookies")) : std::string("{}");

    const EditResult result = starter_.start(request);
    using Kind = EditResult::Kind;
    switch (result.kind) {
        case Kind::started: {
            ojson out = success_dictionary();
            out["token"] = result.token;
            answer_json(res, out);
            return;
        }
        // This answer carries a plain "reason" text instead of the "errors" list used by the other
        // failures.
        case Kind::busy: {
            ojson out = failure_dictionary();
            out["reason"] = BUSY_REASON;
            answer_json(res, out);
            return;
        }
        case Kind::token_needed:
        case Kind::token_invalid:
            // Remembered before the answer goes out, so that the URL is in place when the page
            // returns through "oauth" with this device id.
            remember_cfs_url(result.device_id, request.cfs_url);
            answer_json(res, get_failure_response({result.kind == Kind::token_needed
                                                       ? OAUTH_TOKEN_NOT_FOUND
                                                       : OAUTH_TOKEN_INVALID},
                                                  ojson{{"device_id", result.device_id}}));
            return;
        case Kind::file_not_found:
            answer_json(res, get_failure_response({FILE_NOT_FOUND}));
            return;
        case Kind::failed:
            // The one outcome reported as an HTTP error status instead of a JSON body with status
            // 200.
            throw WebError(result.http_status);
    }
}

}  // namespace quillet
