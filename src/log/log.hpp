// The service's three rotating log files and the context-tagged log calls.
//
//   error.log   every info/warn/error/exception/log call, and the bus and web-server messages
//   access.log  one line per HTTP request, access tokens masked
//   system.log  the process-wide log at WARNING and above, and everything written to stderr
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/format.hpp"
#include "log/log_file.hpp"

// The Windows headers define ERROR as a macro: it is set aside here, so that this header may be
// included after them (code that includes them then writes log::error(), not log::ERROR).
#pragma push_macro("ERROR")
#undef ERROR

namespace quillet::log {

enum Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", or "Level N".
std::string level_name(int level);

// A size-rotating, UTF-8 line file: when the next line would make the file reach `max_bytes`, the
// file becomes ".1", older backups shift up to `backup_count`, and a new file starts. Never throws.
class RotatingFileHandler {
public:
    RotatingFileHandler(std::string path, bool delay, std::int64_t max_bytes,
                        int backup_count);
    ~RotatingFileHandler();
    RotatingFileHandler(const RotatingFileHandler&) = delete;
    RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

    // Writes `line` and a line end.
    void emit(std::string_view line);
    void close();
    const std::string& path() const { return path_; }

private:
    bool open_locked();
    void rotate_locked();

    std::mutex m_;
    std::string path_;
    std::int64_t max_bytes_;
    int backup_count_;
    AppendFile file_;
    std::int64_t size_ = 0;
};

// A rotating handler with the service's size limit and backup count, opened at once unless `delay`.
std::unique_ptr<RotatingFileHandler> get_handler(const std::string& filepath, bool delay = false);

// Masks every "access_token=<value>" of a line.
std::string mask_secrets(std::string_view line);

// One record of the error log, as handed to extra sinks (error reporting).
struct Record {
    int level;
    std::string context;    // upper-cased tag
    std::string message;    // formatted text
    std::string exception;  // "type: text" of the exception being handled, or empty
};
using Sink = std::function<void(const Record&)>;

struct InitOptions {
    std::optional<std::string> folder;  // log folder; default: the configuration's log folder
    bool capture_stderr = true;         // route file descriptor 2 into system.log
};

// Sets logging up: system.log (opened at its first line), the stderr collector, access.log and
// error.log at `level`.
void init(int level, const InitOptions& options = {});
// Closes the files and gives stderr back (tests and orderly exit).
void shutdown();
bool is_initialized();
int level();

// Adds a receiver of every error-log record at ERROR and above.
void add_sink(Sink sink);

// Writes one already formatted error-log record; `with_exception` appends the current exception.
void write(int level, std::string_view context, const std::string& text, bool with_exception);
// One access.log line (written at INFO level), secrets masked.
void access(std::string_view line);
// A record of the process-wide log: reaches system.log at WARNING and above.
void root(int level, const std::string& text);
// Text describing the exception being handled ("type: text"), or empty outside a handler.
std::string current_exception_text();

// True when a record at `level` reaches a file or a sink, so callers can skip formatting it.
bool enabled(int level);

template <class... A>
void log(int level, std::string_view msg, std::string_view context, A&&... args) {
    if (enabled(level)) write(level, context, safe_format(msg, std::forward<A>(args)...), false);
}
template <class... A>
void debug(std::string_view msg, std::string_view context, A&&... args) {
    log(DEBUG, msg, context, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view msg, std::string_view context, A&&... args) {
    log(INFO, msg, context, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view msg, std::string_view context, A&&... args) {
    log(WARNING, msg, context, std::forward<A>(args)...);
}
template <class... A>
void error(std::string_view msg, std::string_view context, A&&... args) {
    log(ERROR, msg, context, std::forward<A>(args)...);
}
// An ERROR line followed by the type and text of the exception being handled.
template <class... A>
void exception(std::string_view msg, std::string_view context, A&&... args) {
    if (enabled(ERROR)) write(ERROR, context, safe_format(msg, std::forward<A>(args)...), true);
}

}  // namespace quillet::log

#pragma pop_macro("ERROR")
