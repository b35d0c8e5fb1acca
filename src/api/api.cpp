#include "api/api.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "util/config.hpp"

namespace quillet::api {

namespace {

std::mutex _cfs_cache_lock;
std::map<std::pair<std::string, std::string>, std::shared_ptr<Broval>> _cfs_cache;

}  // namespace

std::shared_ptr<Broval> get_broval_obj(const std::string& user, const std::string& cfs_url) {
    std::lock_guard lock(_cfs_cache_lock);
    auto key = std::make_pair(user, cfs_url);
    auto it = _cfs_cache.find(key);
    if (it != _cfs_cache.end()) return it->second;
    bool development = get_local_config().development;
    auto obj = std::make_shared<Broval>(user, cfs_url, development);
    _cfs_cache.emplace(std::move(key), obj);
    return obj;
}

void post_device_tracking_info() {
    // Copy the objects first so that no request runs under the cache lock.
    std::vector<std::shared_ptr<Broval>> objects;
    {
        std::lock_guard lock(_cfs_cache_lock);
        for (const auto& [key, obj] : _cfs_cache) objects.push_back(obj);
    }
    for (const auto& obj : objects) {
        try {
            obj->post_device_tracking_info();
        } catch (...) {
            // Each object logs its own failures; one user's failure must not stop the others.
        }
    }
}

void remove_from_cfs_cache(const std::string& user, const std::string& cfs_url) {
    std::lock_guard lock(_cfs_cache_lock);
    _cfs_cache.erase(std::make_pair(user, cfs_url));
}

void clear_cfs_cache_for_tests() {
    std::lock_guard lock(_cfs_cache_lock);
    _cfs_cache.clear();
}

}  // namespace quillet::api
