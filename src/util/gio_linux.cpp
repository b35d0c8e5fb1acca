/*
 * Finds the session bus address from the environment, testing that the per-user socket exists
 * without connecting to it.
 */
#include "util/gio_linux.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace quillet {

std::string session_bus_address() {
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string path = std::string(runtime) + "/bus";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            // Escaped because characters such as a comma or semicolon separate parts of a D-Bus
            // address.
            gio::CharPtr escaped(g_dbus_address_escape_value(path.c_str()));
            return std::string("unix:path=") + escaped.get();
        }
    }
    return "";
}

}  // namespace quillet
