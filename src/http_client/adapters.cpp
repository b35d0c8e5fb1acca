#include "http_client/adapters.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include "http_client/client.hpp"
#include "http_client/constants.hpp"
#include "http_client/trust_store.hpp"
#include "util/clock.hpp"
#include "util/config.hpp"
#include "util/json_text.hpp"

namespace quillet::http_client {

static_assert(CURL_OPT_HEADEROPT == CURLOPT_HEADEROPT);
static_assert(CURL_HEADER_SEPARATE == CURLHEADER_SEPARATE);

namespace {

std::atomic<long> g_low_speed_time_override{0};
std::atomic<std::uint64_t> g_finished_transfers{0};

extern "C" size_t header_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
    std::size_t n = size * nitems;
    try {
        static_cast<HeaderCallback*>(userdata)->collect(std::string_view(buffer, n));
    } catch (...) {
        return 0;  // aborts the transfer (CURLE_WRITE_ERROR)
    }
    return n;
}

// Where the body goes: the response, which opens its store at the first block, and the reason
// the store could not be opened, if so. A download learns the declared length and the encoding of
// the answer before its first block.
struct BodySink {
    Response* response = nullptr;
    CURL* handle = nullptr;
    bool begun = false;
    std::string open_error;
};

// What the progress function watches: the caller's cancel flag and, for a download, its pace
// (DownloadLimits); `too_slow` says why a slow transfer was ended.
struct ProgressWatch {
    const std::atomic<bool>* cancel = nullptr;
    const DownloadLimits* pace = nullptr;
    double start = 0;
    std::string too_slow;
};

// Ends the transfer once the caller's cancel flag is set or a download falls behind its pace.
extern "C" int progress_cb(void* data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* watch = static_cast<ProgressWatch*>(data);
    if (watch->cancel && watch->cancel->load()) return 1;
    if (!watch->pace) return 0;
    try {
        const DownloadLimits& pace = *watch->pace;
        const double elapsed = get_clock().monotonic() - watch->start;
        const auto received = static_cast<double>(dlnow);
        if (elapsed <= pace.grace_seconds + received / pace.min_rate) return 0;
        watch->too_slow = "Download too slow: " + std::to_string(dlnow) + " bytes in " +
                          std::to_string(static_cast<long long>(elapsed)) + " s, less than " +
                          std::to_string(static_cast<long long>(pace.min_rate)) +
                          " bytes/s after the first " +
                          std::to_string(static_cast<long long>(pace.grace_seconds)) + " s";
    } catch (...) {
        watch->too_slow = "Download too slow";
    }
    return 1;
}

extern "C" size_t write_cb(char* ptr, size_t size, size_t nmemb, void* userdata) {
    std::size_t n = size * nmemb;
    auto* sink = static_cast<BodySink*>(userdata);
    try {
        if (!sink->begun && sink->response->download_to_path()) {
            sink->begun = true;
            curl_off_t length = -1;
            if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) !=
                CURLE_OK)
                length = -1;
            const std::string& encoding = sink->response->header_callback().last_encoding;
            const bool encoded = !encoding.empty() && encoding != "identity";
            const auto declared = length >= 0 ? std::optional<std::uint64_t>(length) : std::nullopt;
            if (!sink->response->begin_download(declared, encoded)) return 0;
        }
        return sink->response->write_body(ptr, n) ? n : 0;
    } catch (const std::system_error& e) {
        sink->open_error = e.what();
        return 0;
    } catch (...) {
        return 0;
    }
}

CurlError store_error(const std::string& what) {
    return CurlError(CURLE_WRITE_ERROR,
                     std::string("Failed writing received data to disk/application: ") + what);
}

bool is_https(const std::string& url) {
    return ascii_lower(std::string_view(url).substr(0, 8)) == "https://";
}

extern "C" size_t file_read_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* f = static_cast<std::FILE*>(userdata);
    std::size_t n = std::fread(buffer, 1, size * nitems, f);
    if (n == 0 && std::ferror(f)) return CURL_READFUNC_ABORT;
    return n;
}

extern "C" size_t stream_read_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* in = static_cast<std::istream*>(userdata);
    try {
        in->read(buffer, static_cast<std::streamsize>(size * nitems));
        if (in->bad()) return CURL_READFUNC_ABORT;
        return static_cast<size_t>(in->gcount());
    } catch (...) {
        return CURL_READFUNC_ABORT;
    }
}

// A JSON text is sent only when it parses and its value is not empty: not {}, [], "", 0, false
// or null.
void check_json_text(const std::string& text) {
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        throw std::invalid_argument("POST data is not a JSON text");
    }
    bool empty = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                 (value.is_number() && value.get<double>() == 0) ||
                 (value.is_string() && value.get<std::string>().empty()) ||
                 ((value.is_object() || value.is_array()) && value.empty());
    if (empty) throw std::invalid_argument("POST data is empty JSON");
}

// True when the transfer library speaks TLS through OpenSSL, whose contexts can be handed the
// process's trust store.
bool tls_is_openssl() {
    static const bool openssl = [] {
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info && info->ssl_version &&
               std::string_view(info->ssl_version).substr(0, 7) == "OpenSSL";
    }();
    return openssl;
}

// Called for each TLS connection before its handshake: the connection verifies against the
// process's trust store (the context keeps its own reference). Without a usable bundle the
// connection is not made, as with a bundle the transfer library cannot read.
extern "C" CURLcode ssl_ctx_cb(CURL*, void* ssl_ctx, void*) {
    try {
        auto store = process_trust_store().acquire(current_trust_source());
        if (!store) return CURLE_SSL_CACERT_BADFILE;
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store->get());
        return CURLE_OK;
    } catch (...) {
        return CURLE_SSL_CACERT_BADFILE;
    }
}

}  // namespace

void ensure_curl_global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK) throw CurlError(rc, curl_easy_strerror(rc));
    });
}

std::uint64_t finished_transfers() {
    return g_finished_transfers.load(std::memory_order_relaxed);
}

void set_low_speed_time_for_tests(std::optional<long> seconds) {
    g_low_speed_time_override.store(seconds.value_or(0));
}

CurlAdapter::CurlAdapter(std::shared_ptr<const OAuth2> auth, bool allow_redirects)
    : auth_(std::move(auth)), allow_redirects_(allow_redirects) {
    ensure_curl_global_init();
    handle_.reset(curl_easy_init());
    if (!handle_) throw CurlError(CURLE_FAILED_INIT, "Cannot create a transfer handle");
}

CurlAdapter::~CurlAdapter() = default;

template <class T>
void CurlAdapter::setopt(CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(handle_.get(), option, value);
    if (rc != CURLE_OK) throw CurlError(rc, curl_easy_strerror(rc));
}

void CurlAdapter::perform(Request& request, Response& response, const std::string& url) {
    if (!handle_) throw CurlError(CURLE_FAILED_INIT, "The transfer handle is closed");
    error_buffer_[0] = '\0';
    setopt(CURLOPT_ERRORBUFFER, error_buffer_);

    // TLS: the host name and the chain are verified; no revocation checks, since not every
    // proxy offers a reachable revocation list. The default trust store applies unless the
    // standard SSL_CERT_FILE variable names a bundle to trust instead. Over OpenSSL the bundle
    // is parsed once for the process (TrustStore) instead of once per transfer.
    setopt(CURLOPT_SSL_VERIFYHOST, 2L);
    setopt(CURLOPT_SSL_VERIFYPEER, 1L);
    long ssl_options = CURLSSLOPT_NO_REVOKE;
    const char* named_bundle = std::getenv("SSL_CERT_FILE");
    const bool bundle_named = named_bundle && *named_bundle;
#ifdef _WIN32
    // On Windows the default trust store is the system's certificate store: the TLS library
    // there has no bundle of its own.
    constexpr bool system_store_by_default = true;
#else
    constexpr bool system_store_by_default = false;
#endif
    if (system_store_by_default && !bundle_named) ssl_options |= CURLSSLOPT_NATIVE_CA;
    setopt(CURLOPT_SSL_OPTIONS, ssl_options);
    if (tls_is_openssl() && (bundle_named || !system_store_by_default)) {
        setopt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        setopt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        setopt(CURLOPT_SSL_CTX_FUNCTION, ssl_ctx_cb);
    } else if (bundle_named) {
        setopt(CURLOPT_CAINFO, named_bundle);
    }

    // Only HTTP(S), and redirects only to HTTPS: nothing that was asked over TLS is fetched in
    // clear text, and an answer over plain HTTP never becomes a downloaded file.
    setopt(CURLOPT_PROTOCOLS_STR, ALLOWED_PROTOCOLS);
    setopt(CURLOPT_REDIR_PROTOCOLS_STR, ALLOWED_REDIRECT_PROTOCOLS);
    // Credentials are withheld on a redirect to another host, port or scheme (this covers the
    // Authorization and Cookie lines of the header list as well as libcurl's own).
    setopt(CURLOPT_UNRESTRICTED_AUTH, 0L);

    setopt(CURLOPT_ACCEPT_ENCODING, "gzip");
    setopt(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    setopt(CURLOPT_TCP_KEEPALIVE, 1L);
    setopt(CURLOPT_TCP_KEEPIDLE, TCP_KEEPALIVE_IDLE);
    setopt(CURLOPT_TCP_KEEPINTVL, TCP_KEEPALIVE_INTERVAL);
    // libcurl calls the progress function at least once a second, also while nothing arrives.
    ProgressWatch watch;
    watch.cancel = request.cancel().get();
    if (response.download_to_path()) {
        watch.pace = &request.download_limits();
        watch.start = get_clock().monotonic();
    }
    if (watch.cancel || watch.pace) {
        setopt(CURLOPT_XFERINFOFUNCTION, progress_cb);
        setopt(CURLOPT_XFERINFODATA, static_cast<void*>(&watch));
        setopt(CURLOPT_NOPROGRESS, 0L);
    } else {
        setopt(CURLOPT_NOPROGRESS, 1L);
    }

    // Headers: the auth object writes into the request's (the caller's) map first. Credentials
    // go over HTTPS only.
    const bool secure = is_https(url);
    Headers& headers = request.headers();
    if (request.use_auth() && auth_ && secure) auth_->apply(headers);
    std::vector<std::string> lines;
    for (const auto& [name, value] : headers) lines.push_back(name + ": " + value);
    // The cookies travel as one "Cookie" line of the header list, in exactly the
    // "name=value; ..." form: libcurl leaves such a line out on a redirect to another host, which
    // it does not do for cookies set with CURLOPT_COOKIE.
    if (secure && request.cookies() && !request.cookies()->empty())
        lines.push_back("Cookie: " + *request.cookies());
    // libcurl sends header lines as they are: a line break inside one (a cookie or a token that
    // came from outside) would add headers of its own, so such a request is refused unsent.
    for (const std::string& line : lines) {
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            throw std::invalid_argument("Request header " + line.substr(0, line.find(':')) +
                                        " holds a line break or NUL");
    }
    curl_slist* list = nullptr;
    for (const std::string& line : lines) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) {
            curl_slist_free_all(list);
            throw CurlError(CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        }
        list = next;
    }
    header_list_.reset(list);
    setopt(static_cast<CURLoption>(CURL_OPT_HEADEROPT), CURL_HEADER_SEPARATE);
    setopt(CURLOPT_HTTPHEADER, header_list_.get());

    const LocalConfig& cfg = get_local_config();
    if (cfg.proxy_host && !cfg.proxy_host->empty() && cfg.proxy_port && *cfg.proxy_port != 0) {
        setopt(CURLOPT_PROXY, cfg.proxy_host->c_str());
        setopt(CURLOPT_PROXYPORT, static_cast<long>(*cfg.proxy_port));
        setopt(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    }

    setopt(CURLOPT_HEADERFUNCTION, header_cb);
    setopt(CURLOPT_HEADERDATA, static_cast<void*>(&response.header_callback()));

    setopt(CURLOPT_URL, url.c_str());

    setopt(CURLOPT_FOLLOWLOCATION, allow_redirects_ ? 1L : 0L);
    setopt(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    setopt(CURLOPT_NOSIGNAL, 1L);
    long connect_timeout = request.timeout().value_or(0);
    setopt(CURLOPT_CONNECTTIMEOUT, connect_timeout > 0 ? connect_timeout : CONNECTION_TIMEOUT);
    if (const auto max_time = request.max_time(); max_time && *max_time > 0)
        setopt(CURLOPT_TIMEOUT, *max_time);
    long low_speed_time = g_low_speed_time_override.load();
    setopt(CURLOPT_LOW_SPEED_LIMIT, 1L);
    setopt(CURLOPT_LOW_SPEED_TIME, low_speed_time > 0 ? low_speed_time : REQUEST_TIMEOUT.second);

    // The body store opens with the first block of the body, so a transfer that fails before
    // one arrives (a refused redirect, a broken connection) leaves no file behind.
    BodySink sink{&response, handle_.get(), false, {}};
    setopt(CURLOPT_WRITEFUNCTION, write_cb);
    setopt(CURLOPT_WRITEDATA, static_cast<void*>(&sink));

    if (request.http_method() == HTTPMethods::POST) {
        setopt(CURLOPT_POST, 1L);
        const PostData::Value empty_text{std::in_place_type<std::string>};
        const PostData::Value& data = request.data() ? request.data()->value() : empty_text;
        if (auto* map = std::get_if<nlohmann::ordered_json>(&data)) {
            post_text_ = json_text(*map);
            setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_text_.size()));
            setopt(CURLOPT_POSTFIELDS, post_text_.c_str());
        } else if (auto* text = std::get_if<std::string>(&data)) {
            check_json_text(*text);
            post_text_ = *text;
            setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_text_.size()));
            setopt(CURLOPT_POSTFIELDS, post_text_.c_str());
        } else if (auto* file = std::get_if<std::FILE*>(&data)) {
            std::FILE* f = *file;
            if (!f || fseeko(f, 0, SEEK_END) != 0)
                throw std::invalid_argument("POST file cannot be read from its start");
            off_t size = ftello(f);
            if (size < 0 || fseeko(f, 0, SEEK_SET) != 0)
                throw std::invalid_argument("POST file cannot be read from its start");
            std::clearerr(f);
            setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            setopt(CURLOPT_READFUNCTION, file_read_cb);
            setopt(CURLOPT_READDATA, static_cast<void*>(f));
        } else if (auto* stream = std::get_if<std::istream*>(&data)) {
            std::istream& in = **stream;
            in.clear();
            in.seekg(0, std::ios::end);
            std::streamoff size = in.tellg();
            in.seekg(0, std::ios::beg);
            if (size < 0 || !in)
                throw std::invalid_argument("POST stream cannot be read from its start");
            setopt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
            setopt(CURLOPT_READFUNCTION, stream_read_cb);
            setopt(CURLOPT_READDATA, static_cast<void*>(&in));
        }
    }

    CURLcode rc = curl_easy_perform(handle_.get());
    g_finished_transfers.fetch_add(1, std::memory_order_relaxed);
    record_info();
    if (!sink.open_error.empty()) throw store_error(sink.open_error);
    if (!watch.too_slow.empty()) throw CurlError(CURLE_OPERATION_TIMEDOUT, watch.too_slow);
    if (rc != CURLE_OK)
        throw CurlError(rc, error_buffer_[0] ? std::string(error_buffer_) : curl_easy_strerror(rc));
    // A complete answer without a body still makes its (empty) download file.
    if (response.download_to_path()) {
        try {
            response.body_store();
        } catch (const std::system_error& e) {
            throw store_error(e.what());
        }
    }
}

void CurlAdapter::record_info() {
    long code = 0;
    if (curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
        http_code_ = code;
    char* type = nullptr;
    if (curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type)
        content_type_ = std::string(type);
    else
        content_type_.reset();
}

long CurlAdapter::http_code() const {
    return http_code_;
}

std::optional<std::string> CurlAdapter::content_type() const {
    return content_type_;
}

void CurlAdapter::close() {
    handle_.reset();
    header_list_.reset();
}

}  // namespace quillet::http_client
