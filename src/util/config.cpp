#include "util/config.hpp"

#include "const/client_const.hpp"
#include "const/provisioned.hpp"

namespace quillet {

LocalConfig::LocalConfig()
    : server(provisioned::DEFAULT_SERVER),
      file_delete_max_timeout(FILE_DELETE_MAX_TIMEOUT),
      retry_connection_interval(RETRY_CONNECTION_INTERVAL),
      cert_update_interval(CERT_UPDATE_FREQUENCY),
      cert_update_jitter(CERT_UPDATE_JITTER) {}

}  // namespace quillet
