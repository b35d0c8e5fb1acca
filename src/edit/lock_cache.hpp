// When each edited file was last locked on the file server, so that a held lock is renewed before
// it runs out. Kept in memory only: after a restart every open file is locked again on its first
// pass. Safe to use from any thread.
#pragma once
#include <mutex>
#include <unordered_map>

#include "edit/record.hpp"
#include "util/clock.hpp"

namespace quillet {

class LockCache {
  public:
    explicit LockCache(Clock& clock) : clock_(clock) {}

    // True when the file of `token` has no successful lock in the last LOCK_REFRESH_INTERVAL
    // seconds (also when it never had one). The interval is measured on the monotonic clock: a
    // step of the wall clock (by the user or a time service) must neither delay the renewal
    // past the server's lock lifetime nor renew early.
    bool need_lock_refresh(FileToken token);
    // Records now (monotonic) as the time of the file's last successful lock.
    void update_lock_refresh_timestamp(FileToken token);

  private:
    Clock& clock_;
    std::mutex lock_;
    std::unordered_map<FileToken, double> last_lock_;
};

}  // namespace quillet
