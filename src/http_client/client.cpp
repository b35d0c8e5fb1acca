/*
 * Carries out one HTTP call and hands back its body. HTTPClient::request builds a Request and a
 * Response, lets a CurlAdapter run the transfer, and turns the outcome into a returned Response or
 * an exception. During the transfer header lines reach HeaderCallback::collect and body blocks
 * reach Response::write_body, which stores them in memory, in an anonymous temporary file or in a
 * file beside the download target. close_scope then moves a download into place, and it has to run
 * before content or ContentChunks reads that download back. A body that is not a download can be
 * read through once, unless content has cached it.
 */
#include "http_client/client.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "util/config.hpp"
#include "util/paths.hpp"

// After the log header: on Windows the transfer library's header brings in the system headers,
// whose ERROR macro would otherwise stand for the log level's name.
#include "http_client/adapters.hpp"
#include "util/json_read.hpp"

namespace quillet::http_client {

namespace {

// The file "<path>.downloading", written while the body arrives. It holds a user's document, so
// it is owner-only whatever the umask, also when a stale file of that name is reused; a
// symbolic link in its place is refused rather than followed.
class DownloadBodyStore : public BodyStore {
  public:
    explicit DownloadBodyStore(const std::string& path) {
        std::error_code ec;
        file_ = native_fs::File::open(path,
                                      {.read = false,
                                       .write = true,
                                       .create = native_fs::Create::create_or_truncate,
                                       .no_follow = true,
                                       .create_mode = 0600},
                                      ec);
        if (!file_) throw std::system_error(ec, "cannot open " + path);
        // The creation mode counts only for a new file, so the mode is set on the open file as
        // well, before a byte of the body is written.
        if (const std::error_code mode_ec = file_.set_mode(0600)) {
            close();
            throw std::system_error(mode_ec, "cannot restrict " + path);
        }
    }
    ~DownloadBodyStore() override { close(); }
    bool write(const char* data, std::size_t size) override {
        return file_.is_open() && file_.try_write_all(data, size);
    }
    // This store is only written to; the body is read through FileReadStore once the file has its
    // final name.
    std::size_t read(char*, std::size_t) override { return 0; }
    void rewind() override {}
    void close() override { file_.close(); }

  private:
    native_fs::File file_;
};

// Keeps the error code but replaces the message, so that both file-backed readers report a failed
// read alike.
std::size_t read_body(native_fs::File& file, char* data, std::size_t size) {
    try {
        return file.read(data, size);
    } catch (const std::system_error& e) {
        throw std::system_error(e.code(), "cannot read the response body");
    }
}

// Reads a finished download back from its file.
class FileReadStore : public BodyStore {
  public:
    explicit FileReadStore(const std::string& path) {
        std::error_code ec;
        file_ = native_fs::File::open(path, {}, ec);
        if (!file_) throw std::system_error(ec, "cannot open " + path);
    }
    ~FileReadStore() override { close(); }
    bool write(const char*, std::size_t) override { return false; }
    std::size_t read(char* data, std::size_t size) override { return read_body(file_, data, size); }
    void rewind() override {
        try {
            file_.rewind();
        } catch (const std::system_error&) {
            // the next read reports the failure
        }
    }
    void close() override { file_.close(); }

  private:
    native_fs::File file_;
};

}  // namespace

// ---- SpooledBodyStore ----

SpooledBodyStore::SpooledBodyStore(std::size_t max_memory) : max_memory_(max_memory) {}

SpooledBodyStore::~SpooledBodyStore() {
    close();
}

// Collects in memory until a block would push the total past max_memory_, then moves everything to
// an anonymous temporary file, where later blocks go directly. With a maximum of 100 and 60 bytes
// held, a block of 40 still stays in memory, while one of 41 moves the lot.
bool SpooledBodyStore::write(const char* data, std::size_t size) {
    if (!file_) {
        if (memory_.size() + size <= max_memory_) {
            memory_.append(data, size);
            return true;
        }
        std::error_code ec;
        file_ = native_fs::open_anonymous_temp(ec);
        if (!file_) return false;
        bool ok = file_.try_write_all(memory_.data(), memory_.size());
        // Swapping with a new string gives the memory back, which clear() need not do.
        std::string().swap(memory_);
        if (!ok) return false;
    }
    return file_.try_write_all(data, size);
}

std::size_t SpooledBodyStore::read(char* data, std::size_t size) {
    if (file_) return read_body(file_, data, size);
    // The inner min keeps the unsigned subtraction from wrapping below zero. With 10 bytes held,
    // read_pos_ at 8 and 4 asked for, n is 2; the next call gets 0, which means the end.
    std::size_t n = std::min(size, memory_.size() - std::min(read_pos_, memory_.size()));
    std::memcpy(data, memory_.data() + read_pos_, n);
    read_pos_ += n;
    return n;
}

// Needed between writing and reading: once the body has moved to the file, the file position
// stands behind the last byte written.
void SpooledBodyStore::rewind() {
    read_pos_ = 0;
    if (file_) {
        try {
            file_.rewind();
        } catch (const std::system_error&) {
            // the next read reports the failure
        }
    }
}

// close_store calls this and then destroys the store, whose destructor calls it again, so a second
// run must do no harm.
void SpooledBodyStore::close() {
    file_.close();
    std::string().swap(memory_);
    read_pos_ = 0;
}

// ---- Request ----

Request::Request(std::string http_method, std::optional<PostData> data, Headers* headers,
                 std::optional<Cookies> cookies, bool stream, std::optional<long> timeout,
                 bool use_auth, std::shared_ptr<CurlAdapter> adapter)
    : http_method_(std::move(http_method)),
      data_(std::move(data)),
      live_headers_(headers),
      stream_(stream),
      timeout_(timeout),
      use_auth_(use_auth),
      adapter_(std::move(adapter)) {
    if (cookies) cookies_ = format_cookies(*cookies);
}

// The copy is taken before the pointer is dropped. A second call finds the pointer null and leaves
// the copy as it is.
void Request::finish() {
    if (live_headers_) headers_ = *live_headers_;
    live_headers_ = nullptr;
}

// ---- HeaderCallback ----

void HeaderCallback::collect(std::string_view raw_line) {
    std::string line;
    line.reserve(raw_line.size());
    // Bytes outside ASCII are left out, so the UTF-8 text "café" is kept as "caf".
    for (char c : raw_line)
        if (static_cast<unsigned char>(c) < 0x80) line += c;
    auto colon = line.find(':');
    if (colon == std::string::npos) {
        // A status line starts the header block of the next response of a redirect chain.
        if (line.starts_with("HTTP/")) last_encoding.clear();
        return;
    }
    // Only the first colon splits the line: "X: a:80" gives the value "a:80".
    std::string name = line.substr(0, colon);
    std::string value = strip(std::string_view(line).substr(colon + 1));
    // Lower-cased because write_cb compares it with "identity" to tell whether the declared length
    // is that of an encoded body.
    if (ascii_lower(name) == "content-encoding") last_encoding = ascii_lower(value);
    headers.set(std::move(name), std::move(value));
}

// ---- ContentChunks ----

ContentChunks::iterator::iterator(ContentChunks* owner) : owner_(owner) {
    // Loads the first chunk unless that has already happened, so a second iterator on the same
    // owner does not skip one.
    if (!owner_->started_) owner_->advance();
}

ContentChunks::iterator& ContentChunks::iterator::operator++() {
    owner_->advance();
    return *this;
}

// Takes the next chunk from one of three sources: the file of a finished download, the store of a
// streamed body, or the cached content. The end is an empty chunk together with done_; a short
// chunk alone is not the end.
void ContentChunks::advance() {
    started_ = true;
    if (done_) return;
    // A size of 0 would make the first chunk empty and end the iteration at once.
    if (chunk_size_ == 0) chunk_size_ = Response::ITER_CHUNK_SIZE;
    Response& r = *response_;
    if (r.download_to_path_) {
        // A finished download is read from its file, afresh for every iteration.
        if (!file_) {
            // Without an opened store this response wrote no file, and one found at the target
            // path would be somebody else's, so the body counts as empty.
            if (!r.store_opened_) {
                chunk_.clear();
                done_ = true;
                return;
            }
            file_ = std::make_unique<FileReadStore>(*r.download_to_path_);
        }
        chunk_.resize(chunk_size_);
        std::size_t got = 0;
        // A read may return less than asked for; filling up here means that only the last chunk is
        // short.
        while (got < chunk_size_) {
            std::size_t n = file_->read(chunk_.data() + got, chunk_size_ - got);
            if (n == 0) break;
            got += n;
        }
        chunk_.resize(got);
        if (got == 0) {
            file_.reset();
            done_ = true;
        }
        return;
    }
    // Reading from the store uses the body up. Once content() has cached it, the chunks are cut
    // from the cache instead.
    if (r.stream_ && !r.content_) {
        chunk_ = r.read_chunk(chunk_size_);
        done_ = chunk_.empty();
        return;
    }
    const std::string& all = r.content();
    if (offset_ >= all.size()) {
        chunk_.clear();
        done_ = true;
        return;
    }
    // substr stops at the end of the text: 10 bytes in chunks of 4 come out as 4, 4 and 2, and the
    // next call ends the iteration.
    chunk_ = all.substr(offset_, chunk_size_);
    offset_ += chunk_.size();
}

// ---- Response ----

Response::Response(std::shared_ptr<Request> request, bool stream,
                   std::optional<std::string> download_to_path, std::size_t content_limit)
    : request_(std::move(request)),
      adapter_(request_ ? request_->adapter() : nullptr),
      stream_(stream),
      download_to_path_(std::move(download_to_path)),
      content_limit_(content_limit) {}

Response::~Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;

long Response::status_code() const {
    // The adapter keeps the code after its handle is closed, so this also works on a returned
    // response.
    return adapter_ ? adapter_->http_code() : 0;
}

std::optional<std::string> Response::content_type() const {
    return adapter_ ? adapter_->content_type() : std::nullopt;
}

std::optional<std::string> Response::temp_file_path() const {
    if (!download_to_path_) return std::nullopt;
    // The same folder as the target, so that the later rename stays on one file system.
    return *download_to_path_ + DOWNLOAD_SUFFIX;
}

bool Response::body_in_temp_file() const {
    // Without a store the cast yields null and the answer is false.
    auto* spooled = dynamic_cast<const SpooledBodyStore*>(store_.get());
    return spooled && spooled->rolled_over();
}

BodyStore& Response::body_store() {
    if (!store_) {
        if (download_to_path_)
            store_ = std::make_unique<DownloadBodyStore>(*temp_file_path());
        else
            store_ = std::make_unique<SpooledBodyStore>();
        // Stays set after close_scope has let go of the store: readers take it to mean that the
        // file at the target path came from this response.
        store_opened_ = true;
    }
    return *store_;
}

// Sets the most bytes this download may write and checks the disk for the declared size. write_cb
// calls it ahead of the first block, because write_body relies on download_bound_.
bool Response::begin_download(std::optional<std::uint64_t> declared, bool encoded) {
    const DownloadLimits& limits = request_->download_limits();
    // With no declared length the configured maximum applies, and a negative setting counts as 0.
    if (!declared) {
        download_bound_ = static_cast<std::uint64_t>(
            std::max<std::int64_t>(get_local_config().max_download_size, 0));
    } else if (!encoded) {
        download_bound_ = *declared;
    } else {
        // An encoded body may grow by a factor or by a fixed amount, whichever allows more; both
        // sums stop at UINT64_MAX instead of overflowing. With a ratio of 10 and a slack of 5000,
        // for example, 100 declared bytes allow 5100 and 10000 allow 100000.
        const std::uint64_t scaled = *declared > UINT64_MAX / limits.encoded_ratio
                                         ? UINT64_MAX
                                         : *declared * limits.encoded_ratio;
        const std::uint64_t padded = *declared > UINT64_MAX - limits.encoded_slack
                                         ? UINT64_MAX
                                         : *declared + limits.encoded_slack;
        download_bound_ = std::max(scaled, padded);
    }
    // Forgets any earlier allowance, so the next make_room with a size above 0 asks the file
    // system.
    room_ = 0;
    // The declared length is what arrives on the wire; decoded, an encoded body may grow, which
    // the checks of every block catch.
    return !declared || *declared == 0 || make_room(*declared);
}

// The result is false in every case, so a caller can return it directly. write_cb then reports 0
// bytes taken, libcurl ends the transfer with a write error, and HTTPClient::request finds the
// real reason in download_stop_.
bool Response::stop_download(DownloadStop::Kind kind, std::string message, std::uint64_t size) {
    download_stop_ = {kind, std::move(message), size};
    return false;
}

bool Response::make_room(std::uint64_t size) {
    // room_ holds the bytes the last look at the disk still allowed, so small blocks are paid from
    // it without a system call each.
    if (size <= room_) {
        room_ -= size;
        return true;
    }
    const std::filesystem::path target = native_fs::to_path(*download_to_path_);
    // The folder is asked, not the target, which need not exist yet; a bare file name has no
    // parent and means the current folder.
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(folder, ec);
    if (ec || space.available == static_cast<std::uintmax_t>(-1)) {
        // Unknown: the writes themselves tell when the disk is full.
        room_ = UINT64_MAX;
        return true;
    }
    const DownloadLimits& limits = request_->download_limits();
    // The space to keep free is a share of the disk, up to a fixed maximum. With a share of 0.05
    // and a maximum of 1000, a capacity of 10000 gives 500 and one of 100000 gives 1000.
    const auto margin = std::min<std::uint64_t>(
        limits.max_free_margin, static_cast<std::uint64_t>(static_cast<double>(space.capacity) *
                                                           limits.free_margin_fraction));
    const std::uint64_t available = space.available;
    // The margin is compared first so that the unsigned subtraction cannot wrap. With 1000 bytes
    // available and a margin of 300, a size of 700 passes and 701 stops the download.
    if (available < margin || available - margin < size) {
        return stop_download(DownloadStop::Kind::no_space,
                             "not enough disk space for " + std::to_string(size) + " bytes in " +
                                 log::quote(native_fs::from_path(folder)) + ": " +
                                 std::to_string(available) + " bytes free, " +
                                 std::to_string(margin) + " to keep free",
                             size);
    }
    // What fits is written without asking again, up to a few MiB: other programs use the disk
    // too, and the margin absorbs what they take in between.
    room_ = std::min<std::uint64_t>(available - margin - size, SPACE_CHECK_INTERVAL);
    return true;
}

bool Response::write_body(const char* data, std::size_t size) {
    if (download_to_path_) {
        // received_ is capped at the bound to keep the subtraction from wrapping. With a bound of
        // 100 and 90 received, 10 more bytes pass and 11 stop the download; the block is refused
        // whole, not cut.
        if (size > download_bound_ - std::min<std::uint64_t>(received_, download_bound_))
            return stop_download(
                DownloadStop::Kind::too_large,
                "download larger than " + std::to_string(download_bound_) + " bytes",
                download_bound_);
        if (!make_room(size)) return false;
    }
    BodyStore& store = body_store();
    // An in-memory or spooled body is cut rather than refused. With a limit of 100 and 90
    // received, a block of 25 adds its first 10 bytes and then ends the transfer. received_ cannot
    // pass the limit, so the subtraction does not wrap.
    if (!download_to_path_ && size > content_limit_ - received_) {
        std::size_t fits = content_limit_ - received_;
        over_limit_ = true;
        if (fits > 0 && store.write(data, fits)) received_ += fits;
        return false;
    }
    if (!store.write(data, size)) return false;
    received_ += size;
    return true;
}

void Response::close_scope() {
    if (!store_opened_ || !download_to_path_) return;
    // Streamed and in-memory bodies stay in their store until read; a download is moved into
    // place whatever the outcome, so the target path holds whatever arrived.
    if (store_) {
        // Closed before the rename, since Windows does not rename a file that is held open without
        // delete sharing. The store is dropped first too, so a second call after a failed rename
        // does nothing.
        store_->close();
        store_.reset();
        const std::error_code ec = native_fs::rename_replace(*temp_file_path(), *download_to_path_);
        if (ec)
            throw std::system_error(
                ec, "cannot rename " + *temp_file_path() + " to " + *download_to_path_);
    }
}

void Response::discard_download() {
    if (!download_to_path_) return;
    if (store_) store_->close();
    store_.reset();
    // From here on content() and ContentChunks see an empty body instead of opening the target
    // path.
    store_opened_ = false;
    std::error_code ec;
    // A file that is not there sets no error, so a download stopped before its store was opened
    // logs nothing.
    std::filesystem::remove(native_fs::to_path(*temp_file_path()), ec);
    if (ec)
        log::error("Cannot remove the partial download {!r}: {}", CTX_HTTP_CLIENT,
                   *temp_file_path(), ec.message());
}

// Reads the stored body forward once. An empty result marks the end and releases the store, and a
// call after that throws. A size of 0 also comes back empty and so ends the reading.
std::string Response::read_chunk(std::size_t size) {
    if (consumed_) throw std::logic_error("The content for this response was already consumed");
    if (!store_) {
        consumed_ = true;
        return {};
    }
    // Only the first read goes back to the start; rewinding again would repeat the body.
    if (!reading_) {
        store_->rewind();
        reading_ = true;
    }
    std::string chunk(size, '\0');
    std::size_t got = 0;
    while (got < size) {
        std::size_t n = store_->read(chunk.data() + got, size - got);
        if (n == 0) break;
        got += n;
    }
    chunk.resize(got);
    if (got == 0) close_store();
    return chunk;
}

void Response::close_store() {
    if (store_) store_->close();
    store_.reset();
    consumed_ = true;
}

// Reads the body once and caches it for later calls. If read_chunk was used before, only the
// unread rest is gathered, and if it had reached the end, its exception comes through.
const std::string& Response::content() {
    if (content_) return *content_;
    std::string all;
    if (download_to_path_) {
        if (store_opened_) {
            // Opens the final name, so close_scope must have moved the file by now.
            FileReadStore file(*download_to_path_);
            char buf[65536];
            while (std::size_t n = file.read(buf, sizeof buf)) all.append(buf, n);
        }
    } else {
        while (true) {
            std::string chunk = read_chunk(65536);
            if (chunk.empty()) break;
            all += chunk;
        }
    }
    content_ = std::move(all);
    return *content_;
}

nlohmann::json Response::json() {
    // Stays outside the try, so a failure to read the body keeps its own exception and only a
    // parse error becomes HTTPClientError.
    const std::string& body = content();
    try {
        return json_read::parse(body);
    } catch (const json_read::Error&) {
        throw HTTPClientError("Response is not JSON serializable", request_);
    }
}

// ---- HTTPClient ----

HTTPClient::HTTPClient(std::shared_ptr<const OAuth2> auth, bool allow_redirects)
    : auth_(std::move(auth)), allow_redirects_(allow_redirects) {}

Response HTTPClient::get(const std::string& url, CallOptions options) const {
    return request(HTTPMethods::GET, url, std::nullopt, std::move(options));
}

Response HTTPClient::post(const std::string& url, PostData data, CallOptions options) const {
    return request(HTTPMethods::POST, url, std::move(data), std::move(options));
}

Response HTTPClient::request(const char* method, const std::string& url,
                             std::optional<PostData> data, CallOptions options) const {
    // What the call's options give wins over the client's defaults.
    auto auth = options.auth ? options.auth : auth_;
    bool redirects = options.allow_redirects.value_or(allow_redirects_);
    auto adapter = std::make_shared<CurlAdapter>(auth, redirects);

    Headers own_headers;
    Headers& headers = options.headers ? *options.headers : own_headers;
    std::string req_id = generate_uuid();
    // Written into the caller's own map when one was passed, replacing an id left there by an
    // earlier call.
    headers[BROVAL_REQUEST_ID_HEADER] = req_id;
    log::info("Requesting: {} {}, ID: {}", CTX_HTTP_CLIENT, method, url, req_id);

    // Only a GET may go to a file; for other methods a download path is ignored and the body stays
    // in the spooled store.
    bool is_get = std::string_view(method) == HTTPMethods::GET;
    auto request =
        std::make_shared<Request>(method, std::move(data), &headers, std::move(options.cookies),
                                  options.stream, options.timeout, options.use_auth, adapter);
    request->set_max_time(options.max_time);
    request->set_cancel(options.cancel);
    request->set_download_limits(options.download_limits);
    // Shared because the exceptions thrown below carry the response along.
    auto response = std::make_shared<Response>(request, options.stream,
                                               is_get ? options.download_to_path : std::nullopt,
                                               options.content_limit);

    // Ends the call on every path: the request keeps a copy of the headers (the caller's map,
    // or the local one, may not outlive the response) and the handle is released.
    struct CallEnd {
        Request& req;
        CurlAdapter& ad;
        ~CallEnd() {
            req.finish();
            ad.close();
        }
    };

    std::optional<CurlError> failure;
    try {
        // Lives inside the try block, so the headers are copied and the handle is closed before a
        // handler below runs.
        CallEnd end{*request, *adapter};
        adapter->perform(*request, *response, url);
    } catch (const CurlError& e) {
        // Kept for later instead of being handled here, since an answer cut at the limit may still
        // count as a success.
        failure = e;
    } catch (...) {
        // Covers everything but a libcurl failure, such as refused POST data. A failed move is
        // only logged, so the final throw passes on the original exception.
        try {
            response->close_scope();
        } catch (const std::exception&) {
            log::exception("Cannot move the partial download into place", CTX_HTTP_CLIENT);
        }
        throw;
    }

    // An answer past its bound stopped the transfer with a write error: it is either cut there
    // at the caller's wish or refused as malformed.
    if (failure && failure->code() == CURLE_WRITE_ERROR && response->truncated()) {
        // A write error can also come from the disk, which is why truncated() is asked as well.
        // When cutting is wanted, the failure is dropped and the call goes on as a success.
        if (options.truncate_at_limit)
            failure.reset();
        else
            failure.emplace(
                CURLE_WRITE_ERROR,
                "Response body is larger than " + std::to_string(options.content_limit) + " bytes");
    }
    // A download stopped for its size leaves nothing behind and fails as what it is.
    if (failure && response->download_stop().kind != Response::DownloadStop::Kind::none) {
        const Response::DownloadStop stop = response->download_stop();
        // Comes before the throw and instead of close_scope, so the partial file never takes the
        // target's place.
        response->discard_download();
        if (!options.skip_logs)
            log::error("Download stopped. Url: {}. {}", CTX_HTTP_CLIENT, url, stop.message);
        if (stop.kind == Response::DownloadStop::Kind::no_space)
            throw NotEnoughSpace(stop.message, stop.size, request, response, failure->code());
        throw DownloadTooLarge(stop.message, stop.size, request, response, failure->code());
    }
    if (failure) {
        // Silences the message about the transfer only; a partial download that cannot be moved is
        // logged regardless.
        if (!options.skip_logs) {
            std::string error =
                "(" + std::to_string(failure->code()) + ", " + log::quote(failure->what()) + ")";
            log::error("Error occurred while processing a request. Url: {}. Original error {}",
                       CTX_HTTP_CLIENT, url, error);
        }
        // The partial download still goes to its target. An error in doing so must not hide the
        // transfer error raised below.
        try {
            response->close_scope();
        } catch (const std::exception&) {
            log::exception("Cannot move the partial download into place", CTX_HTTP_CLIENT);
        }
        raise_error(get_error_class(failure->code()), failure->what(), request, response,
                    failure->code());
    }

    try {
        response->close_scope();
    } catch (const std::system_error& e) {
        // The transfer worked but the body is not where the caller will look for it.
        throw HTTPClientError(e.what(), request, response);
    }

    long status = response->status_code();
    // An HTTP error status is not an exception here: the response is returned whatever its code.
    // 400 and 503 are logged, 404 is not.
    if (status == 400 || status >= 500) {
        log::warn("Request failed ({}, request_id = {})", CTX_HTTP_CLIENT, status,
                  response->headers().get(BROVAL_REQUEST_ID_HEADER, "<no request id>"));
    }
    // Nothing uses the shared object after this, so its store and cached body can be moved out.
    return std::move(*response);
}

}  // namespace quillet::http_client
