/*
 * Walks the database users on an active tick and posts device tracking through each one's own API
 * object.
 */
#include "tracking/tracking.hpp"

#include <string>
#include <tuple>

#include "api/api.hpp"
#include "db/db.hpp"
#include "util/platform.hpp"
#include "error_reporting/sentry_client.hpp"

namespace quillet {

void Tracking::tick_active() {
    for (const db::UserRow& row : db::get_all_cfs_users()) {
        const std::string& user = row.username;
        const std::string& cfs_url = row.fs_url;
        auto obj = api::get_broval_obj(user, cfs_url);
        // The scope needs the object's uuid, so a failure while getting the object is raised
        // before this user's scope exists.
        auto scope =
            sentry().push_scope(user, get_broval_domain(cfs_url).value_or(""), obj->uuid());
        obj->post_device_tracking_info();
    }
}

}  // namespace quillet
