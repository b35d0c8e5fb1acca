/*
 * Routes log records to three rotating files and to registered sinks. init opens the handlers and
 * may start capturing stderr, whose pieces go to the system file; write feeds the error file and
 * the sinks, access the access file after masking tokens, and root the system file. Callers copy
 * the handler pointer under the state lock and write after releasing it, while each handler has
 * its own lock for its file. shutdown undoes init and also drops the sinks, so they have to be
 * added after init.
 */
#include "log/log.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <thread>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "const/client_const.hpp"
#include "log/calendar.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace quillet::log {

namespace {

// Paths are UTF-8 text throughout the service. A path made from a plain string would be read in
// the ANSI code page on Windows, which mangles names outside it (a user folder "C:\Users\Жан").
fs::path utf8_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::string level_name(int level) {
    switch (level) {
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARNING: return "WARNING";
        case ERROR: return "ERROR";
        case CRITICAL: return "CRITICAL";
        default: return "Level " + std::to_string(level);
    }
}

// ---- RotatingFileHandler ----

RotatingFileHandler::RotatingFileHandler(std::string path, bool delay, std::int64_t max_bytes,
                                         int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    // With `delay` the file is not opened, or created, until the first emit. A failed open is not
    // reported here, and emit tries again.
    if (!delay) {
        std::lock_guard g(m_);
        open_locked();
    }
}

RotatingFileHandler::~RotatingFileHandler() { close(); }

// Expects the caller to hold m_.
bool RotatingFileHandler::open_locked() {
    if (file_.is_open()) return true;
    if (!file_.open(path_)) return false;
    // Content left by an earlier run counts towards the rotation limit.
    size_ = file_.size_at_open();
    return true;
}

// Shifts the numbered backups up by one and starts a new file; the caller holds m_. With three
// backups, ".2" becomes ".3", ".1" becomes ".2" and the current file becomes ".1", which discards
// the old ".3". File system errors are swallowed: if the current file cannot be moved, it is
// opened again and logging goes on in it.
void RotatingFileHandler::rotate_locked() {
    // Closed first, since Windows generally refuses to rename a file that is open.
    file_.close();
    std::error_code ec;
    if (backup_count_ > 0) {
        // Runs from the highest number down, so that a backup has moved away before the next one
        // takes its name.
        for (int i = backup_count_ - 1; i >= 1; --i) {
            const std::string src = path_ + "." + std::to_string(i);
            const std::string dst = path_ + "." + std::to_string(i + 1);
            if (fs::exists(utf8_path(src), ec)) fs::rename(utf8_path(src), utf8_path(dst), ec);
        }
        fs::rename(utf8_path(path_), utf8_path(path_ + ".1"), ec);
    } else {
        fs::remove(utf8_path(path_), ec);
    }
    open_locked();
}

void RotatingFileHandler::emit(std::string_view line) {
    std::lock_guard g(m_);
    try {
        if (!open_locked()) return;
        std::string data(line);
        data += '\n';
        // The line end counts too: with a limit of 100 and 90 bytes written, a 9-character line
        // makes 100 and rotates first. A limit of 0 or less turns rotation off, and a line longer
        // than the limit is still written whole.
        if (max_bytes_ > 0 && size_ + static_cast<std::int64_t>(data.size()) >= max_bytes_)
            rotate_locked();
        // Rotation may have failed to open the new file; the line is then dropped.
        if (!file_.is_open()) return;
        size_ += static_cast<std::int64_t>(file_.write(data));
    } catch (...) {
        // A log write never reaches the caller.
    }
}

void RotatingFileHandler::close() {
    std::lock_guard g(m_);
    // The handler stays usable: a later emit opens the file again.
    file_.close();
}

std::unique_ptr<RotatingFileHandler> get_handler(const std::string& filepath, bool delay) {
    return std::make_unique<RotatingFileHandler>(filepath, delay, MAX_LOG_FILE_SIZE,
                                                 LOG_BACKUP_COUNT);
}

// ---- secret filter ----

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// True when `name`, percent-decoded, is "access_token" in any case.
bool names_access_token(std::string_view name) {
    static constexpr std::string_view key = "access_token";
    // `k` counts decoded characters and `i` raw ones; they drift apart by 2 with each escape.
    std::size_t k = 0;
    for (std::size_t i = 0; i < name.size(); ++i, ++k) {
        char c = name[i];
        // "access%5Ftoken" matches because %5F decodes to "_". A "%" without two hex digits after
        // it stays a plain "%" and cannot match.
        if (c == '%' && i + 2 < name.size() && hex_digit(name[i + 1]) >= 0 && hex_digit(name[i + 2]) >= 0) {
            c = static_cast<char>(hex_digit(name[i + 1]) * 16 + hex_digit(name[i + 2]));
            i += 2;
        }
        if (k >= key.size() || std::tolower(static_cast<unsigned char>(c)) != key[k]) return false;
    }
    // Rejects a mere beginning of the key, such as "access".
    return k == key.size();
}

bool starts_name(char c) { return c == '?' || c == '&' || c == ';' || c == ' ' || c == '"' || c == '\t'; }
// Unlike in starts_name, ";" is missing here, so a value such as "a;b" is masked as a whole.
bool ends_value(char c) { return c == '&' || c == ' ' || c == '"' || c == '\t' || c == '#'; }

}  // namespace

std::string mask_secrets(std::string_view line) {
    static const std::string mask = "********-****-****-****-************";
    std::string out;
    std::size_t copied = 0;
    // Works from each "=": back to the start of the name, then forward over the value.
    // "/f?access_token=abc&x=1" keeps everything but "abc", which the mask replaces.
    for (std::size_t eq = line.find('='); eq != std::string_view::npos; eq = line.find('=', eq + 1)) {
        std::size_t start = eq;
        while (start > copied && !starts_name(line[start - 1])) --start;
        if (!names_access_token(line.substr(start, eq - start))) continue;
        // The whole value goes, whatever its characters.
        std::size_t end = eq + 1;
        while (end < line.size() && !ends_value(line[end])) ++end;
        out.append(line.substr(copied, eq + 1 - copied));
        // An empty value gets no mask, so the log still shows that no token was sent.
        if (end > eq + 1) out += mask;
        copied = end;
        // Resumes the search right after the value, so an "=" inside the token, such as Base64
        // padding, is not taken for the end of another name.
        eq = end - 1;
    }
    out.append(line.substr(copied));
    return out;
}

// ---- state ----

namespace {

// `m` guards the other members. The handlers are shared pointers so that a thread that copied one
// can finish its write after shutdown has let go of it.
struct State {
    std::mutex m;
    bool initialized = false;
    int level = INFO;
    std::shared_ptr<RotatingFileHandler> system;
    std::shared_ptr<RotatingFileHandler> access;
    std::shared_ptr<RotatingFileHandler> error;
    std::vector<Sink> sinks;
    // stderr collector
    std::unique_ptr<StderrCapture> capture;
};

State& state() {
    static State* s = new State();  // outlives every thread that may still log at exit
    return *s;
}

// Copies of the state that enabled() and the early exits can read without taking the lock.
std::atomic<bool> g_initialized{false};
std::atomic<int> g_level{INFO};

std::string timestamp() {
    using namespace std::chrono;
    auto now = system_clock::to_time_t(system_clock::now());
    std::tm tm{};
    local_calendar(now, tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Each piece written to stderr becomes one system.log record, without its trailing line ends.
void collect_stderr(std::string_view piece) {
    std::string text(piece);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // A piece made up of line ends alone leaves no record.
    if (text.empty()) return;
    auto& s = state();
    std::shared_ptr<RotatingFileHandler> h;
    {
        std::lock_guard g(s.m);
        h = s.system;
    }
    if (h) h->emit(text);  // failures are ignored by the handler
}

}  // namespace

std::string current_exception_text() {
    auto ep = std::current_exception();
    // Outside a catch handler there is no current exception, and the result is empty.
    if (!ep) return {};
    std::string type = "unknown";
    if (auto* ti = abi::__cxa_current_exception_type()) {
        int status = 0;
        char* dem = abi::__cxa_demangle(ti->name(), nullptr, nullptr, &status);
        type = status == 0 && dem ? dem : ti->name();
        // The demangled name is allocated with malloc and belongs to the caller; freeing null is
        // harmless.
        std::free(dem);
    }
    try {
        // Thrown again because an exception_ptr gives no direct access to what().
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return type + ": " + e.what();
    } catch (...) {
        return type;
    }
}

void init(int level, const InitOptions& options) {
    // Comes before the lock below because shutdown takes the same non-recursive mutex. It also
    // means that logging stays off if creating the folder throws.
    shutdown();
    auto& s = state();
    const std::string folder = options.folder ? *options.folder : get_log_folder();
    fs::create_directories(utf8_path(folder));
    std::lock_guard g(s.m);
    s.level = level;
    // Set before the capture starts, so that collect_stderr finds a handler for the first piece.
    // The delayed open avoids an empty file when nothing is reported.
    s.system = get_handler(utf8_text(utf8_path(folder) / LOG_SYSTEM_FNAME), true);
    if (options.capture_stderr) {
        auto capture = std::make_unique<StderrCapture>();
        // If the capture cannot start, logging goes on without it.
        if (capture->start(collect_stderr)) s.capture = std::move(capture);
    }
    s.access = get_handler(utf8_text(utf8_path(folder) / LOG_ACCESS_FNAME), false);
    s.error = get_handler(utf8_text(utf8_path(folder) / LOG_ERROR_FNAME), false);
    s.initialized = true;
    g_level = level;
    // Set last, once the handlers and the level are in place, because write, access and root check
    // this flag first.
    g_initialized = true;
}

void shutdown() {
    auto& s = state();
    std::unique_ptr<StderrCapture> capture;
    {
        std::lock_guard g(s.m);
        // New records are turned away first. The system handler is kept until the capture has
        // stopped, as the remaining stderr pieces still go to it.
        g_initialized = false;
        s.initialized = false;
        capture = std::move(s.capture);
    }
    // The reader passes on what is left, taking the lock for each piece: stopped outside it.
    if (capture) capture->stop();
    std::lock_guard g(s.m);
    s.system.reset();
    s.access.reset();
    s.error.reset();
    s.sinks.clear();
}

bool is_initialized() { return g_initialized.load(); }

// Errors count as enabled at any level because the sinks receive them even when the error file
// does not.
bool enabled(int lvl) { return g_initialized.load() && (lvl >= g_level.load() || lvl >= ERROR); }
int level() { return g_level.load(); }

void add_sink(Sink sink) {
    auto& s = state();
    std::lock_guard g(s.m);
    s.sinks.push_back(std::move(sink));
}

void write(int lvl, std::string_view context, const std::string& text, bool with_exception) {
    if (!g_initialized.load()) return;
    try {
        // The exception text is taken here, on the calling thread, where the exception is still
        // being handled.
        Record rec{lvl, upper(context), text, with_exception ? current_exception_text() : ""};
        auto& s = state();
        std::shared_ptr<RotatingFileHandler> h;
        std::vector<Sink> sinks;
        {
            std::lock_guard g(s.m);
            // Checked again under the lock, as shutdown may have run since the first test.
            if (!s.initialized) return;
            h = s.error;
            // Copied so that the sinks run without the lock: a sink may then log or add another
            // sink without a deadlock.
            if (lvl >= ERROR) sinks = s.sinks;
        }
        if (h && lvl >= g_level.load()) {
            // Pads short level names to five characters, so "INFO" lines up with "ERROR";
            // "WARNING" and "CRITICAL" run over and are not cut.
            std::string line = fmt::format("{:<5} {} {} {}", level_name(lvl), timestamp(),
                                           rec.context, rec.message);
            if (!rec.exception.empty()) line += "\n" + rec.exception;
            h->emit(line);
        }
        for (auto& sink : sinks) {
            // Caught per sink, so that one that throws does not keep the record from the next.
            try {
                sink(rec);
            } catch (...) {
            }
        }
    } catch (...) {
        // Logging never fails its caller.
    }
}

void access(std::string_view line) {
    // Access lines count as INFO, so a level of WARNING or higher silences them.
    if (!g_initialized.load() || INFO < g_level.load()) return;
    auto& s = state();
    std::shared_ptr<RotatingFileHandler> h;
    {
        std::lock_guard g(s.m);
        h = s.access;
    }
    if (h) h->emit(mask_secrets(line));
}

void root(int lvl, const std::string& text) {
    // The threshold is fixed at WARNING, whatever level init was given.
    if (!g_initialized.load() || lvl < WARNING) return;
    auto& s = state();
    std::shared_ptr<RotatingFileHandler> h;
    {
        std::lock_guard g(s.m);
        h = s.system;
    }
    if (h) h->emit(text);
}

}  // namespace quillet::log
