// Program-wide constants shared by every module.
#pragma once
#include <cstdint>
#include <string>

namespace quillet {

inline constexpr const char* APP_NAME = "Broval Quillet";
inline constexpr const char* USER_AGENT_NAME = "BrovalQuillet";
inline constexpr const char* _SHORT_APP_NAME = "BQT";
// IPv4 loopback: a socket bound to this address can be reached only from the same machine.
inline constexpr const char* HOST = "127.0.0.1";
// Above 1023, so binding it needs no special rights on Linux or macOS.
inline constexpr int PORT = 9404;
inline constexpr const char* HTTP_PREFIX = "http://";
inline constexpr const char* HTTPS_PREFIX = "https://";
inline constexpr const char* WINDOWS = "Windows";
inline constexpr const char* MAC = "Mac";

// Context tags: the trailing blanks are part of the tag.
inline constexpr const char* CTX_CLIENT = "CLIENT  ";
// Two blanks pad this to eight characters, the width of CLIENT and MONITOR; shorter tags such as
// "PROC " have one blank and are not aligned.
inline constexpr const char* CTX_NOTIFY = "NOTIFY  ";
inline constexpr const char* CTX_MONITOR = "MONITOR ";
inline constexpr const char* CTX_PROC = "PROC ";
inline constexpr const char* CTX_MAIN = "MAIN ";
inline constexpr const char* CTX_SYSTRAY = "SYSTRAY ";
inline constexpr const char* CTX_UTIL = "UTIL ";
inline constexpr const char* CTX_DB = "DB ";
inline constexpr const char* CTX_TRACKING = "TRACKING ";
// Carries no trailing blank, nor do CERT and ENGINE.
inline constexpr const char* CTX_SERVER_SETTINGS = "SERVER_SETTINGS";
inline constexpr const char* CTX_CERT = "CERT";
inline constexpr const char* CTX_API_CFS = "API.CFS ";
inline constexpr const char* CTX_HTTP_CLIENT = "HTTP ";
// Tag of the bus and web-server lines of the error log.
inline constexpr const char* CTX_ENGINE = "ENGINE";

// Schedules, in seconds.
inline constexpr int MONITOR_FREQUENCY = 1;
// 21600 / 3600 = 6 hours.
inline constexpr int DEVICE_TRACKING_FREQUENCY = 21600;
inline constexpr int INITIAL_DEVICE_TRACKING_DELAY = 5;
inline constexpr int APPLY_SETTINGS_FREQUENCY = 1800;
inline constexpr int APPLY_SETTINGS_INITIAL_DELAY = 1;
inline constexpr int CERT_UPDATE_INITIAL_DELAY = 15;
// Eight hours, so 604800 / 28800 = 21 retries fit into one regular weekly period.
inline constexpr int CERT_UPDATE_RETRY_FREQ = 28800;
inline constexpr int CERT_UPDATE_FREQUENCY = 604800;
inline constexpr int CERT_UPDATE_JITTER = 600;
inline constexpr int RETRY_CONNECTION_INTERVAL = 1800;
// 150 days (150 * 86400). It fits an int as seconds, but multiplied by 1000 for milliseconds it
// would exceed 2147483647, so widen it first.
inline constexpr int FILE_DELETE_MAX_TIMEOUT = 12960000;
inline constexpr int SENTRY_DELIVERY_FREQUENCY = 60;

// Logging.
inline constexpr const char* LOG_SYSTEM_FNAME = "system.log";
inline constexpr const char* LOG_ACCESS_FNAME = "access.log";
inline constexpr const char* LOG_ERROR_FNAME = "error.log";
inline constexpr std::int64_t KILOBYTE = 1024;
inline constexpr std::int64_t MEGABYTE = 1024 * 1024;
// 5242880 bytes. The product is computed as int and widened afterwards, so a limit of 2 GiB or
// more needs a 64-bit first factor.
inline constexpr std::int64_t MAX_LOG_FILE_SIZE = 5 * 1024 * 1024;
inline constexpr int LOG_BACKUP_COUNT = 5;

// Local files.
inline constexpr const char* PRIVATE_KEY_FNAME = "pkey.txt";
inline constexpr const char* CERT_FNAME = "cert.txt";
inline constexpr const char* CONFIG_FNAME = "config.txt";
inline constexpr const char* FNAME_DONE_INSTALL = ".done_installation";

// Edited files.
inline constexpr const char* STORE_TYPE_CFS = "CFS";
inline constexpr int LOCK_TIMEOUT = 660;
// Must stay below LOCK_TIMEOUT: 660 - 540 leaves 120 for a refresh to land before the lock runs
// out.
inline constexpr int LOCK_REFRESH_INTERVAL = 540;
inline constexpr int MAX_RETRIES = 9;
inline constexpr int MAX_LOCK_ATTEMPTS = 3;
inline constexpr int FILE_CLEANUP_DELAY = 60;
inline constexpr int FILE_CHANGED_RECENTLY_TIME = 10;
inline constexpr int UI_REFRESH_WAIT_TIMEOUT = 1800;

}  // namespace quillet
