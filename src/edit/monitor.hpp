// The monitor loop: once a second every edited file is observed and processed, and at once when
// the hold watcher sees a copy saved, so that the save goes up without waiting for the sweep; a
// file server that cannot be reached pauses every background task until the network monitor
// finds it again.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "net_monitor/net_monitor.hpp"
#include "task/task.hpp"
#include "util/clock.hpp"

namespace quillet {

class QuilletFile;
class QuilletFileStore;

// Lets the offline watching of the local copies through at most once every 10 seconds.
class OfflineMonitorThrottler {
  public:
    static constexpr double OFFLINE_MODIFY_CHECK_INTERVAL = 10;

    explicit OfflineMonitorThrottler(Clock& clock) : clock_(clock) {}

    // The next skip_fs_update() lets a sweep through.
    void reset_offline_notifications();
    // True when the last sweep let through was less than 10 seconds ago; otherwise records now
    // and answers false. Measured on the monotonic clock, so that a step of the wall clock back
    // does not stop the watching for as long as the step.
    bool skip_fs_update();

  private:
    Clock& clock_;
    // Monotonic time of the last sweep let through; none before the first one or after a reset.
    std::optional<double> last_check_;
};

class Monitor : public TaskHandler {
  public:
    // Runs the passes of `store`. Starts the network monitor's thread at once; it idles until
    // the network is declared offline.
    Monitor(EngineBus& bus, QuilletFileStore& store);
    // Stops listening for saves.
    ~Monitor() override;

    // One processing sweep over every edited file.
    void tick_active() override;
    // While offline: watches the local copies (at most every 10 s) and announces unsaved changes.
    void tick_passive() override;

    // The network monitor's report of a new state: publishes "resume" or "pause".
    void _online_callback(bool online);
    // The network monitor's probe: the server of the file that last failed, or true without one.
    bool _ping();

    NetworkMonitor& network_monitor() { return *network_monitor_; }

  private:
    void run_sweep();
    // After a sweep that made no request following sweeps that did: gives the memory the
    // transfers freed back to the system.
    void release_memory_when_quiet();

    QuilletFileStore& store_;
    OfflineMonitorThrottler throttler_;
    std::uint64_t transfers_seen_ = 0;      // finished transfers at the end of the last sweep
    std::uint64_t transfers_released_ = 0;  // ... when memory was last given back
    std::mutex failing_lock_;
    std::shared_ptr<QuilletFile> failing_file_;
    // Last member: destroyed (its thread joined) before anything its callbacks use.
    std::unique_ptr<NetworkMonitor> network_monitor_;
};

}  // namespace quillet
