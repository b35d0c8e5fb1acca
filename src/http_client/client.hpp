// The service's outgoing HTTP(S) client.
//
// One call performs one request synchronously over a fresh libcurl transfer and returns a
// Response whose body is in memory, in an anonymous temporary file (beyond 1 MiB) or in a named
// file. HTTP statuses never raise; transport failures raise the classes of exceptions.hpp.
//
// Credentials (the auth object's Authorization header and the cookies) are sent over HTTPS only,
// and only to the host, port and scheme of the URL: a redirect elsewhere goes out without them,
// and a redirect to plain HTTP is not followed. An answer that is not a download is bounded
// (CallOptions::content_limit, after decoding); a larger one raises HTTPClientError. A download is
// bounded by the free space of its file system, by its declared length and by its pace (see
// DownloadLimits).
//
//   HTTPClient client(std::make_shared<OAuth2>(token_function));
//   Headers headers{{"Accept", "application/json"}};
//   auto resp = client.get(url, {.headers = &headers, .timeout = 10});
//   if (resp.status_code() == 200) use(resp.json());
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "http_client/auth.hpp"
#include "http_client/constants.hpp"
#include "http_client/exceptions.hpp"
#include "http_client/utils.hpp"
#include "util/fs_native.hpp"

namespace quillet::http_client {

class CurlAdapter;

struct HTTPMethods {
    static constexpr const char* GET = "get";
    static constexpr const char* POST = "post";
};

// Body of a POST:
//  - a JSON value (map): sent as JSON text with ", " and ": " separators, non-ASCII as \u escapes;
//  - a text: must be JSON whose value is not empty (not {}, [], "", 0, false or null), sent as is;
//    otherwise the call fails with std::invalid_argument before anything is sent;
//  - an open file or stream: sent from its first byte whatever its position, its size taken by
//    seeking to its end. The caller keeps it open for the call.
class PostData {
  public:
    using Value = std::variant<nlohmann::ordered_json, std::string, std::FILE*, std::istream*>;

    PostData(nlohmann::ordered_json map) : value_(std::move(map)) {}
    PostData(const nlohmann::json& map) : value_(nlohmann::ordered_json(map)) {}
    PostData(std::string text) : value_(std::move(text)) {}
    PostData(const char* text) : value_(std::string(text)) {}
    PostData(std::FILE* file) : value_(file) {}
    PostData(std::istream& stream) : value_(&stream) {}

    const Value& value() const { return value_; }

  private:
    Value value_;
};

// The bounds of a download (a GET with download_to_path). The defaults are the service's.
//
// Space: an answer that declares its length is refused before anything is written when that
// length would leave less than the free-space margin on the target's file system; while the body
// arrives, the transfer stops as soon as the next block would (NotEnoughSpace).
//
// Size, counted after decoding: an answer that declares its length and is not content-encoded may
// bring exactly that many bytes; one that is encoded (gzip) at most max(declared * encoded_ratio,
// declared + encoded_slack); one without a declared length at most the "max_download_size"
// setting. Past the bound the transfer stops (DownloadTooLarge).
//
// In both cases the partial file is removed and nothing is left at the target path.
//
// Pace: after `grace_seconds` the transfer must have brought at least `min_rate` bytes per second
// on average since it began: it ends (ConnectTimeout) once the time since the start exceeds
// grace_seconds + bytes received / min_rate. A download that has kept at least that average is
// never cut, however long it takes; a drip of a few bytes a second ends shortly after the grace
// time, and one that declares its length ends by grace_seconds + declared length / min_rate at
// the latest. Time is that of the process clock (util/clock.hpp).
struct DownloadLimits {
    // Space kept free on the target's file system: this fraction of its size, at most
    // `max_free_margin` bytes.
    double free_margin_fraction = 0.01;
    std::uint64_t max_free_margin = 64 * MEGABYTE;
    // Ordinary documents shrink 2 to 10 times under gzip and even very repetitive text (logs,
    // sparse tables) stays below about 25 times; only degenerate content such as runs of one byte
    // approaches gzip's ceiling of about 1000. 32 leaves room above real documents while a bomb
    // writes at most a thirtieth of what it would inflate to; the slack covers small files.
    std::uint64_t encoded_ratio = 32;
    std::uint64_t encoded_slack = 16 * MEGABYTE;
    double grace_seconds = 60;
    // 16 KiB/s (128 kbit/s): below any link a document is edited over.
    double min_rate = 16 * 1024;
};

// One request.
class Request {
  public:
    Request(std::string http_method, std::optional<PostData> data, Headers* headers,
            std::optional<Cookies> cookies, bool stream, std::optional<long> timeout, bool use_auth,
            std::shared_ptr<CurlAdapter> adapter);

    const std::string& http_method() const { return http_method_; }
    const std::optional<PostData>& data() const { return data_; }
    // During the call: the caller's header map (or the request's own one when none was given);
    // afterwards: a copy of its final state.
    Headers& headers() { return live_headers_ ? *live_headers_ : headers_; }
    const Headers& headers() const { return live_headers_ ? *live_headers_ : headers_; }
    // The cookie text ("name=value; ..."), or none when no cookie map was given.
    const std::optional<std::string>& cookies() const { return cookies_; }
    bool stream() const { return stream_; }
    const std::optional<long>& timeout() const { return timeout_; }
    bool use_auth() const { return use_auth_; }
    // Limit of the whole transfer in seconds; none: only the connection and low-speed limits.
    const std::optional<long>& max_time() const { return max_time_; }
    void set_max_time(std::optional<long> seconds) { max_time_ = seconds; }
    const std::shared_ptr<const std::atomic<bool>>& cancel() const { return cancel_; }
    void set_cancel(std::shared_ptr<const std::atomic<bool>> flag) { cancel_ = std::move(flag); }
    // The bounds applied when the body is downloaded to a file.
    const DownloadLimits& download_limits() const { return download_limits_; }
    void set_download_limits(const DownloadLimits& limits) { download_limits_ = limits; }
    const std::shared_ptr<CurlAdapter>& adapter() const { return adapter_; }

    // Ends the call: keeps a copy of the header map and lets go of the caller's.
    void finish();

  private:
    std::string http_method_;
    std::optional<PostData> data_;
    Headers headers_;
    Headers* live_headers_ = nullptr;
    std::optional<std::string> cookies_;
    bool stream_ = false;
    std::optional<long> timeout_;
    bool use_auth_ = true;
    std::optional<long> max_time_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
    DownloadLimits download_limits_;
    std::shared_ptr<CurlAdapter> adapter_;
};

// Collects response header lines into a case-insensitive map. Lines without ':' (status lines,
// the blank line ending a header block) are ignored; a later line of the same name replaces the
// earlier value, so the headers of all responses of a redirect chain merge, later ones winning.
class HeaderCallback {
  public:
    void collect(std::string_view raw_line);
    Headers headers;
    // The Content-Encoding of the last response alone (empty when it has none): it tells whether
    // the body arriving is decoded on the way.
    std::string last_encoding;
};

// Where the body of a response is written and read back from.
class BodyStore {
  public:
    virtual ~BodyStore() = default;
    // Writes the whole block; false on failure.
    virtual bool write(const char* data, std::size_t size) = 0;
    // Reads up to `size` bytes from the current read position (the start after `rewind`);
    // 0 at the end. Throws std::system_error on a read failure.
    virtual std::size_t read(char* data, std::size_t size) = 0;
    virtual void rewind() = 0;
    virtual void close() = 0;
};

// Body store that keeps up to MEGABYTE bytes in memory and moves everything to an anonymous
// temporary file once the body grows beyond that.
class SpooledBodyStore : public BodyStore {
  public:
    explicit SpooledBodyStore(std::size_t max_memory = MEGABYTE);
    ~SpooledBodyStore() override;
    bool write(const char* data, std::size_t size) override;
    std::size_t read(char* data, std::size_t size) override;
    void rewind() override;
    void close() override;
    // True once the body has moved to the temporary file.
    bool rolled_over() const { return file_.is_open(); }

  private:
    std::size_t max_memory_;
    std::string memory_;
    std::size_t read_pos_ = 0;
    native_fs::File file_;
};

class Response;

// The chunks of a response body, for range-for: `for (const std::string& c : resp.iter_content())`.
class ContentChunks {
  public:
    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = std::string;
        using difference_type = std::ptrdiff_t;
        using reference = const std::string&;
        using pointer = const std::string*;

        iterator() = default;
        explicit iterator(ContentChunks* owner);
        reference operator*() const { return owner_->chunk_; }
        pointer operator->() const { return &owner_->chunk_; }
        iterator& operator++();
        void operator++(int) { ++*this; }
        bool operator==(std::default_sentinel_t) const { return !owner_ || owner_->done_; }

      private:
        ContentChunks* owner_ = nullptr;
    };

    ContentChunks(Response& response, std::size_t chunk_size)
        : response_(&response), chunk_size_(chunk_size) {}
    iterator begin() { return iterator(this); }
    std::default_sentinel_t end() const { return {}; }

  private:
    friend class iterator;
    void advance();

    Response* response_;
    std::size_t chunk_size_;
    std::size_t offset_ = 0;
    std::string chunk_;
    std::unique_ptr<BodyStore> file_;  // a finished download, read back from its file
    bool started_ = false;
    bool done_ = false;
};

// The answer to one request.
class Response {
  public:
    static constexpr std::size_t ITER_CHUNK_SIZE = 10240;
    static constexpr const char* DOWNLOAD_SUFFIX = ".downloading";

    // `content_limit` bounds the body of an answer that is not a download (see write_body).
    Response(std::shared_ptr<Request> request, bool stream,
             std::optional<std::string> download_to_path,
             std::size_t content_limit = MAX_CONTENT_SIZE);
    ~Response();
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    Response(const Response&) = delete;
    Response& operator=(const Response&) = delete;

    // The HTTP status of the last response received; 0 when none arrived.
    long status_code() const;
    // The collected response headers.
    const Headers& headers() const { return header_callback_.headers; }
    // Content-Type of the last response, as libcurl reports it.
    std::optional<std::string> content_type() const;

    // The whole body (empty when there is none), kept once read. A body that is not streamed is
    // loaded from its store at the first call (so a large one never sits in memory unless asked
    // for) and can be read any number of times; a download is read back from its file. A
    // streamed body can be read once, through this or iter_content; reading it again after
    // iter_content raises std::logic_error.
    const std::string& content();
    // The body in chunks of at most `chunk_size` bytes, from its start. Reading every chunk of a
    // streamed body closes its store.
    ContentChunks iter_content(std::size_t chunk_size = ITER_CHUNK_SIZE) {
        return ContentChunks(*this, chunk_size);
    }
    // The body parsed as JSON; HTTPClientError "Response is not JSON serializable" otherwise.
    nlohmann::json json();

    // download_to_path followed by ".downloading"; none without a download path.
    std::optional<std::string> temp_file_path() const;
    const std::optional<std::string>& download_to_path() const { return download_to_path_; }
    bool stream() const { return stream_; }
    const Request& request() const { return *request_; }
    const std::shared_ptr<Request>& request_ptr() const { return request_; }
    // True when the body went to an anonymous temporary file because it grew beyond 1 MiB.
    bool body_in_temp_file() const;
    // True when the body was cut at the content limit: the transfer stopped there and the body
    // holds its first `content_limit` bytes.
    bool truncated() const { return over_limit_; }

    // Why a download was stopped before its end, if it was.
    struct DownloadStop {
        enum class Kind { none, no_space, too_large };
        Kind kind = Kind::none;
        std::string message;
        std::uint64_t size = 0;  // no_space: the bytes that did not fit; too_large: the bound
    };
    const DownloadStop& download_stop() const { return download_stop_; }

    // ---- used by the transfer ----
    HeaderCallback& header_callback() { return header_callback_; }
    // The body store, opened at the first call: with a download path the file "<path>.downloading"
    // (created or truncated, owner-only; std::system_error when it cannot be), else a spooled
    // store. Nothing is opened for a transfer that fails before any byte of the body arrives.
    BodyStore& body_store();
    // Called before the first block of a download's body: `declared` is the length the answer
    // declares (none without one) and `encoded` tells whether it is content-encoded. Checks the
    // declared length against the free space and sets the bound of the body (DownloadLimits);
    // false (download_stop() tells why) stops the transfer before anything is written.
    bool begin_download(std::optional<std::uint64_t> declared, bool encoded);
    // Writes the next block of the body, opening the store at the first one. An answer that is
    // not a download keeps at most `content_limit` bytes: past it, what fits is kept, the
    // response is marked truncated and false is returned, which stops the transfer. A download
    // stops (false) past its bound or when the block would leave too little free space. False
    // too when the store cannot take the block; std::system_error when it cannot be opened.
    bool write_body(const char* data, std::size_t size);
    // Closes and removes the partial file of a stopped download: nothing reaches the target.
    void discard_download();
    // Ends the response's scope. A download file is closed and renamed to the download path (also
    // after a failed transfer); a rename failure raises std::system_error.
    void close_scope();

  private:
    friend class ContentChunks;
    // Reads the next chunk of the body from the store; empty at the end (the store is closed).
    std::string read_chunk(std::size_t size);
    void close_store();
    // Stops the download for `kind` with `message`; always false.
    bool stop_download(DownloadStop::Kind kind, std::string message, std::uint64_t size);
    // True when `size` more bytes leave at least the margin free on the target's file system
    // (looked up again once the room seen last is used up); otherwise the download is stopped.
    bool make_room(std::uint64_t size);

    std::shared_ptr<Request> request_;
    std::shared_ptr<CurlAdapter> adapter_;
    bool stream_ = false;
    std::optional<std::string> download_to_path_;
    std::size_t content_limit_ = MAX_CONTENT_SIZE;
    std::size_t received_ = 0;  // body bytes taken so far
    bool over_limit_ = false;
    std::uint64_t download_bound_ = UINT64_MAX;  // most body bytes a download may bring
    std::uint64_t room_ = 0;  // bytes that may still be written before the space is looked up
    DownloadStop download_stop_;
    HeaderCallback header_callback_;
    std::unique_ptr<BodyStore> store_;
    bool store_opened_ = false;  // a store was opened at some point
    bool reading_ = false;       // the store has been rewound for reading
    bool consumed_ = false;      // the store was read to its end and closed
    std::optional<std::string> content_;
};

// Options of one call; all optional.
struct CallOptions {
    // Request headers; the client adds "X-Broval-Request-Id" and the auth object "Authorization"
    // to this very map. Null: a fresh map.
    Headers* headers = nullptr;
    // Cookies, sent as one "Cookie" header, over HTTPS to the URL's own host only.
    std::optional<Cookies> cookies = std::nullopt;
    // Connection timeout in seconds (default 30).
    std::optional<long> timeout = std::nullopt;
    // Limit of the whole transfer in seconds (default: none, only the connection timeout and the
    // low-speed limit apply).
    std::optional<long> max_time = std::nullopt;
    // When set, the transfer ends (CurlError, CURLE_ABORTED_BY_CALLBACK) within about a second
    // of the flag turning true: a service that stops does not wait for a slow server.
    std::shared_ptr<const std::atomic<bool>> cancel = nullptr;
    // Apply the auth object.
    bool use_auth = true;
    // Auth object for this call only; null: the client's.
    std::shared_ptr<const OAuth2> auth = nullptr;
    // Follow redirects for this call only; none: the client's setting.
    std::optional<bool> allow_redirects = std::nullopt;
    // Leave the body in its store for chunked reading.
    bool stream = false;
    // GET only: write the body to this file (through "<path>.downloading").
    std::optional<std::string> download_to_path = std::nullopt;
    // The bounds of that download.
    DownloadLimits download_limits = {};
    // Do not log transport failures of this call.
    bool skip_logs = false;
    // An answer that is not a download may hold at most this many bytes after decoding; a
    // larger one raises HTTPClientError (the transfer stops at the limit).
    std::size_t content_limit = MAX_CONTENT_SIZE;
    // Instead of raising, cut a larger answer at content_limit and return it
    // (Response::truncated()), for a caller that needs only the first bytes.
    bool truncate_at_limit = false;
};

class HTTPClient {
  public:
    explicit HTTPClient(std::shared_ptr<const OAuth2> auth = nullptr, bool allow_redirects = true);

    Response get(const std::string& url, CallOptions options = {}) const;
    Response post(const std::string& url, PostData data, CallOptions options = {}) const;

    const std::shared_ptr<const OAuth2>& auth() const { return auth_; }
    bool allow_redirects() const { return allow_redirects_; }

  private:
    Response request(const char* method, const std::string& url, std::optional<PostData> data,
                     CallOptions options) const;

    std::shared_ptr<const OAuth2> auth_;
    bool allow_redirects_;
};

}  // namespace quillet::http_client
