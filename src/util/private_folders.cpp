// The start-up check that keeps the service's folders private.
#include "const/client_const.hpp"
#include "log/log.hpp"
#include "util/fs_native.hpp"
#include "util/paths.hpp"

namespace quillet {

void restrict_private_folders() {
    const FolderLayout l = current_folder_layout();
    const std::string logs = native_fs::from_path(native_fs::to_path(l.config_dir) / "logs");
    for (const std::string& dir : {l.config_dir, logs, l.temp_dir}) {
        // A folder that cannot be restricted is logged and the loop goes on, so one failure
        // neither skips the folders after it nor reaches the caller as an error.
        if (const std::error_code ec = restrict_folder(dir))
            log::warn("Cannot make {!r} private: {}", CTX_UTIL, dir, ec.message());
    }
}

}  // namespace quillet
