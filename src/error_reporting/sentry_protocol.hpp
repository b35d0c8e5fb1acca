// The error-reporting wire protocol: DSNs, the authentication header, events built from log
// records, stack frames, envelopes and the rate-limit header.
//
// Everything here is pure data and text: nothing is sent, nothing is queued. The service that
// decides what to send and when lives in error_reporting/sentry_client.hpp.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::sentry_wire {

// Protocol version announced in the authentication header.
inline constexpr int PROTOCOL_VERSION = 7;
// The name of this client in "sentry_client", the User-Agent and the event's "sdk".
inline constexpr const char* SDK_NAME = "broval.quillet";

// A DSN that does not parse.
class BadDsn : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// "<scheme>://<public_key>[:<secret_key>]@<host>[:<port>]/[<path>/]<project_id>"
struct Dsn {
    std::string scheme;      // "https" or "http"
    std::string public_key;  // non-empty
    std::string secret_key;  // empty when the DSN has none
    std::string host;        // lower case; an IPv6 literal keeps its brackets
    int port = 0;            // 0: the scheme's default
    std::string path;        // "" or "/prefix" (no trailing slash)
    std::string project_id;  // digits only

    // Throws BadDsn naming what is wrong (never echoing the secret key).
    static Dsn parse(std::string_view text);

    // "<host>" or "<host>:<port>".
    std::string netloc() const;
    // "<scheme>://<netloc><path>/api/<project_id>/store/" and ".../envelope/".
    std::string store_url() const;
    std::string envelope_url() const;
    // The "X-Sentry-Auth" value:
    // "Sentry sentry_key=<public>, sentry_version=7, sentry_client=<client>"
    // followed by ", sentry_secret=<secret>" when the DSN has one.
    std::string auth_header(std::string_view client) const;
};

// "<SDK_NAME>/<version>", the client identification.
std::string client_identification(std::string_view version);

// A fresh event id: 32 lower-case hexadecimal digits from the system's random generator.
std::string new_event_id();

// Seconds since the epoch as "YYYY-MM-DDTHH:MM:SS.ffffffZ" (UTC, microseconds).
std::string format_timestamp(double seconds);

// ---- Stack frames ----

struct Frame {
    std::uint64_t instruction_addr = 0;
    std::string function;  // demangled where the symbol is known, else empty
    std::string package;   // the object file the address belongs to, else empty
    // Where that object file is loaded (given on Windows and macOS, whose frames often carry no
    // name: the address within the file is instruction_addr minus this); 0 when not given.
    std::uint64_t image_addr = 0;
};

// The calling thread's stack, innermost call first, leaving out the `skip` innermost frames
// (this function's own frame is never included). At most `max_frames` frames. Never throws.
// Functions are named from the dynamic symbols and, for the functions a program does not export,
// from its object file's symbol table; a stripped object leaves them unnamed.
std::vector<Frame> capture_stack(int skip = 0, int max_frames = 64);

// The running program's own object file (on Linux what /proc/self/exe names): the "package" of
// the program's frames, and so the `app_package` that marks them in_app.
std::string program_file();

// Frames in the protocol's order (outermost call first, as "frames" of a "stacktrace"):
// {"instruction_addr": "0x...", "function": ..., "package": ..., "image_addr": "0x...",
// "in_app": bool}; "function" and "package" are left out when empty, "image_addr" when 0. `in_app` is true for frames of `app_package`.
nlohmann::json frames_json(const std::vector<Frame>& innermost_first,
                           std::string_view app_package = {});

// ---- Scopes and events ----

// Data that applies to the events captured under it.
struct Scope {
    nlohmann::json user = nlohmann::json::object();  // e.g. {"username": "alice"}
    std::map<std::string, std::string> tags;
    nlohmann::json contexts = nlohmann::json::object();  // e.g. {"platform": {...}}
    nlohmann::json extra = nlohmann::json::object();

    // `inner` over this one: user replaced when inner's is not empty; tags, contexts and extras
    // merged key by key with inner's winning.
    Scope merged_with(const Scope& inner) const;
};

// What one error-level log record carries.
struct LogEvent {
    int level = 40;              // 10 debug ... 50 critical; maps to "debug", "info", "warning",
                                 // "error", "fatal"
    std::string logger;          // the context tag, trimmed
    std::string message;         // the formatted text; may hold bytes that are not UTF-8
    std::string exception_type;  // empty when the log call carried no exception
    std::string exception_value;
    std::vector<Frame> frames;    // the logging thread's stack, innermost first
    double timestamp = 0;         // seconds since the epoch
    std::uint64_t thread_id = 0;  // the logging thread's id; 0: the thread making the event
};

// Settings of the client that go into every event.
struct EventSettings {
    std::string release;      // "2.4.9"
    std::string environment;  // "prod" or "qa"
    std::string server_name;  // the computer's name; left out when empty
    std::string sdk_version;  // the program version
    std::string app_package;  // the program's own object file, for "in_app"
};

// The event JSON: "event_id", "timestamp", "platform": "native", "level", "logger", "message"
// {"formatted": ...}, "exception" {"values": [{"type", "value", "stacktrace": {"frames"}}]}
// when the record has an exception, else "threads" {"values": [{"id", "current": true,
// "stacktrace": {"frames"}}]} carrying the frames (no stack trace at all without frames), "tags",
// "user", "contexts", "extra", "release", "environment", "server_name", "sdk". Text that is not
// valid UTF-8 is kept with its bad bytes replaced by U+FFFD, so the event is always valid JSON.
// Texts are cut where the receiving side would cut them: the message, the exception text and
// every text of user, contexts and extras at 8192 characters, tag values at 200 (on one line).
nlohmann::json make_event(const LogEvent& record, const Scope& scope, const EventSettings& settings,
                          const std::string& event_id);

// Serializes JSON for the wire: compact, invalid UTF-8 replaced, never throws for valid json.
std::string to_wire(const nlohmann::json& value);

// ---- Envelopes ----

struct EnvelopeItem {
    nlohmann::json headers = nlohmann::json::object();  // at least "type"
    std::string payload;                                // raw bytes

    static EnvelopeItem from_event(const nlohmann::json& event);  // type "event"
    static EnvelopeItem from_json(std::string_view type, const nlohmann::json& payload);
    std::string type() const;
    // The rate-limit category of the item: "event" -> "error", "transaction" -> "transaction",
    // "session"/"sessions" -> "session", "attachment" -> "attachment", "client_report" ->
    // "internal", "profile" -> "profile", "check_in" -> "monitor", anything else "default".
    std::string data_category() const;
};

struct Envelope {
    nlohmann::json headers = nlohmann::json::object();  // e.g. {"event_id", "sent_at"}
    std::vector<EnvelopeItem> items;

    // Header line, then per item its header line (with "length" set to the payload's byte
    // count) and its payload line: "<headers>\n<item headers>\n<payload>\n...".
    std::string serialize() const;
    // Reads the format above back (items with or without "length"); throws std::invalid_argument
    // on malformed input. Used by tests and the fake server.
    static Envelope parse(std::string_view bytes);
};

// ---- Rate limits ----

// The longest hold a rate limit asks for that is taken as it is; longer ones are cut to it.
inline constexpr double MAX_RATE_LIMIT_SECONDS = 86400;

struct RateLimit {
    double seconds = 0;                   // 0 to MAX_RATE_LIMIT_SECONDS
    std::vector<std::string> categories;  // empty: every category
};

// Parses an "x-sentry-rate-limits" value: comma-separated "<seconds>:<cat;cat...>:<scope>..."
// entries; categories may be empty. Blanks anywhere are ignored. Seconds are digits with an
// optional fraction ("60", "60.5"); entries whose seconds are anything else (a sign, an exponent,
// "inf", "nan") or that have no ":" are skipped. Never throws.
std::vector<RateLimit> parse_rate_limits(std::string_view header);

}  // namespace quillet::sentry_wire
