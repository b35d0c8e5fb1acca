// The file-server client of one user key (user name, cfs_url).
//
// Each operation is one HTTP request through HTTPClient, authenticated with the user's OAuth
// access token, which is read from the keystore again for every request. HTTP statuses are
// returned, never raised; transport failures raise the classes of http_client/exceptions.hpp,
// except where an operation says it raises nothing.
//
// Objects are shared by many threads: everything but the cookie map is fixed at construction,
// and the cookie map is replaced as a whole under a lock.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client/client.hpp"

namespace quillet::api {

class Broval {
  public:
    // Reads the device id, the local user id and that user's stored cookies from the database.
    // Throws db::DatabaseError on a database failure and json_read::Error when the stored
    // cookie text is not JSON (or nests too deeply).
    Broval(std::string user, std::string cfs_url, bool development = false);
    Broval(const Broval&) = delete;
    Broval& operator=(const Broval&) = delete;

    const std::string& user() const { return user_; }
    const std::string& cfs_url() const { return cfs_url_; }
    // The device id; empty when the user row has none.
    const std::string& uuid() const { return uuid_; }
    // "public-api" or "api".
    const std::string& api() const { return api_; }
    const http_client::HTTPClient& http_client() const { return http_client_; }

    // Replaces the cookie map by the one of a JSON object text (anything but an object gives no
    // cookies). Throws nlohmann::json::parse_error when the text is not JSON.
    void set_cookies(const std::string& json_text);
    http_client::Cookies cookies() const;

    // The keystore's token for uuid; none (after an error line) when the keystore has no usable
    // token. Other failures (credential store, database) are raised.
    std::optional<std::string> get_access_token() const;
    // User-Agent, Broval-Client-Id, X-Broval-Action-Source and Connection: Keep-Alive.
    http_client::Headers get_common_headers() const;
    // `url_template` filled with cfs_url, the percent-encoded cfs_path, api and uuid; "https://"
    // is put in front when the result has no http(s) scheme.
    std::string get_url(std::string_view url_template, std::string_view cfs_path = {}) const;

    // Downloads cfs_path into local_path (whatever the status; a non-200 status is logged),
    // within the bounds of http_client::DownloadLimits. The transfer ends when `cancel` turns
    // true.
    http_client::Response get_file(const std::string& cfs_path, const std::string& local_path,
                                   std::shared_ptr<const std::atomic<bool>> cancel = nullptr);
    // Uploads the file at local_path to cfs_path, streamed from its start. Throws
    // std::system_error when the local file cannot be opened.
    http_client::Response post_file(const std::string& cfs_path, const std::string& local_path);
    // Asks for a lock of `timeout` seconds (default LOCK_TIMEOUT), renewing `lock_token` when
    // given; a 200 answer holds the new "lock_token".
    http_client::Response lock_file(const std::string& cfs_path,
                                    const std::optional<std::string>& lock_token = std::nullopt,
                                    std::optional<int> timeout = std::nullopt);
    http_client::Response unlock_file(const std::string& cfs_path, const std::string& lock_token);
    // The file's metadata; its JSON answer holds "canUserLockFile".
    http_client::Response get_file_metadata(const std::string& cfs_path);

    // Reports this device to the server. Raises nothing; failures are logged.
    void post_device_tracking_info();
    // True when the server answers its reachability probe. Raises nothing.
    // A probe under way ends soon after `cancel` turns true (then: false).
    bool is_online(std::shared_ptr<const std::atomic<bool>> cancel = nullptr);
    // The "settings" member of the server's client settings; none when the request fails or the
    // status is not 200. A 200 answer that is not JSON, or lacks "settings", raises.
    std::optional<nlohmann::json> get_server_settings();

  private:
    http_client::CallOptions options_with_cookies(http_client::Headers* headers) const;

    std::string user_;
    std::string cfs_url_;
    std::string uuid_;
    std::string api_;
    mutable std::mutex cookies_lock_;
    http_client::Cookies cookies_;
    http_client::HTTPClient http_client_;
};

// Percent-encodes the UTF-8 bytes of `path`: A-Z, a-z, 0-9, "_", ".", "-", "~" and "/" stay,
// every other byte becomes "%" and two upper-case hexadecimal digits.
std::string quote_path(std::string_view path);

// The cookie map for log lines: names with their values masked.
std::string cookies_for_log(const http_client::Cookies& cookies);

}  // namespace quillet::api
