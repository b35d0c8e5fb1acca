// Reading HTTP/1.x requests of the local server: the request head, chunked bodies, query strings
// and JSON bodies. Every function here bounds what it accepts and reports a refused request as an
// HttpParseError carrying the status to answer with; none of them touches a socket.
#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet {

// ASCII case-insensitive equality, and whether `text` starts with `prefix` in that sense: header
// names and tokens compare that way.
bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// Header and parameter maps; header names compare without regard to case.
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
using WebHeaders = std::multimap<std::string, std::string, CaseLess>;
using WebParams = std::multimap<std::string, std::string>;

// Bounds on what one client may send and how long it may take.
struct HttpLimits {
    std::size_t max_request_line = 8192;   // longer: 414
    std::size_t max_head_bytes = 16384;    // request line and headers together; longer: 431
    std::size_t max_headers = 100;         // more: 431
    std::size_t max_body_bytes = 1 << 20;  // declared or decoded body; larger: 413
    std::size_t max_json_depth = 64;       // deeper JSON bodies: 400
    double request_timeout = 10;           // seconds for a whole request (head and body); then 408
    double keep_alive_timeout = 5;         // seconds an idle connection is kept open
    double write_timeout = 5;              // seconds to write one answer
    std::size_t keep_alive_max_count = 100;  // requests on one connection
    std::size_t max_connections = 512;     // open connections, idle ones closed first
    std::size_t worker_threads = 8;        // requests handled at once
    // Worker threads of each lane when the server sorts requests into lanes (HttpHooks::lane);
    // empty: a single lane of worker_threads.
    std::vector<std::size_t> lane_workers;
    // Lanes whose requests the reactor thread answers itself, without handing them to a worker
    // and back: for handlers that never block (answers from memory). Such a lane has no worker
    // threads. Its answers are written without blocking; a client that does not read one runs
    // out of write_timeout and is closed.
    std::vector<std::size_t> reactor_lanes;
    // Threads that carry out full TLS handshakes (the costly key operation of the server), so
    // that a new client never holds up the answers of others; 0: the reactor does them too.
    // Handshakes that resume a session stay on the reactor.
    std::size_t handshake_workers = 0;
    // Request bodies held at once across all connections, from their head until their handler
    // has returned; a request whose body would pass it is answered 503 (with Retry-After) and
    // its connection closed.
    std::size_t max_buffered_body_bytes = 64 << 20;
};

class HttpParseError : public std::runtime_error {
public:
    HttpParseError(int status, const std::string& message)
        : std::runtime_error(message), status(status) {}
    int status;
};

struct RequestHead {
    std::string method;
    std::string target;  // as sent: path and query string
    std::string path;    // percent-decoded, without the query string
    std::string query;   // after the first '?', as sent
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    WebHeaders headers;
    std::optional<std::size_t> content_length;
    bool chunked = false;
    bool keep_alive = true;       // what the client asked for (version and Connection)
    bool expect_continue = false;  // "Expect: 100-continue"
};

// Where the head ends in `buffer` (just after its blank line), or none while it is incomplete.
// Empty lines before the request line are part of the head.
std::optional<std::size_t> find_head_end(std::string_view buffer);

// Parses a complete head (as delimited by find_head_end). Refuses with 400 (malformed), 413 (a
// declared body over the bound), 414, 417, 431, 501 (an unknown transfer coding) or 505.
RequestHead parse_request_head(std::string_view head, const HttpLimits& limits);

// Checks a head still being received: raises 414 or 431 once `partial` can no longer become an
// acceptable head.
void check_partial_head(std::string_view partial, const HttpLimits& limits);

// Decodes a chunked body as it arrives; the decoded body is bounded (413).
class ChunkedDecoder {
public:
    explicit ChunkedDecoder(std::size_t max_body) : max_body_(max_body) {}
    // Consumes bytes from the front of `data`; returns how many were used. Stops at the end of
    // the body (done()), leaving what follows for the next request.
    std::size_t feed(std::string_view data);
    bool done() const { return state_ == State::Done; }
    std::string& body() { return body_; }

private:
    enum class State { Size, Data, DataEnd, Trailer, Done };
    State state_ = State::Size;
    std::size_t max_body_;
    std::size_t remaining_ = 0;
    std::size_t trailer_bytes_ = 0;
    std::string line_;
    std::string body_;
};

// Percent-decoding; `plus_as_space` for query strings and form bodies. Invalid escapes stay as
// they are.
std::string url_decode(std::string_view text, bool plus_as_space);
// Adds the fields of a query string or url-encoded form body to `params`.
void parse_query(std::string_view text, WebParams& params);

// True when a Content-Type value names application/json (parameters ignored).
bool is_json_content_type(std::string_view value);
// Parses a JSON request body; raises 400 when it is empty, malformed or nested too deeply.
nlohmann::json parse_json_body(std::string_view body, const HttpLimits& limits);

// Reason phrase of a status code ("OK", "Not Found", ...); "Unknown" for others.
const char* status_reason(int status);

}  // namespace quillet
