// The hold watcher where the system offers no cheap notice of opens and closes: inactive. Every
// answer is `watched = false`, and the caller lists open files instead.
#include "util/hold_watch.hpp"

namespace quillet {

struct HoldWatcher::Impl {};

HoldWatcher::HoldWatcher(Clock&) {}

HoldWatcher::~HoldWatcher() = default;

void HoldWatcher::watch(const std::string&) {}

void HoldWatcher::unwatch(const std::string&) {}

HoldActivity HoldWatcher::activity(const std::string&) {
    return {};
}

HoldWatcher::OwnAccess HoldWatcher::own_access(const std::string& path) {
    return OwnAccess(nullptr, 0, path, path);
}

void HoldWatcher::set_second_names(bool) {}

void HoldWatcher::set_save_listener(std::function<void()>) {}

void HoldWatcher::note_own_open(std::uint64_t, bool) {}

void HoldWatcher::end_own_access(std::uint64_t) {}

}  // namespace quillet
