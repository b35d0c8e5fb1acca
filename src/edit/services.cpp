/*
 * Binds the edit path's service interfaces to the process-wide ones: the shared database, the
 * clock, the cached file-server clients and the keystore.
 */
#include "edit/services.hpp"

#include "api/api.hpp"
#include "db/db.hpp"
#include "keystore/keystore.hpp"

namespace quillet {

std::shared_ptr<api::Broval> CachedFileServers::client(const std::string& user,
                                                       const std::string& cfs_url) {
    return api::get_broval_obj(user, cfs_url);
}

std::string KeystoreTokens::access_token(const std::string& device_id) {
    return keystore::get_access_token(device_id);
}

// services_ keeps references to the members before it, so it must stay declared last.
ProcessEditServices::ProcessEditServices()
    : records_(db::process_database()),
      locks_(get_clock()),
      services_{records_, get_clock(), locks_, servers_, tokens_} {
    services_.holds = &HoldWatcher::instance();
}

}  // namespace quillet
