// The macOS back end of the error-reporting protocol: random bytes from arc4random, the system's
// thread ids, stacks from backtrace() and frames named by the dynamic loader (exported functions
// only; the others keep their object file and its load address).
#include <dlfcn.h>
#include <execinfo.h>
#include <mach-o/dyld.h>
#include <pthread.h>
#include <stdlib.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error_reporting/sentry_protocol.hpp"
#include "error_reporting/sentry_system.hpp"

namespace quillet::sentry_wire {

std::string program_file() {
    struct Path {
        std::string text;
        Path() {
            std::uint32_t size = 0;
            _NSGetExecutablePath(nullptr, &size);
            std::vector<char> buf(size + 1, '\0');
            if (_NSGetExecutablePath(buf.data(), &size) != 0) return;
            char resolved[PATH_MAX];
            text = ::realpath(buf.data(), resolved) ? resolved : buf.data();
        }
    };
    static detail::NoDestructor<Path> path;
    return path.get().text;
}

namespace detail {

bool system_random(unsigned char* bytes, std::size_t size) {
    ::arc4random_buf(bytes, size);
    return true;
}

std::string os_family() {
    return "Mac";
}

std::string process_name() {
    const char* name = ::getprogname();
    return name ? name : "";
}

std::uint64_t current_thread_id() {
    std::uint64_t id = 0;
    ::pthread_threadid_np(nullptr, &id);
    return id;
}

int raw_backtrace(void** addresses, int max) {
    return ::backtrace(addresses, max);
}

struct FrameNamer::State {};

FrameNamer::FrameNamer() : state_(std::make_unique<State>()) {}
FrameNamer::~FrameNamer() = default;

void FrameNamer::name(Frame& frame) {
    // The call itself is the byte before the return address, which may be the last byte of the
    // calling function.
    void* const call = reinterpret_cast<void*>(frame.instruction_addr - 1);
    Dl_info info{};
    if (::dladdr(call, &info) == 0) return;
    const bool main_program = info.dli_fbase == _dyld_get_image_header(0);
    if (main_program)
        frame.package = program_file();
    else if (info.dli_fname != nullptr)
        frame.package = info.dli_fname;
    frame.image_addr = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    if (info.dli_sname != nullptr) frame.function = demangle(info.dli_sname);
}

}  // namespace detail

}  // namespace quillet::sentry_wire
