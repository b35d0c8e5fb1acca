#include "util/winver.hpp"

namespace quillet {

std::string windows_edition_name(WinVersion running, const std::string& release) {
    if (running.product_type == 3) running.product_type = 2;
    for (const auto& edition : WIN_VERSIONS) {
        if (edition.version <= running) return edition.name;
    }
    return release;
}

}  // namespace quillet
