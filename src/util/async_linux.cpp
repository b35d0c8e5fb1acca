// Thread names on Linux: the kernel keeps 15 bytes and a terminating zero.
#include <pthread.h>

#include "util/async.hpp"

namespace quillet {

void set_current_thread_name(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
    return name;
}

}  // namespace quillet
