#include "edit/monitor.hpp"

#include <vector>

#include "api/cfs.hpp"
#include "const/client_const.hpp"
#include "edit/quillet_file.hpp"
#include "edit/store.hpp"
#include "error_reporting/sentry_client.hpp"
#include "http_client/adapters.hpp"
#include "http_client/exceptions.hpp"
#include "log/log.hpp"
#include "util/clock.hpp"
#include "util/hold_watch.hpp"
#include "util/platform.hpp"

namespace quillet {

void OfflineMonitorThrottler::reset_offline_notifications() {
    last_check_.reset();
}

bool OfflineMonitorThrottler::skip_fs_update() {
    const double now = clock_.monotonic();
    if (last_check_ && now - *last_check_ < OFFLINE_MODIFY_CHECK_INTERVAL) return true;
    last_check_ = now;
    return false;
}

Monitor::Monitor(EngineBus& bus, QuilletFileStore& store)
    : TaskHandler(bus), store_(store), throttler_(store.services().clock) {
    network_monitor_ = std::make_unique<NetworkMonitor>(
        [this] { return _ping(); }, [this](bool online) { _online_callback(online); });
    network_monitor_->start();
    // A save seen as it happens starts the sweep that uploads it.
    if (HoldWatcher* holds = store_.services().holds)
        holds->set_save_listener([this] { request_tick(); });
}

Monitor::~Monitor() {
    if (HoldWatcher* holds = store_.services().holds) holds->set_save_listener({});
}

void Monitor::tick_active() {
    run_sweep();
    release_memory_when_quiet();
}

void Monitor::release_memory_when_quiet() {
    // Transfers leave freed memory in the allocator (buffers of the copies, TLS state). The first
    // sweep that makes no request after some that did hands it back to the system.
    const std::uint64_t done = http_client::finished_transfers();
    if (done == transfers_seen_ && done != transfers_released_) {
        release_free_memory();
        transfers_released_ = done;
    }
    transfers_seen_ = done;
}

void Monitor::run_sweep() {
    // A copy of the set: a file discarded in this sweep leaves the store only at the next merge,
    // and holding each file keeps it alive while it is processed.
    const std::vector<std::shared_ptr<QuilletFile>> files = store_.get_quillet_files();
    for (const auto& file : files) {
        if (!file->server()) continue;
        const auto& server = *file->server();
        auto scope = sentry().push_scope(
            server.user(), get_broval_domain(server.cfs_url()).value_or(""), server.uuid());
        try {
            if (store_.run_pass(*file) == PassOutcome::offline) {
                {
                    std::lock_guard g(failing_lock_);
                    failing_file_ = file;
                }
                log::info("Going offline", CTX_MONITOR);
                throttler_.reset_offline_notifications();
                network_monitor_->set_offline();
                return;  // the files after this one wait for the network
            }
        } catch (...) {
            log::exception("Cannot process {0} continue", CTX_MONITOR, file->to_string());
        }
    }
}

void Monitor::tick_passive() {
    if (throttler_.skip_fs_update()) return;
    const std::vector<std::shared_ptr<QuilletFile>> files = store_.get_quillet_files();
    for (const auto& file : files) {
        try {
            file->update_local_file_status();
            file->notify_offline();
        } catch (...) {
            log::exception("Cannot process {0} continue", CTX_MONITOR, file->to_string());
        }
    }
}

void Monitor::_online_callback(bool online) {
    log::info("Network state changed to: {state}", CTX_MONITOR,
              log::arg("state", online ? "enabled" : "disabled"));
    store_.set_offline(!online);
    // From inside this task's tick the publication waits until the tick has returned; from the
    // network monitor's thread it is made at once.
    publish_from_tick(bus, online ? "resume" : "pause");
}

bool Monitor::_ping() {
    std::shared_ptr<QuilletFile> failing;
    {
        std::lock_guard g(failing_lock_);
        failing = failing_file_;
    }
    if (!failing || !failing->server()) {
        log::info("Skipping ping - resume", CTX_MONITOR);
        return true;
    }
    return failing->server()->is_online(network_monitor_->stop_flag());
}

}  // namespace quillet
