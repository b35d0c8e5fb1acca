/*
 * Turns the file-server operations of one user into HTTP requests and hands the responses back
 * mostly unjudged. An operation fills a URL template through get_url, starts from
 * get_common_headers, adds its own headers and body, and sends the whole through http_client_,
 * which gets its token by calling back into get_access_token. File and lock requests also carry a
 * snapshot of the cookie map, the one member that changes after construction. The reachability
 * probe, the device report and the settings request send no cookies and handle transport failures
 * themselves.
 */
#include "api/cfs.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "api/api_const.hpp"
#include "api/mime.hpp"
#include "const/client_const.hpp"
#include "const/version.hpp"
#include "db/db.hpp"
#include "keystore/keystore.hpp"
#include "log/log.hpp"
#include "util/percent_format.hpp"
#include "util/platform.hpp"
#include "util/json_read.hpp"

namespace quillet::api {

namespace hc = http_client;

namespace {

constexpr char kMasked[] = "***";

// Response headers for a log line, with the values of cookies the server sets masked.
std::string headers_for_log(const hc::Headers& headers) {
    // The masking works on a copy, so the response handed back to the caller keeps its real cookie
    // values.
    hc::Headers shown = headers.copy();
    for (auto& [name, value] : shown)
        if (ascii_lower(name) == "set-cookie") value = kMasked;
    return shown.str();
}

// Lets a unique_ptr own the upload's file, so that it is closed also when the request throws.
// unique_ptr does not call it for a null pointer, so a failed fopen is harmless here.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// A "%" in the input is encoded like other bytes, so the path must come in unencoded: "a%20b"
// would become "a%2520b". An empty path gives an empty text.
std::string quote_path(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // The bytes are read as unsigned so that the shifts below index hex with 0 to 15. A signed
    // char would be negative from 0x80 on. The two bytes C3 A9 of an accented e become "%C3%A9",
    // and a blank (0x20) becomes "%20".
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '.' || c == '-' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string cookies_for_log(const hc::Cookies& cookies) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : cookies) {
        if (!first) out += ", ";
        first = false;
        out += log::quote(name) + ": " + log::quote(kMasked);
    }
    return out + "}";
}

// The token function captures this, which holds because the class cannot be copied, so the address
// stays the same. http_client_ is declared last and is therefore destroyed before the members that
// the function reads.
Broval::Broval(std::string user, std::string cfs_url, bool development)
    : user_(std::move(user)),
      cfs_url_(std::move(cfs_url)),
      api_(development ? API_PUBLIC : API_PRIVATE),
      http_client_(std::make_shared<hc::OAuth2>(
          hc::OAuth2::TokenFunction([this] { return get_access_token(); }))) {
    // The members are used from here on, since the parameters have been moved from. A missing
    // device id becomes an empty uuid_, which post_device_tracking_info tests for. A missing local
    // user id or cookie text leaves the cookie map empty.
    uuid_ = db::get_uuid(user_, cfs_url_).value_or("");
    if (auto local_user_id = db::get_cfs_local_user_id(user_, cfs_url_)) {
        if (auto text = db::get_cookies(*local_user_id)) set_cookies(*text);
    }
}

// Parsing comes before the lock, so a text that fails to parse leaves the old cookies in place and
// other threads wait only for the move.
void Broval::set_cookies(const std::string& json_text) {
    auto parsed = json_read::parse_ordered(json_text);
    hc::Cookies cookies = hc::cookies_from_json(parsed);
    std::lock_guard lock(cookies_lock_);
    cookies_ = std::move(cookies);
}

// Returns a copy made under the lock. A reference would let the caller read the map while
// set_cookies replaces it.
hc::Cookies Broval::cookies() const {
    std::lock_guard lock(cookies_lock_);
    return cookies_;
}

// Looks the token up by device id, not by user name. A KeystoreError becomes an absent token for
// the client's token function; exceptions of other kinds pass through.
std::optional<std::string> Broval::get_access_token() const {
    try {
        return keystore::get_access_token(uuid_);
    } catch (const keystore::KeystoreError& e) {
        log::error("Cannot read {!r} access token for {!r}: {}", CTX_API_CFS, user_, cfs_url_,
                   e.what());
        return std::nullopt;
    }
}

// Builds a new set on each call, so an operation can add to it or change it, as
// get_server_settings does with Connection, without affecting other requests.
hc::Headers Broval::get_common_headers() const {
    hc::Headers headers;
    headers.set(HEADER_USER_AGENT, get_user_agent_string());
    headers.set(HEADER_CLIENT_ID, uuid_);
    headers.set(HEADER_ACTION_SOURCE, ACTION_SOURCE);
    headers.set("Connection", "Keep-Alive");
    return headers;
}

// Only cfs_path is percent-encoded; the other fields go in as they are. The templates have no
// slash before cfs_path, so it must bring its own: "/a b" in the upload template ends as
// "fs-content/a%20b".
std::string Broval::get_url(std::string_view url_template, std::string_view cfs_path) const {
    std::string path = cfs_path.empty() ? std::string() : quote_path(cfs_path);
    std::string url = fill_named(
        url_template, {{"cfs_url", cfs_url_}, {"cfs_path", path}, {"api", api_}, {"uuid", uuid_}});
    // The filled result is tested because the scheme, if any, comes from cfs_url, with which the
    // templates begin.
    if (url.starts_with(HTTP_PREFIX) || url.starts_with(HTTPS_PREFIX)) return url;
    return HTTPS_PREFIX + url;
}

// The options keep the pointer, not a copy, so the caller's Headers must live until the request
// returns. The cookies are a snapshot: a set_cookies during the request does not change what it
// sends.
hc::CallOptions Broval::options_with_cookies(hc::Headers* headers) const {
    hc::CallOptions options;
    options.headers = headers;
    options.cookies = cookies();
    return options;
}

hc::Response Broval::get_file(const std::string& cfs_path, const std::string& local_path,
                              std::shared_ptr<const std::atomic<bool>> cancel) {
    std::string url = get_url(URL_UPLOAD_DOWNLOAD, cfs_path);
    hc::Headers headers = get_common_headers();
    hc::CallOptions options = options_with_cookies(&headers);
    options.download_to_path = local_path;
    options.cancel = std::move(cancel);
    log::info("get_file to local_path: {0} from {1}", CTX_API_CFS, local_path, url);
    // The cookies are logged from the options, so this has to stay before the options are moved
    // into the request.
    log::info("get_file url: {0} and cookies {1}", CTX_API_CFS, url,
              cookies_for_log(*options.cookies));
    hc::Response resp = http_client_.get(url, std::move(options));
    if (resp.status_code() != 200)
        log::error("get_file failure: ({0}){1}", CTX_API_CFS, resp.status_code(),
                   headers_for_log(resp.headers()));
    return resp;
}

hc::Response Broval::post_file(const std::string& cfs_path, const std::string& local_path) {
    std::string url = get_url(URL_UPLOAD_DOWNLOAD, cfs_path);
    hc::Headers headers = get_common_headers();
    // The type is guessed from the server path, so the extension of the local file, which may be a
    // temporary name, plays no part.
    headers.set("Content-Type", guess_mime_type(cfs_path));
    headers.set("Accept", CONTENT_TYPE_JSON);
    hc::CallOptions options = options_with_cookies(&headers);
    options.stream = true;
    log::info("post_file from local_path: {0}", CTX_API_CFS, local_path);
    log::info("post_file url: {0} and cookies {1}", CTX_API_CFS, url,
              cookies_for_log(*options.cookies));
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(local_path.c_str(), "rb"));
    if (!file)
        throw std::system_error(errno, std::generic_category(),
                                "Cannot open " + log::quote(local_path));
    // PostData gets the bare FILE pointer, so the file must stay open until post returns; it is
    // closed just after.
    hc::Response resp = http_client_.post(url, hc::PostData(file.get()), std::move(options));
    file.reset();
    log::info("returned post_file: {0}", CTX_API_CFS, resp.status_code());
    return resp;
}

hc::Response Broval::lock_file(const std::string& cfs_path,
                               const std::optional<std::string>& lock_token,
                               std::optional<int> timeout) {
    std::string url = get_url(URL_LOCK_UNLOCK, cfs_path);
    hc::Headers headers = get_common_headers();
    headers.set("Content-Type", CONTENT_TYPE_JSON);
    headers.set("Accept", CONTENT_TYPE_JSON);
    // The body has the same three members in each case: without a token "lock_token" is an empty
    // text, and without a timeout DEFAULT_LOCK_TIMEOUT is sent.
    nlohmann::ordered_json body;
    body["action"] = ACTION_LOCK;
    body["lock_timeout"] = timeout.value_or(DEFAULT_LOCK_TIMEOUT);
    body["lock_token"] = lock_token.value_or("");
    log::info("lock_file at cfs_path: {0}", CTX_API_CFS, cfs_path);
    return http_client_.post(url, hc::PostData(std::move(body)), options_with_cookies(&headers));
}

// Uses the same URL and body members as lock_file; the action word tells the two apart.
hc::Response Broval::unlock_file(const std::string& cfs_path, const std::string& lock_token) {
    std::string url = get_url(URL_LOCK_UNLOCK, cfs_path);
    hc::Headers headers = get_common_headers();
    headers.set("Content-Type", CONTENT_TYPE_JSON);
    headers.set("Accept", CONTENT_TYPE_JSON);
    nlohmann::ordered_json body;
    body["action"] = ACTION_UNLOCK;
    body["lock_timeout"] = DEFAULT_LOCK_TIMEOUT;
    body["lock_token"] = lock_token;
    log::info("unlock_file at cfs_path: {0}", CTX_API_CFS, cfs_path);
    return http_client_.post(url, hc::PostData(std::move(body)), options_with_cookies(&headers));
}

hc::Response Broval::get_file_metadata(const std::string& cfs_path) {
    std::string url = get_url(URL_FILE_METADATA);
    hc::Headers headers = get_common_headers();
    headers.set("Content-Type", CONTENT_TYPE_JSON);
    headers.set("Accept", CONTENT_TYPE_JSON);
    // The read is sent as a POST whose body names the method GET. The path travels as JSON, so it
    // is not percent-encoded and get_url gets none.
    nlohmann::ordered_json body;
    body["_method"] = "GET";
    body["path"] = cfs_path;
    log::info("file metadata at cfs_path: {0}", CTX_API_CFS, cfs_path);
    return http_client_.post(url, hc::PostData(std::move(body)), options_with_cookies(&headers));
}

void Broval::post_device_tracking_info() {
    try {
        // The device id is part of the URL, so without one there is nothing to address and no
        // request is made.
        if (uuid_.empty()) {
            log::error("uuid not found for user: {0} cfs: {1}", CTX_API_CFS, user_, cfs_url_);
            return;
        }
        log::info("post_device_tracking_info: {0}", CTX_API_CFS, uuid_);
        std::string url = get_url(URL_DEVICE_TRACKING);
        HostInfo host = get_host_info();
        nlohmann::ordered_json body;
        body["deviceType"] = DEVICE_TYPE;
        body["clientType"] = host.app;
        body["clientVersion"] = get_version_display();
        body["clientOs"] = host.os;
        body["description"] = host.node_name;

        // The log text is built before the body is moved into the request. The values must be
        // strings: get throws on another type, and the handler below would then log that instead
        // of a report being sent.
        std::string members = "{";
        for (auto it = body.begin(); it != body.end(); ++it) {
            if (it != body.begin()) members += ", ";
            members += log::quote(it.key()) + ": " + log::quote(it.value().get<std::string>());
        }
        members += "}";
        log::info("Tracking: {0}", CTX_API_CFS, members);

        hc::Headers headers = get_common_headers();
        headers.set("Content-Type", CONTENT_TYPE_JSON);
        hc::Response resp =
            http_client_.post(url, hc::PostData(std::move(body)), {.headers = &headers});
        if (resp.status_code() != 200)
            log::warn("Cannot post device tracking info: {}", CTX_API_CFS, resp.status_code());
    } catch (const std::exception& e) {
        log::warn("Cannot post device tracking info: {}", CTX_API_CFS, e.what());
    } catch (...) {
        log::warn("Cannot post device tracking info: {}", CTX_API_CFS, "unknown error");
    }
}

bool Broval::is_online(std::shared_ptr<const std::atomic<bool>> cancel) {
    long status = 0;
    std::string content;
    bool cut = false;
    try {
        // The probe starts from its own headers, not the common ones, and turns authentication
        // off, so it sends no device id and works without a usable token.
        hc::Headers headers{{"Connection", "close"}, {"Accept-Encoding", "*"}};
        // Only the first bytes are read: whatever follows them cannot make the answer right.
        hc::Response resp =
            http_client_.get(get_url(URL_ONLINE_CHECK), {.headers = &headers,
                                                         .timeout = ONLINE_CHECK_TIMEOUT,
                                                         .cancel = std::move(cancel),
                                                         .use_auth = false,
                                                         .skip_logs = true,
                                                         .content_limit = ONLINE_CHECK_READ_LIMIT,
                                                         .truncate_at_limit = true});
        status = resp.status_code();
        content = hc::strip(resp.content());
        cut = resp.truncated();
    } catch (const hc::RequestException& e) {
        log::info("Failed ping: {ex}", CTX_API_CFS, log::arg("ex", e.what()));
        return false;
    } catch (const std::exception& e) {
        // An error that is not a RequestException tells nothing about the server, so the answer
        // stays true; only transport failures count as offline.
        log::exception("Cannot ping: {ex}", CTX_API_CFS, log::arg("ex", e.what()));
        return true;
    } catch (...) {
        log::exception("Cannot ping: {ex}", CTX_API_CFS, log::arg("ex", "unknown error"));
        return true;
    }
    // The cut flag matters even when the text matches: the expected words followed by 2000 blanks
    // are cut at 1024 bytes and strip to the right content, yet are refused.
    if (status != 200 || cut || content != ONLINE_CHECK_CONTENT) {
        log::warn("Unexpected ping status code or content(first 50 bytes): {status_code} {content}",
                  CTX_API_CFS, log::arg("status_code", status),
                  log::arg("content", log::quote(content.substr(0, 50))));
        return false;
    }
    return true;
}

std::optional<nlohmann::json> Broval::get_server_settings() {
    // Optional so that the response can be made inside the try block and read after it. Errors in
    // reading the answer thus reach the caller, while request errors give none.
    std::optional<hc::Response> resp;
    try {
        hc::Headers headers = get_common_headers();
        headers.set(HEADER_CLIENT_REVISION, get_client_revision());
        headers.set("Accept", CONTENT_TYPE_JSON);
        headers.set("Connection", "close");
        resp.emplace(http_client_.get(get_url(URL_SERVER_SETTINGS),
                                      {.headers = &headers, .timeout = SERVER_SETTINGS_TIMEOUT}));
    } catch (const hc::RequestException& e) {
        log::info("Failed while getting server settings: {ex}", CTX_API_CFS,
                  log::arg("ex", e.what()));
        return std::nullopt;
    } catch (const std::exception& e) {
        log::exception("Cannot get server settings: {ex}", CTX_API_CFS, log::arg("ex", e.what()));
        return std::nullopt;
    }
    if (resp->status_code() != 200) {
        log::warn("Cannot get server settings: {status_code}", CTX_API_CFS,
                  log::arg("status_code", resp->status_code()));
        return std::nullopt;
    }
    nlohmann::json answer = resp->json();
    // The object test comes first because indexing an array by name would throw a less telling
    // error. An empty object raises here, whereas a "settings" member of null passes and gives
    // none below.
    if (!answer.is_object() || !answer.contains("settings"))
        throw std::runtime_error("Server settings answer has no \"settings\" member");
    const nlohmann::json& settings = answer["settings"];
    if (settings.is_null()) return std::nullopt;
    return settings;
}

}  // namespace quillet::api
