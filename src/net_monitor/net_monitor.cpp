/*
 * Keeps an online flag for a server and runs a thread that probes while the flag is false. The
 * mutex guards the flag, the success count, the quit flag and the change counter, but is released
 * while a probe runs. State changes go through set_online_locked, which calls the callback, raises
 * the counter and wakes both the loop and the callers of wait_for_online.
 */
#include "net_monitor/net_monitor.hpp"

#include <exception>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"

namespace quillet {

namespace {
// Rethrows the exception being handled to read its text, so it may only be called inside a catch
// block; with no exception in flight, `throw;` would end the program.
std::string error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}
}  // namespace

NetworkMonitor::NetworkMonitor(std::function<bool()> ping_func,
                               std::function<void(bool)> online_callback,
                               double offline_ping_interval, double recovering_ping_interval,
                               int ping_count_to_recover)
    : ping_func_(std::move(ping_func)),
      online_callback_(std::move(online_callback)),
      offline_ping_interval_(offline_ping_interval),
      recovering_ping_interval_(recovering_ping_interval),
      ping_count_to_recover_(ping_count_to_recover),
      last_online_ts_(get_clock().time()) {}

NetworkMonitor::~NetworkMonitor() {
    // Must come before the join, which would otherwise wait for a loop that has no reason to end.
    stop();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }
}

void NetworkMonitor::start() {
    std::lock_guard g(m_);
    // A joinable thread means start() already ran. stop() leaves quit_ set for good, so a stopped
    // monitor cannot be started again.
    if (thread_.joinable() || quit_) return;
    thread_ = std::thread([this] { run(); });
}

void NetworkMonitor::stop() {
    // Set before the mutex is taken, so a running probe learns of the stop even while another
    // thread holds the lock.
    stopped_->store(true);
    std::lock_guard g(m_);
    quit_ = true;
    // Waiters test whether the counter has moved, so a notify without this step would leave them
    // asleep.
    ++changes_;
    cv_.notify_all();
}

bool NetworkMonitor::online() {
    std::lock_guard g(m_);
    return online_;
}

double NetworkMonitor::last_online_ts() {
    std::lock_guard g(m_);
    return last_online_ts_;
}

void NetworkMonitor::set_offline() {
    std::lock_guard g(m_);
    set_online_locked(false);
}

bool NetworkMonitor::check_online(bool update_online_flag) {
    // Probed before locking, so a slow ping blocks no other caller. One success here is enough to
    // go online, without the run of successes that the loop asks for.
    const bool result = probe();
    std::lock_guard g(m_);
    if (update_online_flag) set_online_locked(result);
    return result;
}

bool NetworkMonitor::wait_for_online(std::optional<double> timeout) {
    std::unique_lock lk(m_);
    if (!online_) {
        const auto seen = changes_;
        // A given timeout below 0 is raised to 0, because -1 stands for a wait without limit.
        get_clock().wait_for(cv_, LockRef(lk), timeout ? std::max(0.0, *timeout) : -1,
                             [&] { return changes_ != seen; });
    }
    return online_;
}

bool NetworkMonitor::probe() {
    try {
        return ping_func_();
    } catch (...) {
        // A probe that raises counts as a failed one, so the thread keeps watching.
        log::warn("Exception while probing network: {}", CTX_UTIL, error_text());
        return false;
    }
}

void NetworkMonitor::set_online_locked(bool value) {
    // Setting the same value again does nothing, so repeated failures neither repeat the callback
    // nor move the time at which the outage began.
    if (value == online_) return;
    online_ = value;
    if (!value) {
        last_online_ts_ = get_clock().time();
        successes_ = 0;
    }
    if (online_callback_) {
        // An exception from the callback is logged and swallowed, so that the counter and the
        // wake-up below still happen.
        try {
            online_callback_(value);
        } catch (...) {
            log::warn("Exception while calling callback: {ex}", CTX_UTIL,
                      log::arg("ex", error_text()));
        }
    }
    ++changes_;
    cv_.notify_all();
}

void NetworkMonitor::run() {
    set_current_thread_name(THREAD_NAME);
    std::unique_lock lk(m_);
    double interval = -1;  // until woken
    while (!quit_) {
        if (!online_) {
            lk.unlock();
            const bool reached = probe();
            lk.lock();
            if (quit_) break;
            // A state set meanwhile (set_offline, check_online) stands; the result only counts
            // while the network is still thought offline.
            if (online_) continue;
            if (reached) {
                ++successes_;
                log::info("Recovering network (successful ping request: {success}/{to_recover})",
                          CTX_UTIL, log::arg("success", successes_),
                          log::arg("to_recover", ping_count_to_recover_));
                interval = recovering_ping_interval_;
                // With the default values, a failure at 0 s and successes at 30, 33 and 36 s bring
                // the network online at 36 s, leaving out the time the probes take. A failure in
                // between starts the count again from 0.
                if (successes_ >= ping_count_to_recover_) set_online_locked(true);
            } else {
                successes_ = 0;
                interval = offline_ping_interval_;
            }
        }
        if (online_) interval = -1;
        if (quit_) break;
        // Read under the lock and after this pass's own changes, so the wait ends only on a later
        // change or when the interval runs out.
        const auto seen = changes_;
        get_clock().wait_for(cv_, LockRef(lk), interval, [&] { return changes_ != seen; });
    }
}

}  // namespace quillet
