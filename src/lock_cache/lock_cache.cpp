#include "lock_cache/lock_cache.hpp"

#include <mutex>
#include <unordered_map>

#include "const/client_const.hpp"
#include "util/clock.hpp"

namespace quillet::lock_cache {
namespace {

// The monitor thread is the only user in the service; the lock keeps tests and any later caller
// on another thread safe at no measurable cost.
std::mutex g_lock;
std::unordered_map<db::FileToken, double> g_last_lock;

}  // namespace

bool need_lock_refresh(db::FileToken local_file_token) {
    const double now = get_clock().time();
    std::lock_guard g(g_lock);
    const auto it = g_last_lock.find(local_file_token);
    if (it == g_last_lock.end()) return true;
    return it->second < now - LOCK_REFRESH_INTERVAL;
}

void update_lock_refresh_timestamp(db::FileToken local_file_token) {
    const double now = get_clock().time();
    std::lock_guard g(g_lock);
    g_last_lock[local_file_token] = now;
}

void reset_for_tests() {
    std::lock_guard g(g_lock);
    g_last_lock.clear();
}

}  // namespace quillet::lock_cache
