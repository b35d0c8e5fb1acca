// The per-user file-server objects of the process.
//
// One Broval object per user key (user name, cfs_url), made at first use and kept until the
// process ends or remove_from_cfs_cache drops it. The cache is guarded by a lock so that
// concurrent first calls for one key get one object.
#pragma once
#include <memory>
#include <string>

#include "api/cfs.hpp"

namespace quillet::api {

// The object of (user, cfs_url); when there is none it is made with the configuration's
// "development" setting and cached. Construction failures (database) are raised and nothing is
// cached.
std::shared_ptr<Broval> get_broval_obj(const std::string& user, const std::string& cfs_url);

// Posts the device-tracking report of every cached object; a failure of one does not stop the
// others. Raises nothing.
void post_device_tracking_info();

// Drops the object of (user, cfs_url), if any. Holders of the object keep it alive.
void remove_from_cfs_cache(const std::string& user, const std::string& cfs_url);

// Tests only: drops every cached object.
void clear_cfs_cache_for_tests();

}  // namespace quillet::api
