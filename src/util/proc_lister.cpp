/*
 * Sorts per-process errno values by a fixed list; 0 gives false.
 */
#include "util/proc_lister.hpp"

#include <cerrno>

namespace quillet {

bool is_skippable_process_error(int error) {
    return error == ENOENT || error == ESRCH || error == EACCES || error == EPERM;
}

}  // namespace quillet
