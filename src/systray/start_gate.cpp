/*
 * Holds pop-ups back until the tray has started. open() sets a flag under the mutex and wakes all
 * waiting show_popup calls, which then show their message.
 */
#include "systray/start_gate.hpp"

#include <utility>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "util/clock.hpp"

namespace quillet {

StartGate::StartGate(Show show, double wait_seconds)
    : show_(std::move(show)), wait_seconds_(wait_seconds) {}

void StartGate::open() {
    {
        std::lock_guard lock(m_);
        open_ = true;
    }
    cv_.notify_all();
}

bool StartGate::is_open() const {
    std::lock_guard lock(m_);
    return open_;
}

bool StartGate::show_popup(const std::string& title, const std::string& message) {
    {
        std::unique_lock lock(m_);
        if (!open_ &&
            !get_clock().wait_for(cv_, LockRef(lock), wait_seconds_, [this] { return open_; })) {
            log::warn("Systray not initialized, skipping notification", CTX_SYSTRAY);
            return false;
        }
    }
    // Runs after the lock is released, so a slow display holds up neither open() nor other
    // pop-ups.
    show_(title, message);
    return true;
}

}  // namespace quillet
