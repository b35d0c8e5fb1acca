// Windows editors keep no swap files or locks of this kind: the open-file check of the copy's
// folder finds what they hold.
#include "util/editor_locks.hpp"

namespace quillet {

bool process_alive(int64_t) {
    return false;
}

bool editor_holds(const std::string&) {
    return false;
}

}  // namespace quillet
