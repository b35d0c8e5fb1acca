// The system-specific half of the platform helpers: one definition of each function per system,
// in platform_linux.cpp, platform_mac.cpp or platform_win.cpp (platform_posix.cpp holds what
// Linux and macOS share). Only the platform helpers call these.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "util/platform.hpp"

namespace quillet::detail {

// Windows: the release ("10"); macOS: the product version ("13.4"); elsewhere the kernel release.
std::string native_os_version();
// The distribution part of the user agent: the Windows release, version and service pack
// ("10 10.0.19045 SP0"), the macOS kernel release, or the empty text.
std::string native_distribution();
// The system text of the host information ("Windows 10", "Mac OS X 13.4", "Linux 6.1.0-18").
std::string native_host_os_text();
// The computer's network node name.
std::string native_node_name();
// "Windows", "Mac" or the empty text.
std::string native_platform_name();
// The platform of the user agent: "Windows", "Mac" or "Linux".
std::string native_platform_label();

// `utf8` (valid UTF-8 with at least one non-ASCII byte) in Unicode composed form, lower-cased;
// none when the system cannot convert it.
std::optional<std::string> native_canonical_path(std::string_view utf8);

// The answer of a system that checks one file directly instead of listing the open files of
// every process.
struct DirectLockCheck {
    bool checked = false;  // false: this system lists open files instead; the rest is unused
    bool held = false;     // some entry of the file's folder could not be opened
    std::string error;     // not empty: the folder could not be listed (then `held` is false)
};
DirectLockCheck native_direct_lock_check(const std::string& path);

// Opens `path` in its desktop application; `command` replaces the opener program where the
// system runs one. `on_late_failure` hears of a failure found after the call returned, where the
// system tells one (open_file).
void native_open_file(const std::string& path, const std::optional<std::string>& command,
                      const OpenFailureHandler& on_late_failure = {});

}  // namespace quillet::detail
