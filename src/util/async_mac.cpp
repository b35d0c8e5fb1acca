// Thread names on macOS: a thread can name only itself, with at most 63 bytes.
#include <pthread.h>

#include "util/async.hpp"

namespace quillet {

void set_current_thread_name(const std::string& name) {
    ::pthread_setname_np(name.substr(0, 63).c_str());
}

std::string current_thread_name() {
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

}  // namespace quillet
