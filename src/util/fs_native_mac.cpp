// Rename without replace on macOS.
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs_native.hpp"

namespace quillet::native_fs {

std::error_code rename_noreplace(const std::string& from, const std::string& to) {
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return {};
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP)
        return {err, std::generic_category()};
    // The file system cannot refuse to replace within a rename: a new hard link can, and the old
    // name then goes.
    if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    if (::unlink(from.c_str()) != 0) {
        const int unlink_err = errno;
        ::unlink(to.c_str());
        return {unlink_err, std::generic_category()};
    }
    return {};
}

}  // namespace quillet::native_fs
