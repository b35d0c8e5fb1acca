#include "util/async.hpp"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace quillet {

void set_current_thread_name(const std::string& name) {
#if defined(__linux__)
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
    ::pthread_setname_np(name.substr(0, 63).c_str());
#else
    (void)name;  // other systems keep the default name
#endif
}

}  // namespace quillet
