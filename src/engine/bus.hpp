// The process bus: channels of listeners called synchronously, in ascending priority, on the
// publishing thread; named services; and the start/stop/exit life of the service.
#pragma once
#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillet {

// What a listener receives: the channel, and for "log" the message, level and trace flag.
struct BusEvent {
    std::string channel;
    std::string message;
    int level = 20;
    bool traceback = false;
};

// Raised by publish after every listener ran when one or more of them failed.
class ChannelFailures : public std::runtime_error {
public:
    ChannelFailures(const std::string& what, std::exception_ptr first)
        : std::runtime_error(what), first(std::move(first)) {}
    std::exception_ptr first;
};

class EngineBus {
public:
    static constexpr int DEFAULT_PRIORITY = 50;
    using Listener = std::function<void(const BusEvent&)>;
    using SubscriptionId = std::uint64_t;

    enum class State { Stopped, Starting, Started, Stopping, Exiting, Exited };

    // The bus writes its "log" channel to the error log.
    EngineBus();
    EngineBus(const EngineBus&) = delete;
    EngineBus& operator=(const EngineBus&) = delete;

    // Adds a listener; a channel is created on its first subscription. Lower priorities run first;
    // equal priorities run in subscription order.
    SubscriptionId subscribe(const std::string& channel, Listener fn,
                             int priority = DEFAULT_PRIORITY);
    SubscriptionId subscribe(const std::string& channel, std::function<void()> fn,
                             int priority = DEFAULT_PRIORITY);
    void unsubscribe(SubscriptionId id);

    // Calls every listener of the channel, synchronously, in priority order. A listener's failure
    // is written to the bus log and the others still run; afterwards ChannelFailures is raised
    // (never for the "log" channel). Listeners may publish, subscribe and unsubscribe.
    void publish(const std::string& channel, const BusEvent& event = {});

    // Publishes on "log": the message, its numeric level and whether to append the current trace.
    void log(const std::string& message, int level = 20, bool traceback = false);

    // Publishes "start". A failing start listener makes the bus exit and the failure is raised.
    void start();
    // Publishes "stop".
    void stop();
    // Publishes "stop" then "exit" (once); wakes every block().
    void exit();
    // Waits until exit() has finished.
    void block();
    // Waits up to `seconds` real seconds for exit (at most MAX_WAIT_SECONDS of util/clock.hpp,
    // without limit for NaN); true when exited.
    bool wait_exited(double seconds);
    State state() const { return state_.load(); }

    // Named services other parts look up ("signature", "supervisor", ...).
    template <class T>
    void set_service(const std::string& name, std::shared_ptr<T> svc) {
        std::lock_guard g(m_);
        services_[name] = std::move(svc);
    }
    template <class T>
    std::shared_ptr<T> service(const std::string& name) const {
        std::lock_guard g(m_);
        auto it = services_.find(name);
        if (it == services_.end()) return nullptr;
        if (auto p = std::any_cast<std::shared_ptr<T>>(&it->second)) return *p;
        return nullptr;
    }

private:
    struct Entry {
        SubscriptionId id;
        int priority;
        std::uint64_t order;
        std::shared_ptr<Listener> fn;
    };

    mutable std::mutex m_;
    std::map<std::string, std::vector<Entry>> channels_;
    std::map<std::string, std::any> services_;
    SubscriptionId next_id_ = 1;
    std::uint64_t next_order_ = 0;

    std::atomic<State> state_{State::Stopped};
    std::mutex exit_m_;
    std::condition_variable exit_cv_;
    bool exit_started_ = false;
    bool exited_ = false;
};

}  // namespace quillet
