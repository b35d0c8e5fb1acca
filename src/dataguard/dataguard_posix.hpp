// What the Linux and macOS back ends of the temporary-file guard provide each other.
#pragma once

namespace quillet::dataguard::detail {

// True when `path` is a symbolic link (not followed).
bool is_symlink(const char* path);

}  // namespace quillet::dataguard::detail
