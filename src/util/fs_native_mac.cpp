// Rename without replace on macOS.
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs_native.hpp"
#include "util/fs_native_posix.hpp"

namespace quillet::native_fs {

// Renames with a single call that refuses an existing target, and passes the errno of a failure to
// the shared fallback.
std::error_code rename_noreplace(const std::string& from, const std::string& to) {
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
    return rename_noreplace_fallback(errno, from, to);
}

}  // namespace quillet::native_fs
