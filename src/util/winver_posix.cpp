// Linux and macOS run no Windows: the all-zero version.
#include "util/winver.hpp"

namespace quillet {

RunningWindows running_windows() {
    return {};
}

}  // namespace quillet
