#include "fake_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "const/provisioned.hpp"
#include "demo_page.hpp"
#include "util/clock.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace quillet::testing {

namespace {

constexpr const char* kOnlineCheckPath = "/downloads/test/bv-client-check.txt";
constexpr const char* kOnlineCheckBody = "Broval Connect\n";
constexpr const char* kMetadataPath = "/rest/public/1.0/fsi";
// What follows this prefix is the device id, still percent-encoded; handle_real() cuts it off and
// decodes it.
constexpr const char* kTrackingPrefix = "/rest/public/1.0/device/";
constexpr const char* kSettingsPath = "/v5/settings";
// Matched against the raw path, before any percent-decoding, and only when the control_api option
// is on.
constexpr const char* kControlPrefix = "/__control/";
constexpr const char* kCertificatePath = "/quillet/2.X/cert";
constexpr const char* kSignaturePath = "/rest/public/1.0/workgroup/signature";
constexpr const char* kFallbackSignaturePrefix = "/quillet/signatures/";
// In seconds. Applies when a lock request has no "lock_timeout"; the answer then reports it as the
// integer 660.
constexpr double kDefaultLockTimeout = 660;
constexpr const char* kJson = "application/json";
constexpr const char* kSentryAuthHeader = "X-Sentry-Auth";
constexpr const char* kSignInPath = "/signin";
constexpr const char* kDemoReportPath = "/__demo/report";
constexpr const char* kDemoProbePath = "/__demo/probe";
constexpr const char* kHtml = "text/html; charset=utf-8";

// With an `s` shorter than the prefix, compare() sees the whole of `s`, finds the lengths differ
// and gives false, so callers need no length check of their own.
bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips blanks and tabs only; line breaks stay. A string of nothing but blanks gives an empty
// one.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Decodes each sequence into a code point so that malformed values can be refused, not just bad
// byte patterns. The bytes E2 82 AC, for example, start with cp = 2 and n = 2, then give 0x82 and
// 0x20AC, which is valid. normalize() relies on this to keep file names that JSON cannot carry out
// of the store.
bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        int n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // i + n is the index of the last continuation byte, so it has to be below the size; a
        // sequence cut off by the end of the string is refused before anything past it is read.
        if (i + n >= s.size()) return false;
        for (int k = 1; k <= n; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += n + 1;
    }
    return true;
}

// Gives 32 hexadecimal digits, one per generator call. It is called both with and without m_ held,
// so the generator has its own mutex; no other lock is taken inside, which keeps the order m_ then
// this one.
std::string random_token() {
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    std::lock_guard g(m);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) out += hex[rng() % 16];
    return out;
}

// Lower-case hexadecimal MD5 of `data`.
std::string md5_hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 failed");
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// The decimal integer `s` (digits only, an optional leading minus), or none.
std::optional<int> parse_int(const std::string& s) {
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return std::nullopt;
    try {
        return std::stoi(s);
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

void set_json(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // The replace handler turns invalid UTF-8 into U+FFFD. With the default handler dump() would
    // throw, and recorded bodies and header values may hold arbitrary bytes.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

void set_error(httplib::Response& res, int status, const std::string& code,
               const std::string& message) {
    set_json(res, status, {{"error", code}, {"message", message}});
}

// Compresses the whole input in one call, marked as the last one. The callback may run several
// times for one input, so it appends. The compressor comes from httplib's internal detail
// namespace, which makes this spot sensitive to updates of the library.
std::string gzip(const std::string& data) {
    std::string out;
    httplib::detail::gzip_compressor c;
    const bool ok = c.compress(data.data(), data.size(), true, [&](const char* d, size_t n) {
        out.append(d, n);
        return true;
    });
    if (!ok) throw std::runtime_error("gzip compression failed");
    return out;
}

// The socket of the connection that carries `req`: the TLS session's descriptor, or for plain
// HTTP the socket whose local and peer ports match the request's.
int connection_fd(const httplib::Request& req) {
    if (req.ssl) return SSL_get_fd(req.ssl);
    std::error_code ec;
    // httplib does not hand a plain HTTP handler its socket, so the process's own descriptors are
    // searched. Entries that are not IPv4 sockets, or not connected, drop out at the getsockname
    // and getpeername checks. When nothing matches the result is -1, which the callers treat as
    // having no descriptor.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
        int fd;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t ll = sizeof(local), pl = sizeof(peer);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (local.sin_family != AF_INET || ntohs(local.sin_port) != req.local_port) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (ntohs(peer.sin_port) == req.remote_port) return fd;
    }
    return -1;
}

// True when the peer has closed its side of the connection.
bool peer_gone(int fd) {
    // Without a descriptor nothing can be known, so the peer counts as present and a wait simply
    // runs its full time.
    if (fd < 0) return false;
    pollfd p{fd, POLLRDHUP, 0};
    // A timeout of 0 makes this a glance and not a wait, so wait_real() can call it on each round
    // while it holds m_. An error from poll() also counts as the peer being present.
    if (::poll(&p, 1, 0) <= 0) return false;
    return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Header names may repeat, JSON members may not, so repeated values are joined: two Accept headers
// "a" and "b" become "a, b". The member lookup is case-sensitive, so spellings that differ in case
// stay separate members.
json headers_json(const httplib::Headers& headers) {
    json out = json::object();
    for (const auto& [k, v] : headers) {
        if (out.contains(k))
            out[k] = out[k].get<std::string>() + ", " + v;
        else
            out[k] = v;
    }
    return out;
}

// ---- error reports ----

// Errors of the error-reporting endpoints have the shape their real counterpart uses.
void set_sentry_error(httplib::Response& res, int status, const std::string& detail) {
    set_json(res, status, {{"detail", detail}});
}

bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// An event id: 32 hex digits, or a UUID with dashes; answered in the first form, lowercase.
std::optional<std::string> normalize_event_id(const json& id) {
    if (!id.is_string()) return std::nullopt;
    const auto& s = id.get_ref<const std::string&>();
    std::string out;
    if (s.size() == 32) {
        out = s;
    } else if (s.size() == 36) {
        // In the 36-character form dashes have to stand at 8, 13, 18 and 23 and nowhere else;
        // dropping those four leaves 32 characters, which then go through the same digit check as
        // the short form.
        for (std::size_t i = 0; i < s.size(); ++i) {
            const bool dash_here = i == 8 || i == 13 || i == 18 || i == 23;
            if ((s[i] == '-') != dash_here) return std::nullopt;
            if (!dash_here) out += s[i];
        }
    } else {
        return std::nullopt;
    }
    for (char c : out)
        if (!is_hex(c)) return std::nullopt;
    return lower(out);
}

// The event id of an event or envelope header: empty when it has none, nullopt when the one it
// has is not an event id.
std::optional<std::string> event_id_of(const json& object) {
    const auto it = object.find("event_id");
    if (it == object.end() || it->is_null()) return std::string();
    return normalize_event_id(*it);
}

struct EnvelopeItem {
    json header;
    std::string payload;
};

struct Envelope {
    json header;
    std::vector<EnvelopeItem> items;
};

// An envelope: a header line (a JSON object), then per item a header line (a JSON object with a
// "type" and an optional "length" in bytes) and its payload: exactly "length" bytes, or up to the
// next line break without one; a line break (optional at the end) follows each payload. Throws
// std::invalid_argument with the reason when `body` is not one.
Envelope parse_envelope(const std::string& body) {
    std::size_t pos = 0;
    // The next line without its line break; `ended` tells whether a line break closed it.
    auto next_line = [&](bool& ended) {
        const auto nl = body.find('\n', pos);
        ended = nl != std::string::npos;
        const std::string line = body.substr(pos, ended ? nl - pos : std::string::npos);
        pos = ended ? nl + 1 : body.size();
        return line;
    };
    auto parse_object = [](const std::string& line, const char* what) {
        // With exceptions off, a failed parse gives a discarded value; that is not an object
        // either, so one test covers both broken JSON and JSON of another kind.
        auto j = json::parse(line, nullptr, false);
        if (!j.is_object())
            throw std::invalid_argument(std::string(what) + " is not a JSON object");
        return j;
    };

    Envelope env;
    bool ended = false;
    env.header = parse_object(next_line(ended), "the envelope header");
    // One line break after the last payload is consumed with it. A second one is read as an empty
    // item header here and makes the envelope malformed.
    while (pos < body.size()) {
        EnvelopeItem item;
        item.header = parse_object(next_line(ended), "an item header");
        const auto type = item.header.find("type");
        if (type == item.header.end() || !type->is_string() ||
            type->get_ref<const std::string&>().empty())
            throw std::invalid_argument("an item header has no \"type\"");
        const auto length = item.header.find("length");
        if (length != item.header.end() && !length->is_null()) {
            // A JSON parser stores a non-negative integer as unsigned, so this turns away negative
            // numbers, fractions and strings together.
            if (!length->is_number_unsigned())
                throw std::invalid_argument("an item's \"length\" is not a byte count");
            const auto n = length->get<std::uint64_t>();
            if (n > 0 && !ended) throw std::invalid_argument("an item header ends the envelope");
            // Compared by subtraction, as pos never exceeds the size here. Written as pos + n, a
            // huge length could wrap around and pass.
            if (n > body.size() - pos)
                throw std::invalid_argument("an item is shorter than its length");
            item.payload = body.substr(pos, n);
            pos += n;
            // At the end of the body the line break may be missing. Anywhere else its absence
            // means that the length was wrong, and reading on would take payload bytes for the
            // next item header.
            if (pos < body.size()) {
                if (body[pos] != '\n')
                    throw std::invalid_argument("no line break after an item's payload");
                ++pos;
            }
        } else {
            // If no line break closed the item header, the body is already used up and the payload
            // is empty.
            item.payload = ended ? next_line(ended) : std::string();
        }
        env.items.push_back(std::move(item));
    }
    return env;
}

}  // namespace

// Decodes one time over the whole string and leaves '+' as it is, since it serves paths and not
// form data. "%41" has the digits 4 and 1 and gives 4 * 16 + 1 = 65, the letter A. A cut-off or
// non-hexadecimal escape such as "a%2" gives nullopt instead of passing through.
std::optional<std::string> fake_server_percent_decode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        auto hexval = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// ---- RecordedRequest ----

std::string RecordedRequest::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

json RecordedRequest::json() const {
    // A body that was too large to log and a body that is not JSON both give a discarded value, so
    // is_discarded() is the test to make. The type is written as nlohmann::json inside this class
    // because the member function json hides the shorter alias.
    if (!body_logged) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(body, nullptr, false);
}

json RecordedRequest::to_json() const {
    nlohmann::json j = {{"seq", seq},
                        {"method", method},
                        {"target", target},
                        {"path", path},
                        {"query", query},
                        {"headers", headers_json(headers)},
                        {"body_size", body_size},
                        {"body_logged", body_logged},
                        {"status", status},
                        {"scripted", scripted},
                        {"time", time}};
    // The member is left out, not sent empty, when the body was not kept; "body_size" still holds
    // the real size.
    if (body_logged) j["body"] = body;
    return j;
}

// ---- ScriptedResponse ----

ScriptedResponse ScriptedResponse::from_json(const nlohmann::json& j) {
    if (!j.is_object()) throw std::invalid_argument("a script is a JSON object");
    ScriptedResponse s;
    bool has_path = false;
    for (const auto& [key, v] : j.items()) {
        if (key == "path") {
            s.path = v.get<std::string>();
            has_path = true;
        } else if (key == "method") {
            s.method = v.get<std::string>();
        } else if (key == "action") {
            const auto a = v.get<std::string>();
            if (a == "respond")
                s.action = ScriptAction::respond;
            else if (a == "stall")
                s.action = ScriptAction::stall;
            else if (a == "drop")
                s.action = ScriptAction::drop;
            else if (a == "reset")
                s.action = ScriptAction::reset;
            else if (a == "pass")
                s.action = ScriptAction::pass;
            else
                throw std::invalid_argument("unknown action: " + a);
        } else if (key == "status") {
            s.status = v.get<int>();
        } else if (key == "headers") {
            if (!v.is_object()) throw std::invalid_argument("headers must be an object");
            for (const auto& [hk, hv] : v.items()) s.headers.emplace(hk, hv.get<std::string>());
        } else if (key == "body") {
            s.body = v.get<std::string>();
        } else if (key == "content_type") {
            s.content_type = v.get<std::string>();
        } else if (key == "gzip") {
            s.gzip = v.get<bool>();
        } else if (key == "delay") {
            s.delay = v.get<double>();
        } else if (key == "stall_after") {
            s.stall_after = v.get<std::size_t>();
        } else if (key == "stall_for") {
            s.stall_for = v.get<double>();
        } else if (key == "times") {
            s.times = v.get<int>();
        } else {
            throw std::invalid_argument("unknown script member: " + key);
        }
    }
    if (!has_path || s.path.empty() || s.path[0] != '/')
        throw std::invalid_argument("a script needs a \"path\" starting with /");
    if (s.status < 100 || s.status > 999) throw std::invalid_argument("bad status");
    // -1 keeps the script for good and a positive number is counted down by dispatch(). Zero would
    // be neither, as the countdown skips it and the script would never leave.
    if (s.times == 0 || s.times < -1) throw std::invalid_argument("times must be -1 or positive");
    return s;
}

// ---- FakeFileServer ----

FakeFileServer::FakeFileServer(FakeFileServerOptions options) : options_(std::move(options)) {
    sample_rate_ = options_.sample_rate;
    // Both go into the DSN as they are: keep them to characters that need no escaping there.
    const auto all_of = [](const std::string& s, int (*pred)(int)) {
        // The loop variable is unsigned char because the <cctype> predicates are undefined for
        // negative values, which a plain char above 127 may have.
        for (unsigned char c : s)
            if (!pred(c)) return false;
        return !s.empty();
    };
    if (!all_of(options_.sentry_key, [](int c) { return std::isalnum(c); }))
        throw std::invalid_argument("the error-reporting key must be letters and digits");
    if (!all_of(options_.sentry_project, [](int c) { return std::isdigit(c); }))
        throw std::invalid_argument("the error-reporting project id must be digits");
    if (options_.store.empty()) {
        std::random_device rd;
        // create_directory() returns false when the folder already exists, so a folder is only
        // taken over if this process has just made it; a name in use leads to another random
        // number, up to 100 times.
        for (int i = 0; i < 100 && store_.empty(); ++i) {
            auto p = fs::temp_directory_path() / ("fake-file-server-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(rd()));
            if (fs::create_directory(p)) store_ = p;
        }
        if (store_.empty()) throw std::runtime_error("cannot create a store folder");
        // Only a folder created here is deleted by the destructor. One passed in through the
        // options is left in place with its files.
        own_store_ = true;
    } else {
        fs::create_directories(options_.store);
        store_ = options_.store;
    }
    // normalize() compares resolved paths with store_, so store_ has to be resolved too. If the
    // temporary folder were reached through a symbolic link, every file would otherwise seem to
    // lie outside the store.
    store_ = fs::canonical(store_);
}

FakeFileServer::~FakeFileServer() {
    // The workers may still be using the store, so they have to end before the folder is removed.
    stop();
    if (own_store_) {
        std::error_code ec;
        fs::remove_all(store_, ec);
    }
}

// Builds a new httplib server on each start, so files, tokens, scripts and the log carry over from
// an earlier run, while port 0 may give another port than before. Calling it while running does
// nothing. Binding happens in the caller's thread, so a port in use throws here and port_ is set
// before the accept loop starts.
void FakeFileServer::start() {
    if (running_) return;
    const bool want_tls = !options_.cert_file.empty() || !options_.key_file.empty();
    if (want_tls) {
        if (options_.cert_file.empty() || options_.key_file.empty())
            throw std::runtime_error("TLS needs both a certificate file and a key file");
        server_ = std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(),
                                                       options_.key_file.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid())
        throw std::runtime_error("cannot load the certificate " + options_.cert_file +
                                 " or the key " + options_.key_file);
    // Delayed and stalled answers each hold a worker, so keep more than the default few.
    // The server takes ownership of the queue it is handed.
    server_->new_task_queue = [] { return std::make_unique<httplib::ThreadPool>(32).release(); };
    // Answers go out in several writes (head, body pieces); without this each answer after the
    // first piece waits for the client's delayed acknowledgement, about 40 ms on loopback.
    server_->set_tcp_nodelay(true);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        dispatch(req, res);
    };
    // Matches any path at all, including one with a decoded line break, which "." would not match
    // in this regular expression syntax. Routing is left to dispatch(), so that unknown paths get
    // logged and can be scripted as well. httplib sends HEAD requests to the Get handlers.
    const std::string any = "[\\s\\S]*";
    server_->Get(any, handler);
    server_->Post(any, handler);
    server_->Put(any, handler);
    server_->Patch(any, handler);
    server_->Delete(any, handler);
    server_->Options(any, handler);
    // Catches what the handlers let through, such as a filesystem error while reading, and answers
    // in the same JSON shape as the other errors.
    server_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "unknown error";
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            set_error(res, 500, "internal", what);
        });

    if (options_.port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
    } else {
        if (!server_->bind_to_port("127.0.0.1", options_.port))
            throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(options_.port));
        port_ = options_.port;
    }
    {
        std::lock_guard g(m_);
        // A previous stop() left this set; without the reset wait_real() would give up at once and
        // delayed answers would turn into 503.
        stopping_ = false;
    }
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "fake-fileserver");
        // Writing to a connection the client closed must fail with EPIPE, not kill the process;
        // the workers are created by this thread and inherit the mask.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        server_->listen_after_bind();
    });
    // stop() is only effective once the accept loop runs; a loaded machine may take seconds to
    // start the thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running_ = true;
}

// The order matters. stopping_ is set under m_ so that a worker in wait_real() cannot miss it
// between its check and its sleep; the notification then ends the waits, and only after that is
// the thread joined, which would otherwise last as long as the longest scripted delay.
void FakeFileServer::stop() {
    if (!running_) return;
    {
        std::lock_guard g(m_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    running_ = false;
}

bool FakeFileServer::running() const {
    return running_;
}
int FakeFileServer::port() const {
    return port_;
}
bool FakeFileServer::tls() const {
    // start() refuses a certificate without a key and the reverse, so looking at one of the two is
    // enough once the server runs.
    return !options_.cert_file.empty();
}

std::string FakeFileServer::base_url() const {
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeFileServer::add_token(const std::string& token, const std::string& user) {
    std::lock_guard g(m_);
    tokens_[token] = user;
}

void FakeFileServer::remove_token(const std::string& token) {
    std::lock_guard g(m_);
    tokens_.erase(token);
}

// Turns a decoded request path into the key used by files_, and refuses what cannot be one.
// "/a//./b/" becomes "/a/b", so different spellings share one version and one lock. Any ".."
// segment is refused instead of resolved, and a path that names only the root gives nullopt.
std::optional<std::string> FakeFileServer::normalize(const std::string& decoded) const {
    if (decoded.empty() || decoded[0] != '/') return std::nullopt;
    if (decoded.find('\0') != std::string::npos || !valid_utf8(decoded)) return std::nullopt;
    std::string out;
    std::size_t i = 0;
    // The bound includes the size, so the segment after the last slash goes through the loop too;
    // when it ends at the size, i becomes size + 1 and the loop stops.
    while (i <= decoded.size()) {
        auto j = decoded.find('/', i);
        if (j == std::string::npos) j = decoded.size();
        const std::string seg = decoded.substr(i, j - i);
        if (seg == "..") return std::nullopt;
        if (!seg.empty() && seg != ".") out += "/" + seg;
        i = j + 1;
    }
    if (out.empty()) return std::nullopt;
    // A symbolic link inside the store must not lead out of it either.
    std::error_code ec;
    // weakly_canonical() resolves the part that exists and accepts a missing tail, so the path of
    // a file still to be uploaded can be checked as well. A result that leaves the store has a
    // relative path beginning with "..".
    const auto resolved = fs::weakly_canonical(local_path(out), ec);
    if (ec) return std::nullopt;
    const auto rel = resolved.lexically_relative(store_);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return out;
}

fs::path FakeFileServer::local_path(const std::string& normalized) const {
    // The leading slash has to go, because appending an absolute path with / replaces the left
    // side, and the store folder would drop out of the result. The argument has to come from
    // normalize(), which guarantees that slash.
    return store_ / fs::path(normalized.substr(1));
}

// Writes to a temporary file and then renames it, so a reader sees either the old content or the
// new, never a part. Both callers hold m_. Missing parent folders are created, and a failed write
// removes the temporary file and throws filesystem_error.
void FakeFileServer::write_atomically(const fs::path& target, const std::string& content) {
    fs::create_directories(target.parent_path());
    // Placed in the target's own folder, since rename() only works within one filesystem. The
    // process id and the counter keep names apart, and the leading dot hides the file from
    // listed_files().
    const auto tmp = target.parent_path() / (".fake-upload-" + std::to_string(::getpid()) + "-" +
                                             std::to_string(++tmp_counter_));
    {
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            throw fs::filesystem_error("cannot write", tmp,
                                       std::error_code(errno, std::generic_category()));
        std::size_t done = 0;
        bool ok = true;
        // write() may take fewer bytes than asked for, so the loop goes on from `done`; a call
        // interrupted by a signal has written nothing and is repeated.
        while (done < content.size()) {
            const auto n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        const int err = errno;
        if (ok && ::fsync(fd) != 0) ok = false;
        ::close(fd);
        if (!ok) {
            std::error_code ec;
            fs::remove(tmp, ec);
            throw fs::filesystem_error("cannot write", tmp,
                                       std::error_code(err, std::generic_category()));
        }
    }
    // The rename swaps the directory entry only. A download that already has the old file open
    // keeps reading the old bytes to their end.
    fs::rename(tmp, target);
}

// Stores a file on the test's behalf and pays no attention to locks, unlike an upload through
// handle_content(). The path is expected in decoded form.
void FakeFileServer::put_file(const std::string& path, const std::string& content) {
    const auto key = normalize(path);
    if (!key) throw std::invalid_argument("not a store path: " + path);
    std::lock_guard g(m_);
    const auto p = local_path(*key);
    auto& st = files_[*key];
    // A file that was put into the store folder from outside has no entry yet and counts as
    // version 1, so overwriting it gives 2. A file that did not exist starts from 0 and gets
    // version 1.
    if (st.version == 0 && fs::is_regular_file(p)) st.version = 1;
    write_atomically(p, content);
    ++st.version;
}

std::optional<std::string> FakeFileServer::file_content(const std::string& path) const {
    const auto key = normalize(path);
    if (!key) return std::nullopt;
    std::lock_guard g(m_);
    const auto p = local_path(*key);
    if (!fs::is_regular_file(p)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// 0 stands for a missing file or an unacceptable path. A file on disk without a recorded version,
// for instance one that has only been locked, is version 1.
int FakeFileServer::file_version(const std::string& path) const {
    const auto key = normalize(path);
    if (!key) return 0;
    std::lock_guard g(m_);
    if (!fs::is_regular_file(local_path(*key))) return 0;
    auto it = files_.find(*key);
    return it == files_.end() || it->second.version == 0 ? 1 : it->second.version;
}

void FakeFileServer::remove_file(const std::string& path) {
    const auto key = normalize(path);
    if (!key) return;
    std::lock_guard g(m_);
    std::error_code ec;
    fs::remove(local_path(*key), ec);
    // Version and lock go together with the file, so uploading the same path again starts at
    // version 1 and unlocked.
    files_.erase(*key);
}

// The time scale for lock expiry: the monotonic clock plus what advance_time() has added. It takes
// m_ itself, so code that already holds m_ computes the same sum inline. Scripted delays do not
// use it and run in real time.
double FakeFileServer::now() const {
    std::lock_guard g(m_);
    return get_clock().monotonic() + time_offset_;
}

void FakeFileServer::advance_time(double seconds) {
    std::lock_guard g(m_);
    time_offset_ += seconds;
}

// The caller holds m_. An expired lock is left in its entry and merely not reported, so anyone
// asking about locks should come through here and not read the field. A lock taken at 100 for 660
// seconds expires at 760 and is already gone at exactly 760.
std::optional<FakeLock> FakeFileServer::live_lock_locked(const std::string& key) const {
    auto it = files_.find(key);
    if (it == files_.end() || !it->second.lock) return std::nullopt;
    if (get_clock().monotonic() + time_offset_ >= it->second.lock->expires_at) return std::nullopt;
    return it->second.lock;
}

std::optional<FakeLock> FakeFileServer::lock_of(const std::string& path) const {
    const auto key = normalize(path);
    if (!key) return std::nullopt;
    std::lock_guard g(m_);
    return live_lock_locked(*key);
}

// Locks a file as if `owner` had done so and returns the token. The exception types carry meaning:
// invalid_argument for an unacceptable path, runtime_error for a missing file or a live lock.
// Unlike the lock request, it has no way to renew.
std::string FakeFileServer::lock_file(const std::string& path, const std::string& owner,
                                      double timeout) {
    const auto key = normalize(path);
    if (!key) throw std::invalid_argument("not a store path: " + path);
    std::lock_guard g(m_);
    if (!fs::is_regular_file(local_path(*key))) throw std::runtime_error("no such file: " + path);
    if (live_lock_locked(*key)) throw std::runtime_error("already locked: " + path);
    FakeLock l{random_token(), owner, get_clock().monotonic() + time_offset_ + timeout};
    files_[*key].lock = l;
    return l.token;
}

void FakeFileServer::force_unlock(const std::string& path) {
    const auto key = normalize(path);
    if (!key) return;
    std::lock_guard g(m_);
    auto it = files_.find(*key);
    if (it != files_.end()) it->second.lock.reset();
}

// Scripts are kept in the order they were added, and dispatch() searches from the end, so a later
// script covers an earlier one for the same path until it is used up or removed. The id is what
// remove_script() takes.
int FakeFileServer::script(ScriptedResponse s) {
    std::lock_guard g(m_);
    const int id = next_script_id_++;
    scripts_.push_back({id, std::move(s)});
    return id;
}

void FakeFileServer::remove_script(int id) {
    std::lock_guard g(m_);
    std::erase_if(scripts_, [id](const Script& s) { return s.id == id; });
}

void FakeFileServer::clear_scripts() {
    std::lock_guard g(m_);
    scripts_.clear();
}

std::vector<RecordedRequest> FakeFileServer::requests() const {
    std::lock_guard g(m_);
    return log_;
}

// Matches the decoded path, without the query. An empty method accepts all of them.
std::vector<RecordedRequest> FakeFileServer::requests_to(const std::string& path,
                                                         const std::string& method) const {
    std::lock_guard g(m_);
    std::vector<RecordedRequest> out;
    for (const auto& r : log_)
        if (r.path == path && (method.empty() || r.method == method)) out.push_back(r);
    return out;
}

void FakeFileServer::clear_requests() {
    std::lock_guard g(m_);
    log_.clear();
}

std::vector<json> FakeFileServer::tracking(const std::string& uuid) const {
    std::lock_guard g(m_);
    auto it = tracking_.find(uuid);
    return it == tracking_.end() ? std::vector<json>{} : it->second;
}

std::map<std::string, std::vector<json>> FakeFileServer::all_tracking() const {
    std::lock_guard g(m_);
    return tracking_;
}

void FakeFileServer::set_sample_rate(double rate) {
    std::lock_guard g(m_);
    sample_rate_ = rate;
}

// Adds a value with its size in bytes and then drops the oldest until both limits hold. The newest
// one stays even if it alone is above the byte limit, since otherwise a large report would vanish
// as soon as it arrived. `bytes` has to remain the sum of the sizes in `items`.
template <class T>
void FakeFileServer::KeptNewest<T>::push(T value, std::size_t size) {
    items.emplace_back(std::move(value), size);
    bytes += size;
    while (items.size() > kFakeSentryKeptMax ||
           (bytes > kFakeSentryKeptBytesMax && items.size() > 1)) {
        bytes -= items.front().second;
        items.pop_front();
    }
}

template <class T>
std::vector<T> FakeFileServer::KeptNewest<T>::values() const {
    std::vector<T> out;
    out.reserve(items.size());
    for (const auto& [v, size] : items) out.push_back(v);
    return out;
}

template <class T>
void FakeFileServer::KeptNewest<T>::clear() {
    items.clear();
    bytes = 0;
}

std::string FakeFileServer::sentry_dsn() const {
    return std::string(tls() ? "https" : "http") + "://" + options_.sentry_key +
           "@127.0.0.1:" + std::to_string(port_) + "/" + options_.sentry_project;
}

std::vector<json> FakeFileServer::sentry_events() const {
    std::lock_guard g(m_);
    return sentry_events_.values();
}

std::vector<std::string> FakeFileServer::sentry_envelopes() const {
    std::lock_guard g(m_);
    return sentry_envelopes_.values();
}

void FakeFileServer::clear_sentry() {
    std::lock_guard g(m_);
    sentry_events_.clear();
    sentry_envelopes_.clear();
}

void FakeFileServer::release_waits() {
    {
        std::lock_guard g(m_);
        // Marks the requests numbered so far instead of setting a flag. If next_seq_ is 8,
        // requests up to 7 are let go, including one that has been logged but has not begun to
        // wait, while request 8 waits in full.
        released_below_ = next_seq_;
    }
    stop_cv_.notify_all();
}

// Waits `seconds` of real time for request number `seq`, or until release_waits() lets it go;
// false when the server stops first. With a connection descriptor, the wait also ends (true) once
// the client has gone away.
bool FakeFileServer::wait_real(double seconds, std::uint64_t seq, int fd) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    std::unique_lock lk(m_);
    while (!stopping_) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline || seq < released_below_) return true;
        if (peer_gone(fd)) return true;
        // A client closing its connection notifies nobody, so the wait wakes at least every 20 ms
        // to look at the socket. The lock is released during the sleep, which lets other requests
        // go on.
        stop_cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
    return false;
}

// ---- request handling ----

void FakeFileServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    const auto q = req.target.find('?');
    const std::string raw_path = req.target.substr(0, q);
    const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
    const auto decoded = fake_server_percent_decode(raw_path);
    const std::string path = decoded ? *decoded : raw_path;

    // Control requests leave before the logging, so a test that reads the log through the API does
    // not find its own calls there. They cannot be scripted and do not reach on_request either.
    if (options_.control_api && starts_with(raw_path, kControlPrefix)) {
        handle_control(req, res, raw_path);
        return;
    }

    std::uint64_t seq;
    std::optional<ScriptedResponse> scripted;
    {
        // Logging and picking the script share one critical section, so that of two parallel
        // requests only one can use up a script with a single use left.
        std::lock_guard g(m_);
        RecordedRequest r;
        r.seq = seq = next_seq_++;
        r.method = req.method;
        r.target = req.target;
        r.path = path;
        r.query = query;
        // The server library adds the connection's addresses as pseudo-headers; keep only
        // what the client sent.
        for (const auto& [k, v] : req.headers)
            if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
                r.headers.emplace(k, v);
        r.body_size = req.body.size();
        r.body_logged = req.body.size() <= kFakeServerLoggedBodyMax;
        if (r.body_logged) r.body = req.body;
        r.time = get_clock().time();
        log_.push_back(std::move(r));

        // A script may give its path in decoded or in raw form. The search stops at the first
        // match from the newest end, and an empty method in the script fits any request.
        for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it) {
            const auto& s = it->r;
            if (s.path != path && s.path != raw_path) continue;
            if (!s.method.empty() && s.method != req.method) continue;
            // A copy is taken because the script may be erased on the next line, and another
            // thread may remove it once m_ is released.
            scripted = s;
            // A reverse iterator's base() points one element further on, so next(it).base() is
            // what refers to the matched script itself. A script with times = 2 drops to 1 and
            // stays, then to 0 on the second use and is erased; -1 fails the first test and stays.
            if (it->r.times > 0 && --it->r.times == 0) scripts_.erase(std::next(it).base());
            break;
        }
    }

    int status = 0;
    bool answered = false;
    if (scripted) answered = apply_script(*scripted, seq, req, res, status);
    // A script with action "pass" comes back unanswered, after its delay, and gets the real
    // answer; its log entry still says scripted.
    if (!answered) {
        handle_real(req, res, raw_path, path, decoded.has_value());
        status = res.status;
    }

    std::optional<RecordedRequest> done;
    {
        std::lock_guard g(m_);
        // m_ was released in between, so the entry is found again by number; newer requests may
        // have been appended, and the search starts from the end because it lies close to it. If
        // clear_requests() has emptied the log meanwhile, nothing is updated and on_request is not
        // called.
        for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
            if (it->seq != seq) continue;
            it->status = status;
            it->scripted = scripted.has_value();
            if (options_.on_request) done = *it;
            break;
        }
    }
    // Called on a copy and without m_, so the callback may use the server's own methods. This
    // happens before httplib sends the answer, and for a stalled one before the stall begins.
    if (done) options_.on_request(*done);
}

// Plays one script. True means that `res` is final, false that the real handler should go on.
// `status` is what goes into the log: the scripted code, or -1 when the connection is cut without
// an answer.
bool FakeFileServer::apply_script(const ScriptedResponse& s, std::uint64_t seq,
                                  const httplib::Request& req,
                                  httplib::Response& res, int& status) {
    const bool needs_socket = s.delay > 0 || s.action == ScriptAction::drop ||
                              s.action == ScriptAction::reset || s.action == ScriptAction::stall;
    const int fd = needs_socket ? connection_fd(req) : -1;
    // The wait only fails when the server is stopping. If the client has gone away it succeeds,
    // and the script carries on with an answer that nobody reads.
    if (s.delay > 0 && !wait_real(s.delay, seq, fd)) {
        set_error(res, 503, "stopping", "the server is stopping");
        status = 503;
        return true;
    }
    if (s.action == ScriptAction::pass) return false;
    if (s.action == ScriptAction::drop) {
        // Closing both directions ends the connection before anything of the answer is sent;
        // the server's own attempt to write the answer then fails and it closes the socket.
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        res.status = 500;
        status = -1;
        return true;
    }
    if (s.action == ScriptAction::reset) {
        // Disconnecting a TCP socket (connect with AF_UNSPEC) aborts the connection with a reset,
        // as a broken network path does; the descriptor stays the server's to close, and its
        // attempt to write the answer fails.
        if (fd >= 0) {
            sockaddr unspec{};
            unspec.sa_family = AF_UNSPEC;
            ::connect(fd, &unspec, sizeof(unspec));
        }
        res.status = 500;
        status = -1;
        return true;
    }

    std::string content_type = s.content_type;
    res.status = s.status;
    for (const auto& [k, v] : s.headers) {
        // The content type is taken out of the headers because it is passed on together with the
        // body below; setting it here too would send the header twice.
        if (lower(k) == "content-type")
            content_type = v;
        else
            res.set_header(k, v);
    }
    auto body = std::make_shared<std::string>(s.body);
    // A stall needs bytes to break off in, so an empty body is filled up: 4096 bytes, of which
    // 2048 go out when "stall_after" is not given.
    if (s.action == ScriptAction::stall && body->empty()) body->assign(4096, 'x');
    if (s.gzip) {
        *body = gzip(*body);
        res.set_header("Content-Encoding", "gzip");
    }
    status = s.status;

    if (s.action == ScriptAction::stall) {
        // Measured after compression, so "stall_after" counts the bytes on the wire. A value above
        // the body's size is cut to it.
        const std::size_t after = std::min(s.stall_after.value_or(body->size() / 2), body->size());
        const double stall_for = s.stall_for;
        // The provider runs after this method has returned, so it shares ownership of the body and
        // copies the rest. The full size is announced as the length but at most `after` bytes
        // follow, and the client sees a transfer that hangs and then breaks off.
        res.set_content_provider(
            body->size(), content_type,
            [this, body, after, stall_for, seq, fd](size_t offset, size_t,
                                                    httplib::DataSink& sink) {
                if (offset == 0 && after > 0 && !sink.write(body->data(), after)) return false;
                wait_real(stall_for, seq, fd);
                return false;  // the transfer never completes: the connection is closed
            });
        return true;
    }
    if (body->empty()) {
        res.set_content(std::string(), content_type);
    } else {
        // A content provider with a known length sends the bytes exactly as scripted (a plain
        // body could be compressed again by the server when the client accepts gzip).
        res.set_content_provider(body->size(), content_type,
                                 [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     return sink.write(body->data() + offset, length);
                                 });
    }
    return true;
}

// Reads the OAuth fields and returns the name of the token's user. On failure the 401 is already
// in `res`, and the caller just returns. Fields may come in any order, with or without quotes, and
// unknown ones are ignored.
std::optional<std::string> FakeFileServer::check_auth(const httplib::Request& req,
                                                      httplib::Response& res) {
    // "OAUTH oauth_token=<token>,oauth_version=2.0"
    const std::string h = req.get_header_value("Authorization");
    const auto sp = h.find(' ');
    std::string token, version;
    if (sp != std::string::npos && lower(h.substr(0, sp)) == "oauth") {
        std::stringstream ss(h.substr(sp + 1));
        std::string part;
        while (std::getline(ss, part, ',')) {
            const auto eq = part.find('=');
            if (eq == std::string::npos) continue;
            const auto key = trim(part.substr(0, eq));
            auto value = trim(part.substr(eq + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (key == "oauth_token")
                token = value;
            else if (key == "oauth_version")
                version = value;
        }
    }
    if (!token.empty() && version == "2.0") {
        std::lock_guard g(m_);
        auto it = tokens_.find(token);
        // A token registered without a user still needs an owner for its locks, so the name is
        // made from the token, and two such tokens count as different people.
        if (it != tokens_.end()) return it->second.empty() ? "token:" + token : it->second;
    }
    set_error(res, 401, "unauthorized", "missing or invalid OAuth token");
    return std::nullopt;
}

// Routes by the raw path, so an encoded slash does not separate segments here; the handlers decode
// the remainder once. Endpoints without OAuth come first. An unknown path gives 404 before the
// token is looked at, and a bad token gives 401 before the method is judged.
void FakeFileServer::handle_real(const httplib::Request& req, httplib::Response& res,
                                 const std::string& raw_path, const std::string& decoded,
                                 bool decoded_ok) {
    const bool is_get = req.method == "GET" || req.method == "HEAD";
    auto method_not_allowed = [&](const char* allow) {
        res.set_header("Allow", allow);
        set_error(res, 405, "method_not_allowed", req.method + " is not allowed here");
    };

    if (handle_demo(req, res, raw_path, decoded, decoded_ok)) return;

    if (raw_path == kOnlineCheckPath) {
        if (!is_get) return method_not_allowed("GET");
        res.status = 200;
        res.set_content(kOnlineCheckBody, "text/plain");
        return;
    }

    // The update server and the published domain records need no token.
    if (raw_path == kCertificatePath) {
        if (!is_get) return method_not_allowed("GET");
        return handle_certificate(req, res);
    }
    if (raw_path == kSignaturePath) {
        if (!is_get) return method_not_allowed("GET");
        // A missing or unreadable revision is treated like an unknown one and ends in the 404
        // below, not in a 400.
        const auto revision =
            req.has_param("revision") ? parse_int(req.get_param_value("revision")) : std::nullopt;
        std::optional<std::string> document;
        {
            std::lock_guard g(m_);
            if (revision) {
                if (auto it = signatures_.find(*revision); it != signatures_.end())
                    document = it->second;
            }
        }
        if (!document) return set_error(res, 404, "not_found", "no signature for that revision");
        res.status = 200;
        res.set_content(*document, kJson);
        return;
    }
    if (starts_with(raw_path, kFallbackSignaturePrefix)) {
        if (!is_get) return method_not_allowed("GET");
        // The prefix holds no escapes, so it has the same length in the decoded path and can be
        // cut off there.
        const std::string name = decoded.substr(std::string(kFallbackSignaturePrefix).size());
        std::optional<std::string> document;
        {
            std::lock_guard g(m_);
            if (auto it = fallback_signatures_.find(name);
                decoded_ok && it != fallback_signatures_.end())
                document = it->second;
        }
        if (!document) return set_error(res, 404, "not_found", "no such signature file");
        res.status = 200;
        res.set_content(*document, kJson);
        return;
    }

    // Error reports: "/api/<project>/store/" and "/api/<project>/envelope/" (the final slash
    // optional). They carry their own authentication instead of an OAuth token.
    if (starts_with(raw_path, "/api/")) {
        // Position 5 is just after "/api/". In "/api/42/envelope/" the next slash is at 7, which
        // gives project "42" and endpoint "envelope/". File paths such as "/api/v1/fs-content/x"
        // also come this way, match neither endpoint and fall through to the routes below.
        const auto slash = raw_path.find('/', 5);
        if (slash != std::string::npos && slash > 5) {
            const std::string endpoint = raw_path.substr(slash + 1);
            const bool store = endpoint == "store" || endpoint == "store/";
            const bool envelope = endpoint == "envelope" || endpoint == "envelope/";
            if (store || envelope) {
                if (req.method != "POST") return method_not_allowed("POST");
                return handle_sentry(req, res, raw_path.substr(5, slash - 5), envelope);
            }
        }
    }

    enum class Route { none, content, lock, metadata, tracking, settings };
    Route route = Route::none;
    std::string rest;
    // The same routes exist under both prefixes. The character after the match has to be a slash
    // or the end, since "/api/v1/fs" is also the beginning of "/api/v1/fs-content". For
    // "/api/v1/fs-content/a.txt" the rest is "/a.txt", slash included, as normalize() requires.
    for (const std::string api : {"api", "public-api"}) {
        const std::string content = "/" + api + "/v1/fs-content";
        const std::string lock = "/" + api + "/v1/fs";
        if (starts_with(raw_path, content) &&
            (raw_path.size() == content.size() || raw_path[content.size()] == '/')) {
            route = Route::content;
            rest = raw_path.substr(content.size());
        } else if (starts_with(raw_path, lock) &&
                   (raw_path.size() == lock.size() || raw_path[lock.size()] == '/')) {
            route = Route::lock;
            rest = raw_path.substr(lock.size());
        }
    }
    if (raw_path == kMetadataPath) route = Route::metadata;
    if (starts_with(raw_path, kTrackingPrefix)) {
        route = Route::tracking;
        rest = raw_path.substr(std::string(kTrackingPrefix).size());
    }
    if (raw_path == kSettingsPath) route = Route::settings;

    if (route == Route::none) {
        set_error(res, 404, "not_found", "no such resource: " + (decoded_ok ? decoded : raw_path));
        return;
    }
    const auto owner = check_auth(req, res);
    if (!owner) return;

    switch (route) {
        case Route::content:
            if (!is_get && req.method != "POST") return method_not_allowed("GET, POST");
            return handle_content(req, res, rest, *owner);
        case Route::lock:
            if (req.method != "POST") return method_not_allowed("POST");
            return handle_lock(req, res, rest, *owner);
        case Route::metadata:
            if (req.method != "POST") return method_not_allowed("POST");
            return handle_metadata(req, res, *owner);
        case Route::tracking: {
            if (req.method != "POST") return method_not_allowed("POST");
            const auto uuid = fake_server_percent_decode(rest);
            // An encoded slash in the id shows up only after decoding, so the check is made on the
            // decoded form.
            if (!uuid || uuid->empty() || uuid->find('/') != std::string::npos)
                return set_error(res, 400, "bad_request", "bad device id");
            return handle_tracking(req, res, *uuid);
        }
        case Route::settings: {
            if (!is_get) return method_not_allowed("GET");
            double rate;
            {
                std::lock_guard g(m_);
                rate = sample_rate_;
            }
            return set_json(res, 200, {{"settings", {{"sentrySampleRate", rate}}}});
        }
        case Route::none:
            break;
    }
}

std::string FakeFileServer::service_url() const {
    if (!options_.service_url.empty()) return options_.service_url;
    return std::string("https://") + provisioned::LOCAL_HOSTNAME + ":9404";
}

std::vector<json> FakeFileServer::demo_reports() const {
    std::lock_guard g(m_);
    return {demo_reports_.begin(), demo_reports_.end()};
}

void FakeFileServer::clear_demo_reports() {
    std::lock_guard g(m_);
    demo_reports_.clear();
}

// Lists paths in the same form as the keys of normalize(), for the demo page. The walk stops at
// the limit and sorts afterwards, so in a larger store the choice of files depends on the
// directory order. An unreadable folder ends the walk without an error.
std::vector<std::string> FakeFileServer::listed_files() const {
    std::vector<std::string> out;
    std::lock_guard g(m_);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(store_, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        // Hidden entries hold nothing to edit (and uploads in progress start with a dot).
        if (!name.empty() && name[0] == '.') {
            // Skipping the entry alone would still descend into it, so recursion is switched off
            // for a hidden folder.
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file(ec)) continue;
        out.push_back("/" + it->path().lexically_relative(store_).generic_string());
        if (out.size() >= kFakeDemoFilesListed) break;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Answers the demo pages, the sign-in and the page reports. The result says whether the request
// was handled; the two helper lambdas return true so that an answer and the return fit in one
// statement.
bool FakeFileServer::handle_demo(const httplib::Request& req, httplib::Response& res,
                                 const std::string& raw_path, const std::string& decoded,
                                 bool decoded_ok) {
    const bool is_get = req.method == "GET" || req.method == "HEAD";
    auto method_not_allowed = [&](const char* allow) {
        res.set_header("Allow", allow);
        set_error(res, 405, "method_not_allowed", req.method + " is not allowed here");
        return true;
    };
    auto html = [&](const std::string& page) {
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        res.set_content(page, kHtml);
        return true;
    };

    // The page itself. The service sends the browser back after a sign-in to the page's origin
    // followed by the percent-encoded path, so "/?resume=..." arrives as the path
    // "/%3Fresume%3D...": its query is read from the decoded path then.
    const bool page = raw_path == "/";
    const bool page_back = !page && decoded_ok && starts_with(decoded, "/?");
    if (page || page_back) {
        if (!is_get) return method_not_allowed("GET");
        httplib::Params params;
        if (page)
            params = req.params;
        else
            httplib::detail::parse_query_text(decoded.substr(2), params);
        auto param = [&](const char* name) {
            const auto it = params.find(name);
            return it == params.end() ? std::string() : it->second;
        };
        DemoPageConfig config;
        config.service_url = service_url();
        config.user = param("user").empty() ? options_.demo_user : param("user");
        config.files = listed_files();
        config.auto_path = param("auto");
        config.resume_path = param("resume");
        return html(demo_edit_page(config));
    }
    if (raw_path == kDemoProbePath) {
        if (!is_get) return method_not_allowed("GET");
        return html(demo_probe_page(service_url()));
    }

    // Sign-in: issues a token for the user and hands it to the service, which sends the browser
    // back to "back" on this origin.
    if (raw_path == kSignInPath) {
        if (!is_get) return method_not_allowed("GET");
        const auto device_id = req.get_param_value("device_id");
        auto user = trim(req.get_param_value("user"));
        if (user.empty()) user = options_.demo_user;
        const auto back = req.get_param_value("back");
        if (device_id.empty() || user.empty() || back.empty() || back[0] != '/') {
            set_error(res, 400, "bad_request", "sign-in needs device_id, user and a path back");
            return true;
        }
        const auto token = random_token();
        // The token is registered before the redirect goes out, because the service may use it as
        // soon as the browser arrives there.
        add_token(token, user);
        res.set_redirect(service_url() +
                             "/quillet/oauth?access_token=" + demo_percent_encode(token) +
                             "&device_id=" + demo_percent_encode(device_id) +
                             "&redirect_url=" + demo_percent_encode(back),
                         302);
        return true;
    }

    if (raw_path == kDemoReportPath) {
        if (req.method != "POST") return method_not_allowed("POST");
        if (req.body.size() > kFakeDemoReportMax) {
            set_error(res, 413, "too_large", "a report is at most 64 KiB");
            return true;
        }
        auto j = json::parse(req.body, nullptr, false);
        if (!j.is_object()) {
            set_error(res, 400, "bad_request", "a report is a JSON object");
            return true;
        }
        {
            std::lock_guard g(m_);
            // Keeps the newest reports only; the oldest leaves first once the limit is passed.
            demo_reports_.push_back(std::move(j));
            while (demo_reports_.size() > kFakeDemoReportsKept) demo_reports_.pop_front();
        }
        res.status = 204;
        return true;
    }
    return false;
}

// Serves the chain with an entity tag made from its MD5, so the tag changes exactly when the
// content does. The fields are copied under m_ and the hashing is done outside it. "Gone" takes
// precedence over a chain that is still set.
void FakeFileServer::handle_certificate(const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> chain;
    std::string last_modified;
    bool gone;
    {
        std::lock_guard g(m_);
        chain = cert_chain_;
        last_modified = cert_last_modified_;
        gone = cert_gone_;
    }
    if (gone) return set_error(res, 410, "gone", "certificates are no longer updated here");
    if (!chain) return set_error(res, 404, "not_found", "no certificate");
    const std::string etag = "\"" + md5_hex(*chain) + "\"";
    res.set_header("ETag", etag);
    if (!last_modified.empty()) res.set_header("Last-Modified", last_modified);
    // The tag is compared as a whole, quotes included. A 304 carries the ETag and Last-Modified
    // set above but no body.
    if (req.has_header("If-None-Match") && req.get_header_value("If-None-Match") == etag) {
        res.status = 304;
        return;
    }
    res.status = 200;
    res.set_content(*chain, "application/x-pem-file");
}

// nullopt takes the certificate away and leads to a 404. An empty `last_modified` leaves that
// header out.
void FakeFileServer::set_certificate(std::optional<std::string> chain_pem,
                                     std::string last_modified) {
    std::lock_guard g(m_);
    cert_chain_ = std::move(chain_pem);
    cert_last_modified_ = std::move(last_modified);
}

void FakeFileServer::set_certificate_gone(bool gone) {
    std::lock_guard g(m_);
    cert_gone_ = gone;
}

void FakeFileServer::set_signature(int revision, std::string document) {
    std::lock_guard g(m_);
    signatures_[revision] = std::move(document);
}

void FakeFileServer::set_fallback_signature(const std::string& file_name, std::string document) {
    std::lock_guard g(m_);
    fallback_signatures_[file_name] = std::move(document);
}

void FakeFileServer::handle_content(const httplib::Request& req, httplib::Response& res,
                                    const std::string& raw_file_path, const std::string& owner) {
    const auto decoded = fake_server_percent_decode(raw_file_path);
    const auto key = decoded ? normalize(*decoded) : std::nullopt;
    if (!key) return set_error(res, 400, "bad_path", "not an acceptable file path");
    const auto p = local_path(*key);

    if (req.method == "POST") {
        // m_ stays held from the lock check to the version count, so no lock can be taken and no
        // other upload can slip in between. Downloads hold it only while they open the file.
        std::lock_guard g(m_);
        const auto lock = live_lock_locked(*key);
        // Uploads are judged by the user's name and need no lock token, so a user with two tokens
        // can lock with one and upload with the other.
        if (lock && lock->owner != owner)
            return set_error(res, 423, "locked", "the file is locked by someone else");
        if (fs::is_directory(p)) return set_error(res, 409, "conflict", "the path is a folder");
        auto& st = files_[*key];
        if (st.version == 0 && fs::is_regular_file(p)) st.version = 1;
        try {
            write_atomically(p, req.body);
        } catch (const fs::filesystem_error& e) {
            return set_error(res, 409, "conflict", e.what());
        }
        ++st.version;
        return set_json(res, 200,
                        {{"path", *key}, {"size", req.body.size()}, {"version", st.version}});
    }

    std::shared_ptr<std::ifstream> in;
    std::size_t size = 0;
    {
        std::lock_guard g(m_);
        if (!fs::is_regular_file(p)) return set_error(res, 404, "not_found", "no such file");
        size = fs::file_size(p);
        // The stream keeps reading the version it opened even if an upload replaces the file.
        in = std::make_shared<std::ifstream>(p, std::ios::binary);
    }
    if (!*in) return set_error(res, 500, "internal", "cannot read the file");
    res.status = 200;
    if (size == 0) return res.set_content(std::string(), "application/octet-stream");
    // httplib calls the provider again with a growing offset until `size` bytes are sent; each
    // call passes on at most 64 KiB. The stream is shared because the provider outlives this
    // method, and the seek makes each call independent of the previous position. A file that ends
    // early returns false and breaks off the transfer.
    res.set_content_provider(
        size, "application/octet-stream",
        [in](size_t offset, size_t length, httplib::DataSink& sink) {
            char buf[64 * 1024];
            in->seekg(static_cast<std::streamoff>(offset));
            in->read(buf, static_cast<std::streamsize>(std::min(length, sizeof(buf))));
            const auto n = in->gcount();
            if (n <= 0) return false;
            return sink.write(buf, static_cast<size_t>(n));
        });
}

// Takes, renews and releases locks. Parsing and checking the request happen before m_ is taken. A
// missing "action" or a member of the wrong type throws json::exception inside the try block and
// becomes a 400.
void FakeFileServer::handle_lock(const httplib::Request& req, httplib::Response& res,
                                 const std::string& raw_file_path, const std::string& owner) {
    const auto decoded = fake_server_percent_decode(raw_file_path);
    const auto key = decoded ? normalize(*decoded) : std::nullopt;
    if (!key) return set_error(res, 400, "bad_path", "not an acceptable file path");
    const auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object())
        return set_error(res, 400, "bad_request", "the body is not a JSON object");
    std::string action, given;
    double timeout = kDefaultLockTimeout;
    try {
        action = body.at("action").get<std::string>();
        if (body.contains("lock_token") && !body["lock_token"].is_null())
            given = body["lock_token"].get<std::string>();
        if (body.contains("lock_timeout")) timeout = body["lock_timeout"].get<double>();
    } catch (const json::exception& e) {
        return set_error(res, 400, "bad_request", e.what());
    }
    if (timeout <= 0) return set_error(res, 400, "bad_request", "lock_timeout must be positive");

    std::lock_guard g(m_);
    if (!fs::is_regular_file(local_path(*key)))
        return set_error(res, 404, "not_found", "no such file");
    const auto live = live_lock_locked(*key);
    // Comes after the file check because the index creates an entry; requests for missing files
    // leave none behind. The reference stays valid while m_ is held.
    auto& st = files_[*key];
    const double now = get_clock().monotonic() + time_offset_;
    if (action == "lock") {
        // A live lock needs its own token, whoever asks: the same user without the token gets 423
        // as well. On a free or expired lock a given token is ignored.
        if (live && live->token != given)
            return set_error(res, 423, "locked", "the file is locked by someone else");
        // Renewing with the current token keeps it; a new lock gets a new token.
        FakeLock l{live ? live->token : random_token(), owner, now + timeout};
        st.lock = l;
        return set_json(res, 200,
                        {{"lock_token", l.token},
                         {"lock_timeout", body.contains("lock_timeout")
                                              ? body["lock_timeout"]
                                              : json(static_cast<int>(kDefaultLockTimeout))}});
    }
    if (action == "unlock") {
        if (!live) {
            // Clears away an expired lock that was still in the entry; the caller learns that its
            // lock no longer existed.
            st.lock.reset();
            return set_error(res, 404, "not_locked", "the file is not locked");
        }
        if (live->token != given)
            return set_error(res, 423, "locked", "the file is locked with another token");
        st.lock.reset();
        return set_json(res, 200, json::object());
    }
    set_error(res, 400, "bad_request", "unknown action: " + action);
}

// Reports a file's state for a lookup sent as POST with "_method": "GET" in the body. The path
// comes from JSON and is not percent-encoded, so it goes to normalize() directly; the answer
// repeats it as it was sent, not in normalized form.
void FakeFileServer::handle_metadata(const httplib::Request& req, httplib::Response& res,
                                     const std::string& owner) {
    const auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object())
        return set_error(res, 400, "bad_request", "the body is not a JSON object");
    if (body.value("_method", std::string()) != "GET")
        return set_error(res, 400, "bad_request", "_method must be GET");
    if (!body.contains("path") || !body["path"].is_string())
        return set_error(res, 400, "bad_request", "path is missing");
    const std::string path = body["path"].get<std::string>();
    const auto key = normalize(path);
    if (!key) return set_error(res, 400, "bad_path", "not an acceptable file path");

    std::lock_guard g(m_);
    const auto p = local_path(*key);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return set_error(res, 404, "not_found", "no such file");
    const auto live = live_lock_locked(*key);
    auto it = files_.find(*key);
    const int version = it == files_.end() || it->second.version == 0 ? 1 : it->second.version;
    const auto mtime = fs::last_write_time(p, ec);
    // The file clock has its own epoch, so the time is converted to the system clock before it is
    // cut to whole seconds.
    const auto modified = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                              .count();
    set_json(res, 200,
             {{"path", path},
              {"name", p.filename().string()},
              {"type", "file"},
              {"size", fs::file_size(p, ec)},
              {"version", version},
              {"modified", modified},
              {"locked", live.has_value()},
              {"lockedBy", live ? json(live->owner) : json(nullptr)},
              {"canUserLockFile", !live || live->owner == owner}});
}

// Appends the body to the device's list, so tracking() shows the reports in the order of arrival.
// Nothing beyond being a JSON object is checked.
void FakeFileServer::handle_tracking(const httplib::Request& req, httplib::Response& res,
                                     const std::string& uuid) {
    auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object())
        return set_error(res, 400, "bad_request", "the body is not a JSON object");
    {
        std::lock_guard g(m_);
        tracking_[uuid].push_back(std::move(body));
    }
    set_json(res, 200, json::object());
}

// Returns the reason for refusing the request, or nullopt to accept it. It is strict about the
// header's form, unlike check_auth(): a field without '=' or a repeated one is an error, so a
// faulty client shows up in a test.
std::optional<std::string> FakeFileServer::sentry_auth_error(const httplib::Request& req) const {
    // "Sentry sentry_version=7, sentry_client=<name>/<version>, sentry_key=<key>[, ...]"
    if (!req.has_header(kSentryAuthHeader)) return "missing X-Sentry-Auth header";
    const std::string h = req.get_header_value(kSentryAuthHeader);
    const std::string scheme = "Sentry ";
    if (!starts_with(h, scheme)) return "X-Sentry-Auth does not start with \"Sentry \"";
    std::map<std::string, std::string> fields;
    std::stringstream ss(h.substr(scheme.size()));
    std::string part;
    while (std::getline(ss, part, ',')) {
        const auto eq = part.find('=');
        if (eq == std::string::npos) return "malformed X-Sentry-Auth field: " + trim(part);
        const auto key = trim(part.substr(0, eq));
        if (!fields.emplace(key, trim(part.substr(eq + 1))).second)
            return "repeated X-Sentry-Auth field: " + key;
    }
    const auto field = [&](const std::string& key) {
        const auto it = fields.find(key);
        return it == fields.end() ? std::optional<std::string>() : it->second;
    };
    // An empty optional differs from any string, so a missing version and a wrong one fail in the
    // same comparison.
    if (field("sentry_version") != "7") return "unsupported or missing sentry_version";
    if (!field("sentry_key")) return "missing sentry_key";
    if (field("sentry_key") != options_.sentry_key) return "unknown sentry_key";
    return std::nullopt;
}

void FakeFileServer::handle_sentry(const httplib::Request& req, httplib::Response& res,
                                   const std::string& project, bool envelope) {
    if (project != options_.sentry_project)
        return set_sentry_error(res, 404, "unknown project: " + project);
    if (const auto error = sentry_auth_error(req)) return set_sentry_error(res, 403, *error);
    if (req.body.size() > (envelope ? kFakeSentryEnvelopeMax : kFakeSentryEventMax))
        return set_sentry_error(res, 413, "the body is too large");

    if (!envelope) {
        auto event = json::parse(req.body, nullptr, false);
        if (!event.is_object()) return set_sentry_error(res, 400, "the event is not a JSON object");
        auto id = event_id_of(event);
        if (!id) return set_sentry_error(res, 400, "bad event_id");
        // A single event always gets an id in the answer. The generated one is only returned and
        // not written into the stored event.
        if (id->empty()) *id = random_token();
        {
            std::lock_guard g(m_);
            sentry_events_.push(std::move(event), req.body.size());
        }
        return set_json(res, 200, {{"id", *id}});
    }

    Envelope env;
    try {
        env = parse_envelope(req.body);
    } catch (const std::invalid_argument& e) {
        return set_sentry_error(res, 400, std::string("malformed envelope: ") + e.what());
    }
    auto id = event_id_of(env.header);
    if (!id) return set_sentry_error(res, 400, "bad event_id in the envelope header");
    // Events are collected first and stored after the last check, so an envelope with one bad
    // event leaves no trace.
    std::vector<std::pair<json, std::size_t>> events;
    for (const auto& item : env.items) {
        if (item.header.at("type") != "event") continue;
        auto event = json::parse(item.payload, nullptr, false);
        if (!event.is_object()) return set_sentry_error(res, 400, "an event is not a JSON object");
        const auto event_id = event_id_of(event);
        if (!event_id) return set_sentry_error(res, 400, "bad event_id in an event");
        // Without an id in the envelope header, the first event that has one supplies the id for
        // the answer.
        if (id->empty()) *id = *event_id;
        events.emplace_back(std::move(event), item.payload.size());
    }
    {
        std::lock_guard g(m_);
        for (auto& [event, size] : events) sentry_events_.push(std::move(event), size);
        sentry_envelopes_.push(req.body, req.body.size());
    }
    // Without an event id (an envelope of client reports, say) the answer is empty.
    set_json(res, 200, id->empty() ? json::object() : json{{"id", *id}});
}

// ---- control API ----

void FakeFileServer::handle_control(const httplib::Request& req, httplib::Response& res,
                                    const std::string& path) {
    const std::string& m = req.method;
    auto body_json = [&] {
        auto j = json::parse(req.body, nullptr, false);
        if (!j.is_object()) throw std::invalid_argument("the body must be a JSON object");
        return j;
    };
    auto file_param = [&] {
        if (!req.has_param("path")) throw std::invalid_argument("the query needs path=");
        return req.get_param_value("path");
    };
    try {
        if (path == "/__control/health" && m == "GET") {
            return set_json(res, 200,
                            {{"status", "ok"},
                             {"port", port_},
                             {"tls", tls()},
                             {"store", store_.string()},
                             {"sentry_dsn", sentry_dsn()}});
        }
        if (path == "/__control/script") {
            if (m == "POST")
                return set_json(res, 200,
                                {{"id", script(ScriptedResponse::from_json(body_json()))}});
            if (m == "DELETE") {
                if (req.has_param("id"))
                    remove_script(std::stoi(req.get_param_value("id")));
                else
                    clear_scripts();
                return set_json(res, 200, json::object());
            }
        }
        if (path == "/__control/demo-reports") {
            if (m == "GET") return set_json(res, 200, demo_reports());
            if (m == "DELETE") {
                clear_demo_reports();
                return set_json(res, 200, json::object());
            }
        }
        if (path == "/__control/requests") {
            if (m == "GET") {
                json out = json::array();
                const auto filter = req.has_param("path") ? req.get_param_value("path") : "";
                for (const auto& r : requests())
                    if (filter.empty() || r.path == filter) out.push_back(r.to_json());
                return set_json(res, 200, out);
            }
            if (m == "DELETE") {
                clear_requests();
                return set_json(res, 200, json::object());
            }
        }
        if (path == "/__control/tokens") {
            const auto j = body_json();
            if (m == "POST") {
                add_token(j.at("token").get<std::string>(), j.value("user", std::string()));
                return set_json(res, 200, json::object());
            }
            if (m == "DELETE") {
                remove_token(j.at("token").get<std::string>());
                return set_json(res, 200, json::object());
            }
        }
        if (path == "/__control/files") {
            // httplib has already decoded the query parameter, so it goes to the file methods as
            // it is.
            const auto file = file_param();
            if (m == "GET") {
                const auto content = file_content(file);
                if (!content) return set_error(res, 404, "not_found", "no such file");
                res.status = 200;
                res.set_header("X-Fake-Version", std::to_string(file_version(file)));
                return res.set_content(*content, "application/octet-stream");
            }
            if (m == "PUT" || m == "POST") {
                put_file(file, req.body);
                return set_json(res, 200, {{"version", file_version(file)}});
            }
            if (m == "DELETE") {
                remove_file(file);
                return set_json(res, 200, json::object());
            }
        }
        if (path == "/__control/file-state" && m == "GET") {
            const auto file = file_param();
            const auto lock = lock_of(file);
            const int version = file_version(file);
            // Version 0 is how file_version() reports a missing file, so it serves as the test for
            // existence.
            json j = {{"exists", version > 0}, {"version", version}, {"locked", lock.has_value()}};
            if (version > 0) j["size"] = file_content(file).value_or("").size();
            if (lock) {
                j["lock_token"] = lock->token;
                j["lock_owner"] = lock->owner;
                j["lock_expires_in"] = lock->expires_at - now();
            }
            return set_json(res, 200, j);
        }
        if (path == "/__control/lock" && m == "POST") {
            const auto j = body_json();
            if (file_version(j.at("path").get<std::string>()) == 0)
                return set_error(res, 404, "not_found", "no such file");
            // An inner handler because a live lock is reported as runtime_error and should give
            // 423. json::exception and invalid_argument do not derive from that type and still
            // reach the outer handlers.
            try {
                const auto token = lock_file(j.at("path").get<std::string>(),
                                             j.value("owner", std::string("someone-else")),
                                             j.value("timeout", kDefaultLockTimeout));
                return set_json(res, 200, {{"lock_token", token}});
            } catch (const std::runtime_error& e) {
                return set_error(res, 423, "locked", e.what());
            }
        }
        if (path == "/__control/unlock" && m == "POST") {
            force_unlock(body_json().at("path").get<std::string>());
            return set_json(res, 200, json::object());
        }
        if (path == "/__control/tracking" && m == "GET") {
            json out = json::object();
            for (const auto& [uuid, bodies] : all_tracking()) out[uuid] = bodies;
            return set_json(res, 200, out);
        }
        if (path == "/__control/settings" && m == "POST") {
            set_sample_rate(body_json().at("sentrySampleRate").get<double>());
            return set_json(res, 200, json::object());
        }
        if (path == "/__control/sentry") {
            if (m == "GET")
                return set_json(res, 200,
                                {{"events", sentry_events()}, {"envelopes", sentry_envelopes()}});
            if (m == "DELETE") {
                clear_sentry();
                return set_json(res, 200, json::object());
            }
        }
        if (path == "/__control/advance" && m == "POST") {
            advance_time(body_json().at("seconds").get<double>());
            return set_json(res, 200, json::object());
        }
        set_error(res, 404, "not_found", "no such control resource: " + m + " " + path);
    } catch (const json::exception& e) {
        set_error(res, 400, "bad_request", e.what());
    } catch (const std::invalid_argument& e) {
        set_error(res, 400, "bad_request", e.what());
    }
}

}  // namespace quillet::testing
