// Fixed values of the outgoing HTTP client and its libcurl transfers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>

namespace quillet::http_client {

// Header carrying a fresh random id on every request.
inline constexpr const char* BROVAL_REQUEST_ID_HEADER = "X-Broval-Request-Id";

inline constexpr long HTTP_TOO_MANY_REQUESTS = 429;

// Bodies up to this size stay in memory; larger ones move to an anonymous temporary file.
inline constexpr std::size_t MEGABYTE = 1048576;

// Default bound on the body of an answer that is not a file download, counted after gzip
// decoding: a larger one fails the call as a malformed answer. Downloads have bounds of their own
// (DownloadLimits in client.hpp).
inline constexpr std::size_t MAX_CONTENT_SIZE = 4 * MEGABYTE;

// A download looks up the free space of its file system again after at most this many bytes.
inline constexpr std::uint64_t SPACE_CHECK_INTERVAL = 8 * MEGABYTE;

// The only schemes a transfer may use, and the only one a redirect may lead to: a redirect never
// goes to plain HTTP.
inline constexpr const char* ALLOWED_PROTOCOLS = "http,https";
inline constexpr const char* ALLOWED_REDIRECT_PROTOCOLS = "https";

// libcurl's CURLOPT_HEADEROPT option number and its CURLHEADER_SEPARATE value (custom headers go
// to the server only, never to a proxy). Named apart from libcurl's own macros.
inline constexpr int CURL_OPT_HEADEROPT = 229;
inline constexpr long CURL_HEADER_SEPARATE = 1;

// TCP keep-alive: idle seconds before the first probe, seconds between probes.
inline constexpr long TCP_KEEPALIVE_IDLE = 120;
inline constexpr long TCP_KEEPALIVE_INTERVAL = 30;

// Default connection timeout in seconds.
inline constexpr long CONNECTION_TIMEOUT = 30;
// (connection timeout, low-speed time): a transfer moving less than 1 byte/s for the second
// value in seconds is aborted.
inline constexpr std::pair<long, long> REQUEST_TIMEOUT{30, 60};

// Maximum number of redirects followed.
inline constexpr long MAX_REDIRECTS = 5;

}  // namespace quillet::http_client
