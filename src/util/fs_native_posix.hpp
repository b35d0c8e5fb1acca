// What the Linux and macOS back ends of the file layer share.
#pragma once
#include <string>
#include <system_error>

namespace quillet::native_fs {

// After the system's exclusive rename failed with `err`: where the file system cannot refuse to
// replace within a rename, a new hard link can, and the old name then goes; other errors are
// returned as they are.
std::error_code rename_noreplace_fallback(int err, const std::string& from, const std::string& to);

}  // namespace quillet::native_fs
