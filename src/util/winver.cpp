/*
 * Names a Windows version by the first fitting table row, or by its release text when none fits;
 * the all-zero version fits no row and ends as the empty text.
 */
#include "util/winver.hpp"

namespace quillet {

std::string windows_edition_name(WinVersion running, const std::string& release) {
    if (running.product_type == 3) running.product_type = 2;
    for (const auto& edition : WIN_VERSIONS) {
        // Product type compares first, so a workstation (1) passes every server row (2); build
        // 19045 of 10.0 then passes 22000 and stops at "10".
        if (edition.version <= running) return edition.name;
    }
    return release;
}

std::string windows_release_text(const WinVersion& v) {
    if (v == WinVersion{}) return "";
    // Product type 1 is a workstation; a domain controller (2) and any other server (3) are
    // servers.
    const bool server = v.product_type != 1;
    if (v.major == 5 && v.minor == 0) return "2000";
    if (v.major == 5 && v.minor == 1) return "XP";
    if (v.major == 5 && v.minor == 2) return server ? "2003Server" : "XP";
    if (v.major == 6 && v.minor == 0) return server ? "2008Server" : "Vista";
    if (v.major == 6 && v.minor == 1) return server ? "2008ServerR2" : "7";
    if (v.major == 6 && v.minor == 2) return server ? "2012Server" : "8";
    if (v.major == 6 && v.minor == 3) return server ? "2012ServerR2" : "8.1";
    if (v.major == 10) {
        if (server) return "post2012Server";
        // Windows 11 still reports major 10, so the build decides.
        return v.build >= 22000 ? "11" : "10";
    }
    return std::to_string(v.major) + "." + std::to_string(v.minor);
}

std::string get_windows_version() {
    const WinVersion running = running_windows().version;
    return windows_edition_name(running, windows_release_text(running));
}

}  // namespace quillet
