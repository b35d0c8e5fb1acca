// macOS back ends of the temporary-file guard and the desktop rescue.
#include <stdio.h>

#include <cerrno>
#include <optional>
#include <string>

#include "dataguard/dataguard.hpp"
#include "dataguard/dataguard_posix.hpp"

namespace quillet::dataguard::detail {

PlatformVerdict platform_temporary_reason(const std::string& path, const std::string&) {
    if (path.find('\0') != std::string::npos) return {};
    if (is_symlink(path.c_str())) return {std::string("File is symlink"), {}};
    return {};
}

std::optional<std::string> configured_desktop_folder() {
    // The home folder's "Desktop", as the system has it.
    return std::nullopt;
}

}  // namespace quillet::dataguard::detail
