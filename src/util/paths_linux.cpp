/*
 * Reports at compile time a system that is neither Windows nor macOS.
 */
#include "util/paths.hpp"

namespace quillet {

OsKind current_os() {
    return OsKind::Other;
}

}  // namespace quillet
