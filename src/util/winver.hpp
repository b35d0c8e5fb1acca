// Windows edition names, graded by the version the running system reports. The table and the
// lookups are pure and behave the same on every build; only the reading of the running version
// differs by system (winver_win.cpp, winver_posix.cpp).
#pragma once
#include <array>
#include <compare>
#include <string>

namespace quillet {

// A Windows version as (product type, major, minor, build). Product type 1 is a workstation,
// 2 a domain controller and 3 any other server.
struct WinVersion {
    int product_type = 0;
    int major = 0;
    int minor = 0;
    int build = 0;
    auto operator<=>(const WinVersion&) const = default;
};

struct WinEdition {
    const char* name;
    WinVersion version;
};

// Searched in order: newest server editions first, then the workstation editions.
inline constexpr std::array<WinEdition, 15> WIN_VERSIONS{{
    {"Server 2022", {2, 10, 0, 20348}},
    {"Server 2019", {2, 10, 0, 17763}},
    {"Server 2016", {2, 10, 0, 14393}},
    {"Server 2012 R2", {2, 6, 3, 9200}},
    {"Server 2012", {2, 6, 2, 9200}},
    {"Server 2008 R2 (SP1)", {2, 6, 1, 7601}},
    {"Server 2008 R2", {2, 6, 1, 7600}},
    {"Server 2008 (SP2)", {2, 6, 0, 6002}},
    {"Server 2008", {2, 6, 0, 6001}},
    {"11", {1, 10, 0, 22000}},
    {"10", {1, 10, 0, 10240}},
    {"8.1", {1, 6, 3, 9600}},
    {"8", {1, 6, 2, 9200}},
    {"7 (SP1)", {1, 6, 1, 7601}},
    {"7", {1, 6, 1, 7600}},
}};

// The name of the first edition whose version is at most `running` (product type 3 counts as 2,
// so every server is graded by the server rows); `release` when no edition matches.
std::string windows_edition_name(WinVersion running, const std::string& release);

// The release text of a Windows version, as the system names its releases: "7", "8.1", "10",
// "11", "Vista", "XP", "2012ServerR2", "post2012Server" (any server of version 10); "major.minor"
// for a version it does not know, and the empty text for the all-zero version.
std::string windows_release_text(const WinVersion& version);

// The running Windows as the kernel reports it, not the version that the compatibility settings
// of the program would make it report; all zero off Windows.
struct RunningWindows {
    WinVersion version;
    int service_pack = 0;  // major service-pack number
};
RunningWindows running_windows();

// The edition name of the running Windows from WIN_VERSIONS, or its release text when no edition
// matches; off Windows the empty text.
std::string get_windows_version();

}  // namespace quillet
