/*
 * Reports at compile time that the build runs on macOS.
 */
#include "util/paths.hpp"

namespace quillet {

OsKind current_os() {
    return OsKind::Mac;
}

}  // namespace quillet
