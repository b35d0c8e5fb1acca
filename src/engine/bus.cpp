/*
 * Delivers events to subscribed callbacks and drives the service from start to exit over that same
 * mechanism. publish takes a snapshot of a channel under m_ and calls the listeners with the lock
 * released; log, start, stop and exit all go through it. exit runs stop first, then sets exited_
 * under exit_m_, which releases the threads in block and wait_exited.
 */
#include "engine/bus.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "util/clock.hpp"

namespace quillet {

EngineBus::EngineBus() {
    subscribe("log", Listener([](const BusEvent& ev) {
                  log::write(ev.level, CTX_ENGINE, ev.message, ev.traceback);
              }));
}

EngineBus::SubscriptionId EngineBus::subscribe(const std::string& channel, Listener fn,
                                               int priority) {
    std::lock_guard g(m_);
    auto id = next_id_++;
    auto& list = channels_[channel];
    // The order number breaks ties: subscribing with priorities 50, 10, 50 runs the 10 first, then
    // the two 50s as they came.
    list.push_back(Entry{id, priority, next_order_++, std::make_shared<Listener>(std::move(fn))});
    std::stable_sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.order < b.order;
    });
    return id;
}

EngineBus::SubscriptionId EngineBus::subscribe(const std::string& channel,
                                               std::function<void()> fn, int priority) {
    return subscribe(
        channel, Listener([f = std::move(fn)](const BusEvent&) { f(); }), priority);
}

// Ids are unique across channels, so every list is searched. An unknown id changes nothing, and a
// publish already under way still calls the removed listener from its snapshot.
void EngineBus::unsubscribe(SubscriptionId id) {
    std::lock_guard g(m_);
    for (auto& [name, list] : channels_)
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [id](const Entry& e) { return e.id == id; }),
                   list.end());
}

void EngineBus::publish(const std::string& channel, const BusEvent& event) {
    // Shared pointers keep a callback alive if it is unsubscribed meanwhile. Calling it under m_
    // would deadlock a listener that publishes or subscribes, since the mutex is not recursive.
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard g(m_);
        auto it = channels_.find(channel);
        if (it == channels_.end()) return;
        for (const auto& e : it->second) listeners.push_back(e.fn);
    }
    BusEvent ev = event;
    ev.channel = channel;
    std::exception_ptr first;
    int failures = 0;
    for (auto& fn : listeners) {
        try {
            (*fn)(ev);
        } catch (...) {
            // Reporting a failed log listener would publish on log again and could recurse without
            // end.
            if (channel == "log") continue;
            if (!first) first = std::current_exception();
            ++failures;
            // Logged inside the handler, while the exception is still the current one.
            log("Error in '" + channel + "' listener", 40, true);
        }
    }
    if (failures) throw ChannelFailures(channel + ": " + std::to_string(failures) +
                                            " listener(s) failed",
                                        first);
}

void EngineBus::log(const std::string& message, int level, bool traceback) {
    BusEvent ev;
    ev.message = message;
    ev.level = level;
    ev.traceback = traceback;
    publish("log", ev);
}

void EngineBus::start() {
    state_ = State::Starting;
    log("Bus STARTING");
    try {
        publish("start");
    } catch (...) {
        log("Shutting down due to error in start listener:", 40, true);
        exit();
        throw;
    }
    // A start listener may have ended the bus already (the tray's loop runs inside "start" and
    // its quit exits the bus); the bus then stays exited.
    State starting = State::Starting;
    if (state_.compare_exchange_strong(starting, State::Started)) log("Bus STARTED");
}

void EngineBus::stop() {
    state_ = State::Stopping;
    log("Bus STOPPING");
    try {
        publish("stop");
    } catch (...) {
        // Logged by publish; stopping goes on.
    }
    state_ = State::Stopped;
    log("Bus STOPPED");
}

void EngineBus::exit() {
    {
        std::lock_guard g(exit_m_);
        // A second caller, or a stop or exit listener calling back in, returns at once without
        // waiting for the first call to finish.
        if (exit_started_) return;
        exit_started_ = true;
    }
    stop();
    state_ = State::Exiting;
    log("Bus EXITING");
    try {
        publish("exit");
    } catch (...) {
    }
    log("Bus EXITED");
    state_ = State::Exited;
    // Notified under the lock: a waiter woken by block() may destroy the bus as soon as it has
    // the lock back, so nothing of the bus may be touched after it is released.
    std::lock_guard g(exit_m_);
    exited_ = true;
    exit_cv_.notify_all();
}

void EngineBus::block() {
    std::unique_lock lk(exit_m_);
    exit_cv_.wait(lk, [this] { return exited_; });
}

bool EngineBus::wait_exited(double seconds) {
    std::unique_lock lk(exit_m_);
    const auto exited = [this] { return exited_; };
    // clamp would pass NaN through, so it is handled first. Below, a negative value becomes 0 and
    // only tests the flag, and infinity becomes MAX_WAIT_SECONDS.
    if (std::isnan(seconds)) {
        exit_cv_.wait(lk, exited);
        return true;
    }
    const double limit = std::clamp(seconds, 0.0, MAX_WAIT_SECONDS);
    return exit_cv_.wait_for(lk, std::chrono::duration<double>(limit), exited);
}

}  // namespace quillet
