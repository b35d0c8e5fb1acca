// Constants of the file-server API: URL templates, path words, time limits and fixed texts.
//
// URL templates use "%(name)s" fields, filled by Broval::get_url with cfs_url, api, cfs_path and
// uuid.
#pragma once
#include <cstddef>

#include "const/client_const.hpp"

namespace quillet::api {

// Path word of the REST interface: the public one in development set-ups, else the private one.
inline constexpr const char* API_PUBLIC = "public-api";
inline constexpr const char* API_PRIVATE = "api";

inline constexpr const char* BASE_URL = "%(cfs_url)s";
inline constexpr const char* URL_UPLOAD_DOWNLOAD = "%(cfs_url)s/%(api)s/v1/fs-content%(cfs_path)s";
inline constexpr const char* URL_LOCK_UNLOCK = "%(cfs_url)s/%(api)s/v1/fs%(cfs_path)s";
inline constexpr const char* URL_FILE_METADATA = "%(cfs_url)s/rest/public/1.0/fsi";
inline constexpr const char* URL_DEVICE_TRACKING = "%(cfs_url)s/rest/public/1.0/device/%(uuid)s";
inline constexpr const char* URL_ONLINE_CHECK = "%(cfs_url)s/downloads/test/bv-client-check.txt";
inline constexpr const char* URL_SERVER_SETTINGS = "%(cfs_url)s/v5/settings";

// Lock lifetime asked of the server (the monitor renews locks well before it runs out).
inline constexpr int DEFAULT_LOCK_TIMEOUT = quillet::LOCK_TIMEOUT;

// Time limits, in seconds.
inline constexpr long ONLINE_CHECK_TIMEOUT = 10;
inline constexpr long SERVER_SETTINGS_TIMEOUT = 10;

// Body of the reachability probe, once surrounding white space is removed.
inline constexpr const char* ONLINE_CHECK_CONTENT = "Broval Connect";
// The probe reads at most this many bytes of the answer: a longer one is not the expected body.
inline constexpr std::size_t ONLINE_CHECK_READ_LIMIT = 1024;

// Header names and fixed values.
inline constexpr const char* HEADER_USER_AGENT = "User-Agent";
inline constexpr const char* HEADER_CLIENT_ID = "Broval-Client-Id";
inline constexpr const char* HEADER_ACTION_SOURCE = "X-Broval-Action-Source";
inline constexpr const char* HEADER_CLIENT_REVISION = "Broval-Client-Revision";
inline constexpr const char* HEADER_ERROR_CODE = "X-Broval-ErrorCode";
inline constexpr const char* ACTION_SOURCE = "QUILLET";
inline constexpr const char* CONTENT_TYPE_JSON = "application/json";
inline constexpr const char* CONTENT_TYPE_DEFAULT = "application/octet-stream";

// Device type reported by the device-tracking post.
inline constexpr const char* DEVICE_TYPE = "BQT";

// Lock actions.
inline constexpr const char* ACTION_LOCK = "lock";
inline constexpr const char* ACTION_UNLOCK = "unlock";

}  // namespace quillet::api
