#include "client/api.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "api/api.hpp"
#include "client/cors.hpp"
#include "client/host_check.hpp"
#include "const/client_const.hpp"
#include "const/path_const.hpp"
#include "const/version.hpp"
#include "db/db.hpp"
#include "http_client/exceptions.hpp"
#include "keystore/keystore.hpp"
#include "log/log.hpp"
#include "monitor/quillet_file.hpp"
#include "notify/notify.hpp"
#include "notify/notify_const.hpp"
#include "util/async.hpp"
#include "util/fs_native.hpp"
#include "util/json_text.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"
#include "utils/sentry_client.hpp"
#include "validator/request_hook.hpp"

namespace fs = std::filesystem;

namespace quillet {

namespace {

// Device id -> the file-server URL "edit" last asked the page to get a token for.
std::mutex g_device_fs_m;
std::map<std::string, std::string> g_device_fs_map;

const char* const BUSY_REASON = "File is already being edited.";

void remove_folder(const fs::path& folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace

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

void create_readme(const std::string& temp_dir, const std::string& filename,
                   const std::string& local_path, const std::string& cfs_path,
                   const std::string& username, const std::string& domain) {
    std::string lower = filename;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string lower_readme = README_FILENAME;
    for (auto& c : lower_readme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const fs::path path = native_fs::to_path(temp_dir) /
                          (lower == lower_readme ? ALT_README_FILENAME : README_FILENAME);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "Use following information to manually upload file to Broval in case of any error:\n"
        << "\n"
        << "LOCAL FILE PATH: " << local_path << "\n"
        << "BROVAL FILE PATH: " << cfs_path << "\n"
        << "USER NAME: " << username << "\n"
        << "DOMAIN NAME: " << domain << "\n";
    out.close();
    if (!out) throw std::runtime_error("cannot write " + native_fs::from_path(path));
}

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
      store_(store) {}

std::shared_ptr<WebApp> Client::make_app() {
    auto app = std::make_shared<WebApp>();
    app->mount = MOUNT_POINT;
    HostCheck::install(*app);
    CORS::install(*app);
    validator::install_validate_hook(*app);
    const auto bind = [this](void (Client::*fn)(WebRequest&, WebResponse&)) {
        return [this, fn](WebRequest& q, WebResponse& r) { (this->*fn)(q, r); };
    };
    app->endpoints.push_back(Endpoint{"version", {"GET"}, false, bind(&Client::version), {}});
    app->endpoints.push_back(Endpoint{"terminate", {"POST"}, false, bind(&Client::terminate), {}});
    app->endpoints.push_back(Endpoint{"oauth", {"GET"}, false, bind(&Client::oauth), {}});
    app->endpoints.push_back(Endpoint{"status", {"POST"}, true, bind(&Client::status),
                                      {{validator::VALIDATE_TOOL, validator::status_schema()}}});
    app->endpoints.push_back(Endpoint{"edit", {"POST"}, true, bind(&Client::edit),
                                      {{validator::VALIDATE_TOOL, validator::edit_schema()}}});
    return app;
}

void Client::version(WebRequest&, WebResponse& res) {
    ojson out = success_dictionary();
    out["quillet"] = ojson{{"version", version_details_json()}};
    answer_json(res, out);
}

void Client::terminate(WebRequest& req, WebResponse& res) {
    // A page may post a plain form here without a preflight: a request that names an origin must
    // come from one that was granted access.
    if (!req.header("Origin").empty() && res.header("Access-Control-Allow-Origin").empty())
        throw WebError(403, "terminate refused for a page of an origin that is not allowed");
    if (!req.param("force").empty()) {
        log::error("Force quit Quillet.", CTX_CLIENT);
        force_exit();
        return;
    }
    cleanup();
    bus_.exit();
    answer_json(res, success_dictionary());
}

void Client::oauth(WebRequest& req, WebResponse&) {
    for (const char* name : {"access_token", "device_id", "redirect_url"})
        if (!req.has_param(name)) throw WebError(400, std::string("Missing parameter: ") + name);
    const std::string access_token = req.param("access_token");
    const std::string device_id = req.param("device_id");
    const std::string redirect_url = req.param("redirect_url");

    const auto [username, cfs_url, stored_token] = db::get_user_with_device_id(device_id);
    if (!username || username->empty() || !cfs_url || cfs_url->empty()) {
        log::error("Device was not found for {!r}", CTX_CLIENT, device_id);
        throw WebError(404);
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

void Client::status(WebRequest& req, WebResponse& res) {
    ojson list = ojson::array();
    for (const auto& token : req.json.at("tokens")) {
        const auto st = store_.get_and_clear_webui_refresh_status(token.get<std::int64_t>());
        if (!st) continue;
        list.push_back(ojson{{"token", st->at("token")},
                             {"status", st->at("status")},
                             {"modified", st->at("modified")}});
    }
    ojson out = success_dictionary();
    out["file_status"] = list;
    answer_json(res, out);
}

void Client::edit(WebRequest& req, WebResponse& res) {
    const auto& body = req.json;
    const std::string fs_path = body.at("fs_path").get<std::string>();
    const std::string cfs_url = body.at("cfs_url").get<std::string>();
    const std::string user = body.at("user").get<std::string>();
    const std::string cookies =
        body.contains("cookies") ? json_text(body.at("cookies")) : std::string("{}");

    if (db::is_file_busy(cfs_url, fs_path)) {
        log::warn("File is in use on local machine: {!r}", CTX_CLIENT, fs_path);
        ojson out = failure_dictionary();
        out["reason"] = BUSY_REASON;
        answer_json(res, out);
        return;
    }
    std::string device_id = db::get_uuid(user, cfs_url).value_or("");
    if (device_id.empty()) {
        device_id = generate_uuid();
        db::add_cfs_user(user, cfs_url, device_id);
    }
    auto scope = sentry().push_scope(user, get_broval_domain(cfs_url).value_or(""), device_id);
    int status = 200;
    const ojson answer = handle_cfs_edit(fs_path, cfs_url, user, cookies, device_id, status);
    if (status != 200) throw WebError(status);
    answer_json(res, answer);
}

ojson Client::handle_cfs_edit(const std::string& fs_path, const std::string& cfs_url,
                              const std::string& user, const std::string& cookies,
                              const std::string& device_id, int& http_status) {
    const ojson device_data{{"device_id", device_id}};
    try {
        keystore::get_access_token(device_id);
    } catch (const std::exception& e) {
        log::info("OAuth token needed for the user {!r}: {}", CTX_CLIENT, user,
                  std::string(e.what()));
        remember_cfs_url(device_id, cfs_url);
        return get_failure_response({OAUTH_TOKEN_NOT_FOUND}, device_data);
    }
    log::info("Editing: {!r}, {}", CTX_CLIENT, fs_path, user);

    const fs::path folder = native_fs::to_path(get_temp_folder()) / get_random_string();
    const std::string folder_text = native_fs::from_path(folder);
    const std::string filename = fs_path.substr(fs_path.rfind('/') + 1);
    const std::string local_path = native_fs::from_path(folder / native_fs::to_path(filename));
    // A new folder of its own, owner-only: a name that exists already fails the request.
    if (const std::error_code ec = native_fs::make_dir(folder_text, 0700))
        throw std::system_error(ec, "mkdir " + folder_text);
    log::info("Downloading to: {!r}", CTX_CLIENT, local_path);
    notify::send_message(notify::STATUS_DOWNLOADING, filename);

    const auto fail = [&](int status) {
        remove_folder(folder);
        http_status = status;
        return ojson();
    };
    const auto download_failed = [&] {
        notify::send_message(notify::STATUS_DOWNLOAD_FAILED, filename);
        return fail(500);
    };

    std::optional<std::int64_t> local_user_id;
    int server_status = 0;
    try {
        local_user_id = db::get_cfs_local_user_id(user, cfs_url);
        if (!local_user_id) throw std::runtime_error("no local user for " + user);
        db::set_cookies(*local_user_id, cookies);
    } catch (...) {
        remove_folder(folder);
        throw;
    }
    try {
        const auto broval = api::get_broval_obj(user, cfs_url);
        broval->set_cookies(cookies);
        server_status = broval->get_file(fs_path, local_path).status_code();
    } catch (const http_client::ConnectionError& e) {
        log::warn("Error occurred while downloading file: {!r}: {}", CTX_CLIENT, fs_path,
                     std::string(e.what()));
        return download_failed();
    } catch (const std::exception& e) {
        log::exception("Error occurred while downloading file: {!r}: {}", CTX_CLIENT, fs_path,
                       std::string(e.what()));
        return download_failed();
    }

    if (server_status == 200) {
        try {
            store_.delete_file(local_path, *local_user_id);
        } catch (const std::exception& e) {
            log::error("Error deleting {!r} from DB: {}", CTX_CLIENT, fs_path,
                       std::string(e.what()));
            return download_failed();
        }
        std::int64_t token = 0;
        try {
            token = store_.add_file(local_path, fs_path, *local_user_id, "downloaded");
        } catch (const std::exception& e) {
            log::exception("Error occurred while recording {!r}: {}", CTX_CLIENT, fs_path,
                           std::string(e.what()));
            return download_failed();
        }
        // From here on the file is recorded and monitored: its folder stays.
        create_readme(folder_text, filename, local_path, fs_path, user, cfs_url);
        try {
            open_file(local_path);
        } catch (const std::exception& e) {
            log::error("Error occurred while opening {!r} file: {}", CTX_CLIENT, local_path,
                       std::string(e.what()));
            notify::send_message(notify::STATUS_DOWNLOAD_FAILED, filename);
        }
        ojson out = success_dictionary();
        out["token"] = token;
        return out;
    }
    if (server_status == 401) {
        log::error("OAuth token of {!r} user for {} is invalid", CTX_CLIENT, user, cfs_url);
        remove_folder(folder);
        remember_cfs_url(device_id, cfs_url);
        return get_failure_response({OAUTH_TOKEN_INVALID}, device_data);
    }
    if (server_status == 404) {
        log::error("File not found on server: {!r}", CTX_CLIENT, fs_path);
        remove_folder(folder);
        return get_failure_response({FILE_NOT_FOUND});
    }
    return fail(server_status >= 400 && server_status <= 599 ? server_status : 500);
}

}  // namespace quillet
