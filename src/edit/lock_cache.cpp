/*
 * Keeps the latest lock time per file token under a mutex; checking never records a time.
 */
#include "edit/lock_cache.hpp"

#include "const/client_const.hpp"

namespace quillet {

bool LockCache::need_lock_refresh(FileToken token) {
    const double now = clock_.monotonic();
    std::lock_guard g(lock_);
    const auto it = last_lock_.find(token);
    if (it == last_lock_.end()) return true;
    // Strictly less: a lock exactly LOCK_REFRESH_INTERVAL old is not yet due.
    return it->second < now - LOCK_REFRESH_INTERVAL;
}

void LockCache::update_lock_refresh_timestamp(FileToken token) {
    const double now = clock_.monotonic();
    std::lock_guard g(lock_);
    last_lock_[token] = now;
}

}  // namespace quillet
