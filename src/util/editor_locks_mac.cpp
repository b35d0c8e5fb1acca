// macOS finds the documents an editor holds open through the open-file lister alone.
#include "util/editor_locks.hpp"

namespace quillet {

bool editor_holds(const std::string&) {
    return false;
}

}  // namespace quillet
