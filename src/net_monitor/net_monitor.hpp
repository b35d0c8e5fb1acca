// Watches the file server's reachability after a connection failure: probes it on a thread of
// its own until several probes in a row succeed, and reports every change of the online state.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace quillet {

class NetworkMonitor {
  public:
    static constexpr int PING_COUNT_TO_RECOVER = 3;
    static constexpr double OFFLINE_PING_INTERVAL = 30;
    static constexpr double RECOVERING_PING_INTERVAL = 3;
    // Name of the probing thread.
    static constexpr const char* THREAD_NAME = "NetMonitor";

    // `ping_func` answers true when the server is reachable; it runs without the monitor's lock, so
    // that stopping never waits for a probe, and should end soon after stop_flag() turns true.
    // `online_callback` receives every new state; it runs with the monitor's lock held, so it must
    // not call back into it from another thread.
    explicit NetworkMonitor(std::function<bool()> ping_func,
                            std::function<void(bool)> online_callback = {},
                            double offline_ping_interval = OFFLINE_PING_INTERVAL,
                            double recovering_ping_interval = RECOVERING_PING_INTERVAL,
                            int ping_count_to_recover = PING_COUNT_TO_RECOVER);
    // Stops and joins the thread (a probe in progress is asked to end through stop_flag()).
    ~NetworkMonitor();
    NetworkMonitor(const NetworkMonitor&) = delete;
    NetworkMonitor& operator=(const NetworkMonitor&) = delete;

    // Starts the probing thread (once); it sleeps while the network is online.
    void start();
    // Declares the network offline; the thread probes at once. Returns after the callback ran.
    void set_offline();
    // Probes now on the calling thread; with `update_online_flag` the state follows the result.
    bool check_online(bool update_online_flag = true);
    // While offline, waits once for a state change, a stop or `timeout` seconds; returns the
    // state.
    bool wait_for_online(std::optional<double> timeout = std::nullopt);
    // Ends the thread; returns at once, also while a probe is under way.
    void stop();
    // True once stop() was called: a probe in progress gives up (for example through the HTTP
    // client's cancel option).
    std::shared_ptr<const std::atomic<bool>> stop_flag() const { return stopped_; }

    bool online();
    // Wall-clock time at which the state last went offline (construction time at first).
    double last_online_ts();

  private:
    void run();
    bool probe();  // without the lock
    void set_online_locked(bool value);

    std::function<bool()> ping_func_;
    std::function<void(bool)> online_callback_;
    double offline_ping_interval_;
    double recovering_ping_interval_;
    int ping_count_to_recover_;

    std::mutex m_;
    std::condition_variable_any cv_;
    bool online_ = true;
    double last_online_ts_;
    bool quit_ = false;
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
    int successes_ = 0;
    std::uint64_t changes_ = 0;  // counts wake-ups of the condition
    std::thread thread_;
};

}  // namespace quillet
