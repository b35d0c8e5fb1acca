// What the Linux and macOS back ends of the temporary-file guard provide each other.
#pragma once

namespace quillet::dataguard::detail {

// One rename of `from` to `to` that fails with EEXIST instead of replacing an existing `to`, with
// the system's own call for it (Linux renameat2, macOS renamex_np): 0, or the errno of the
// failure (EINVAL, ENOTSUP and the like when the file system cannot do it).
int rename_exclusive(const char* from, const char* to);

// True when `path` is a symbolic link (not followed).
bool is_symlink(const char* path);

}  // namespace quillet::dataguard::detail
