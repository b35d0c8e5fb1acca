// A stand-in for the cloud file server, for tests and for trying the service by hand.
//
// It serves real TLS (or plain HTTP) on 127.0.0.1, keeps files in a folder (the "store"),
// implements download, upload, lock/unlock, metadata, device tracking, the reachability probe and
// the client settings, stands in for the update server (certificate chain, static signature
// files) and publishes signed domain records, receives error reports (the "store" and "envelope"
// endpoints of the error-reporting protocol), records every request, and lets tests script the
// answer of any path (status, headers, body, delay, stalled transfer, dropped connection),
// optionally for the next N requests only. The optional control API under "/__control/" offers the
// same to other processes.
#pragma once
#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillet::testing {

// Bodies up to this size are kept in the request log.
inline constexpr std::size_t kFakeServerLoggedBodyMax = 64 * 1024;

// Error reports: the largest body (after gzip decoding) each endpoint accepts, 413 past it; and
// how much is kept of what was accepted (the newest events and envelopes, by count and by bytes).
inline constexpr std::size_t kFakeSentryEventMax = 1024 * 1024;
inline constexpr std::size_t kFakeSentryEnvelopeMax = 16 * 1024 * 1024;
inline constexpr std::size_t kFakeSentryKeptMax = 10'000;
inline constexpr std::size_t kFakeSentryKeptBytesMax = 32 * 1024 * 1024;

// The demo page's reports: the largest body accepted (413 past it), how many of the newest are
// kept, and how many files the page lists at most.
inline constexpr std::size_t kFakeDemoReportMax = 64 * 1024;
inline constexpr std::size_t kFakeDemoReportsKept = 2000;
inline constexpr std::size_t kFakeDemoFilesListed = 500;

// One request as the server received it.
struct RecordedRequest {
    std::uint64_t seq = 0;  // 1, 2, ... in order of arrival
    std::string method;
    std::string target;        // request target exactly as sent (percent-encoded, with the query)
    std::string path;          // percent-decoded path (the raw path when it cannot be decoded)
    std::string query;         // raw query string after '?', empty when none
    httplib::Headers headers;  // names compare case-insensitively
    std::size_t body_size = 0;
    std::string body;          // the whole body when body_logged
    bool body_logged = false;  // body_size <= kFakeServerLoggedBodyMax
    int status = 0;            // status answered; 0 while pending, -1: connection dropped or reset
    bool scripted = false;  // answered (or delayed) by a script
    double time = 0;        // get_clock().time() when received

    bool has_header(const std::string& name) const { return headers.count(name) > 0; }
    // First value of a header, empty when absent.
    std::string header(const std::string& name) const;
    // The body parsed as JSON; a discarded value when it is not JSON or was not logged.
    nlohmann::json json() const;
    nlohmann::json to_json() const;
};

// What a script does with a matching request.
enum class ScriptAction {
    respond,  // answer with status, headers and body
    stall,    // send the headers and the first `stall_after` bytes of the body, then go silent
    drop,     // close the connection without answering
    reset,    // abort the connection with a TCP reset, as a broken network path does
    pass,     // only wait `delay`, then answer as the server normally would
};

// The scripted answer of one path. Aggregate: use designated initializers in declaration order,
// e.g. {.path = "/v5/settings", .status = 500, .times = 1}.
struct ScriptedResponse {
    std::string path{};    // exact path, percent-decoded or exactly as sent; no query
    std::string method{};  // empty: every method
    ScriptAction action = ScriptAction::respond;
    int status = 200;
    httplib::Headers headers{};
    std::string body{};
    std::string content_type = "text/plain";  // unless `headers` has a Content-Type
    bool gzip = false;  // send the body gzip-compressed with "Content-Encoding: gzip"
    double delay = 0;   // real seconds to wait before acting (a client's time limit is real time)
    std::optional<std::size_t>
        stall_after{};        // stall: bytes sent before going silent (default half)
    double stall_for = 3600;  // stall: real seconds of silence before the connection is closed
    int times = -1;           // how many requests it answers; -1: all of them

    static ScriptedResponse from_json(const nlohmann::json& j);  // throws on bad input
};

struct FakeFileServerOptions {
    std::string cert_file{};  // PEM chain (leaf first); empty together with key_file: plain HTTP
    std::string key_file{};
    int port = 0;                   // 0: any free port
    std::filesystem::path store{};  // empty: a private temporary folder, removed with the server
    bool control_api = false;       // serve "/__control/..." (the program turns it on)
    double sample_rate = 1.0;       // "sentrySampleRate" of /v5/settings
    // Error reports are accepted for this public key and project id only (see sentry_dsn()).
    std::string sentry_key = "0123456789abcdef0123456789abcdef";  // letters and digits
    std::string sentry_project = "2";                             // digits
    // Called after each logged request has been answered (the program's --verbose output).
    std::function<void(const RecordedRequest&)> on_request{};
    // The demo page at "/": the local service it talks to (empty: "https://<the build's local
    // host name>:9404") and the user it edits as when its address names none ("?user=").
    std::string service_url{};
    std::string demo_user{};
};

// A lock held on a file of the store.
struct FakeLock {
    std::string token;
    std::string owner;      // user bound to the OAuth token, or "token:<token>" when none
    double expires_at = 0;  // on the server's lock clock (see now())
};

class FakeFileServer {
  public:
    explicit FakeFileServer(FakeFileServerOptions options = {});
    ~FakeFileServer();
    FakeFileServer(const FakeFileServer&) = delete;
    FakeFileServer& operator=(const FakeFileServer&) = delete;

    // Binds 127.0.0.1 and starts serving; throws std::runtime_error when the certificate or key
    // cannot be loaded or the port cannot be bound.
    void start();
    // Stops serving; wakes every delayed or stalled answer. Safe to call twice.
    void stop();
    // Ends the delays and stalls of every request received so far, waiting or about to wait, as
    // if their time had run out: a delayed answer is sent, a stalled one is closed. A test holds an
    // answer for as long as it needs with a delay far longer than the test, and lets it go with
    // this once it has seen the request arrive.
    void release_waits();
    bool running() const;
    int port() const;
    bool tls() const;
    std::string base_url() const;  // "https://127.0.0.1:<port>" or "http://..."
    const std::filesystem::path& store() const { return store_; }

    // Accepted OAuth tokens; a token may be bound to a user name (the owner of its locks).
    void add_token(const std::string& token, const std::string& user = "");
    void remove_token(const std::string& token);

    // Files by server path ("/folder/name.ext", not percent-encoded). put_file replaces the file
    // atomically and bumps its version; throws std::invalid_argument for a path leaving the store.
    void put_file(const std::string& path, const std::string& content);
    std::optional<std::string> file_content(const std::string& path) const;
    int file_version(const std::string& path) const;  // 0 when the file does not exist
    void remove_file(const std::string& path);

    // The unexpired lock of a file, if any.
    std::optional<FakeLock> lock_of(const std::string& path) const;
    // Locks a file as `owner` (someone else editing it); returns the lock token. Throws
    // std::runtime_error when another unexpired lock holds it or the file does not exist.
    std::string lock_file(const std::string& path, const std::string& owner, double timeout = 660);
    void force_unlock(const std::string& path);
    // The lock clock: get_clock().monotonic() plus an offset that advance_time() moves (for a
    // server in another process, where a FakeClock cannot reach).
    double now() const;
    void advance_time(double seconds);

    // Scripts; the newest matching script with uses left answers. Returns the script's id.
    int script(ScriptedResponse s);
    void remove_script(int id);
    void clear_scripts();

    std::vector<RecordedRequest> requests() const;
    // Requests whose decoded path is `path` (and method `method`, when given).
    std::vector<RecordedRequest> requests_to(const std::string& path,
                                             const std::string& method = "") const;
    void clear_requests();

    // Device-tracking bodies posted for a device id, oldest first.
    std::vector<nlohmann::json> tracking(const std::string& uuid) const;
    std::map<std::string, std::vector<nlohmann::json>> all_tracking() const;
    void set_sample_rate(double rate);

    // The address a reporting client is configured with: "<scheme>://<key>@127.0.0.1:<port>/<id>".
    std::string sentry_dsn() const;
    // Accepted error events, oldest first: bodies of the store endpoint and the "event" items of
    // envelopes. At most kFakeSentryKeptMax (and kFakeSentryKeptBytesMax), the oldest go first.
    std::vector<nlohmann::json> sentry_events() const;
    // Accepted envelope bodies exactly as received (after gzip decoding), oldest first; bounded
    // like the events.
    std::vector<std::string> sentry_envelopes() const;
    void clear_sentry();

    // The update server's certificate chain, "GET /quillet/2.X/cert": 200 with the chain, an
    // "ETag" of its lower-case MD5 in double quotes and "Last-Modified" when given (an HTTP
    // date); 304 when "If-None-Match" equals that ETag; 404 while none is set (nullopt).
    void set_certificate(std::optional<std::string> chain_pem, std::string last_modified = "");
    // While true the certificate path answers 410 (no more updates), whatever is set.
    void set_certificate_gone(bool gone);
    // The signed domain record of a key revision, "GET /rest/public/1.0/workgroup/signature
    // ?revision=N" (application/json, served as is); 404 for revisions without one.
    void set_signature(int revision, std::string document);
    // A static signature file of the update server, "GET /quillet/signatures/<file_name>" (e.g.
    // "files.example.test.1.json"); 404 for names without one.
    void set_fallback_signature(const std::string& file_name, std::string document);

    // The local service's address the demo page uses.
    std::string service_url() const;
    // What the demo pages posted to "POST /__demo/report" (JSON objects), oldest first; the
    // newest kFakeDemoReportsKept.
    std::vector<nlohmann::json> demo_reports() const;
    void clear_demo_reports();

  private:
    struct FileState {
        int version = 0;
        std::optional<FakeLock> lock;
    };
    struct Script {
        int id;
        ScriptedResponse r;
    };
    // The newest values pushed, within kFakeSentryKeptMax values and kFakeSentryKeptBytesMax
    // bytes (each value's size as received).
    template <class T>
    struct KeptNewest {
        std::deque<std::pair<T, std::size_t>> items;
        std::size_t bytes = 0;
        void push(T value, std::size_t size);
        std::vector<T> values() const;
        void clear();
    };

    void dispatch(const httplib::Request& req, httplib::Response& res);
    void handle_control(const httplib::Request& req, httplib::Response& res,
                        const std::string& path);
    void handle_real(const httplib::Request& req, httplib::Response& res,
                     const std::string& raw_path, const std::string& decoded, bool decoded_ok);
    bool apply_script(const ScriptedResponse& s, std::uint64_t seq, const httplib::Request& req,
                      httplib::Response& res, int& status);
    std::optional<std::string> check_auth(const httplib::Request& req, httplib::Response& res);
    void handle_content(const httplib::Request& req, httplib::Response& res,
                        const std::string& raw_file_path, const std::string& owner);
    void handle_lock(const httplib::Request& req, httplib::Response& res,
                     const std::string& raw_file_path, const std::string& owner);
    void handle_metadata(const httplib::Request& req, httplib::Response& res,
                         const std::string& owner);
    void handle_tracking(const httplib::Request& req, httplib::Response& res,
                         const std::string& uuid);
    void handle_certificate(const httplib::Request& req, httplib::Response& res);
    // The demo page, the sign-in and the report path; false when `decoded` is none of them.
    bool handle_demo(const httplib::Request& req, httplib::Response& res,
                     const std::string& raw_path, const std::string& decoded, bool decoded_ok);
    std::vector<std::string> listed_files() const;
    void handle_sentry(const httplib::Request& req, httplib::Response& res,
                       const std::string& project, bool envelope);
    // Why the request's "X-Sentry-Auth" header is not acceptable; nullopt when it is.
    std::optional<std::string> sentry_auth_error(const httplib::Request& req) const;

    // Validated store path for a decoded server path; nullopt when it is not acceptable.
    std::optional<std::string> normalize(const std::string& decoded) const;
    std::filesystem::path local_path(const std::string& normalized) const;
    void write_atomically(const std::filesystem::path& target, const std::string& content);
    std::optional<FakeLock> live_lock_locked(const std::string& key) const;
    bool wait_real(double seconds, std::uint64_t seq, int fd);

    FakeFileServerOptions options_;
    std::filesystem::path store_;
    bool own_store_ = false;

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool running_ = false;

    mutable std::mutex m_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::uint64_t released_below_ = 0;  // requests with a lower number wait no more
    std::map<std::string, std::string> tokens_;  // token -> user
    std::map<std::string, FileState> files_;
    std::vector<Script> scripts_;
    int next_script_id_ = 1;
    std::vector<RecordedRequest> log_;
    std::uint64_t next_seq_ = 1;
    std::map<std::string, std::vector<nlohmann::json>> tracking_;
    double sample_rate_ = 1.0;
    KeptNewest<nlohmann::json> sentry_events_;
    KeptNewest<std::string> sentry_envelopes_;
    std::optional<std::string> cert_chain_;
    std::string cert_last_modified_;
    bool cert_gone_ = false;
    std::map<int, std::string> signatures_;                   // key revision -> document
    std::map<std::string, std::string> fallback_signatures_;  // file name -> document
    std::deque<nlohmann::json> demo_reports_;
    double time_offset_ = 0;
    std::uint64_t tmp_counter_ = 0;
};

// Percent-decodes `s`; nullopt for a malformed escape.
std::optional<std::string> fake_server_percent_decode(const std::string& s);

}  // namespace quillet::testing
