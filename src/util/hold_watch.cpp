// The parts of the hold watcher that every system shares: the process's instance, the own-access
// guard and the matching of command-line arguments.
#include "util/hold_watch.hpp"

#include <utility>

namespace quillet {

namespace {

// The process clock, looked up at each call so that a clock installed by a test is followed.
class ProcessClock : public Clock {
  public:
    double time() override { return get_clock().time(); }
    double monotonic() override { return get_clock().monotonic(); }
    bool wait_for(std::condition_variable_any& cv, LockRef lock, double seconds,
                  const std::function<bool()>& pred) override {
        return get_clock().wait_for(cv, lock, seconds, pred);
    }
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The path of a file URI with its escapes decoded; none when `uri` is not one of a local file or
// holds a broken escape.
std::optional<std::string> file_uri_path(std::string_view uri) {
    if (!starts_with_ignoring_case(uri, "file:")) return std::nullopt;
    std::string_view rest = uri.substr(5);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        // The authority: empty or "localhost" for a file of this machine.
        const size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && !(host.size() == 9 && starts_with_ignoring_case(host, "localhost")))
            return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (!rest.starts_with('/')) return std::nullopt;
    std::string out;
    out.reserve(rest.size());
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            out += rest[i];
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        const int hi = hex_value(rest[i + 1]);
        const int lo = hex_value(rest[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

}  // namespace

bool argument_names_path(std::string_view arg, std::string_view path) {
    if (path.empty() || arg.empty()) return false;
    if (arg == path) return true;
    if (arg.size() < 5 || (arg[0] != 'f' && arg[0] != 'F')) return false;
    const auto decoded = file_uri_path(arg);
    return decoded && *decoded == path;
}

HoldWatcher& HoldWatcher::instance() {
    static ProcessClock clock;
    static HoldWatcher watcher(clock);
    return watcher;
}

HoldWatcher::OwnAccess::OwnAccess(OwnAccess&& other) noexcept
    : watcher_(std::exchange(other.watcher_, nullptr)),
      id_(std::exchange(other.id_, 0)),
      path_(std::move(other.path_)),
      copy_(std::move(other.copy_)) {}

HoldWatcher::OwnAccess& HoldWatcher::OwnAccess::operator=(OwnAccess&& other) noexcept {
    if (this != &other) {
        release();
        watcher_ = std::exchange(other.watcher_, nullptr);
        id_ = std::exchange(other.id_, 0);
        path_ = std::move(other.path_);
        copy_ = std::move(other.copy_);
    }
    return *this;
}

HoldWatcher::OwnAccess::~OwnAccess() {
    release();
}

void HoldWatcher::OwnAccess::opened(bool writable) {
    if (watcher_) watcher_->note_own_open(id_, writable);
}

void HoldWatcher::OwnAccess::release() {
    if (auto* w = std::exchange(watcher_, nullptr)) {
        w->end_own_access(std::exchange(id_, 0));
        path_ = copy_;
    }
}

}  // namespace quillet
