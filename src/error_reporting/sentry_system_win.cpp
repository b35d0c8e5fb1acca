// The Windows back end of the error-reporting protocol: random bytes from the system's preferred
// generator, thread ids, stacks from RtlCaptureStackBackTrace, and frames given their module and
// its load address (the module-relative address names the code; no names are looked up).
#include <windows.h>
// windows.h first: bcrypt.h relies on its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "error_reporting/sentry_protocol.hpp"
#include "error_reporting/sentry_system.hpp"
#include "util/utf16_win.hpp"

namespace quillet::sentry_wire {

namespace {

std::string module_path(HMODULE module) {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = ::GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
    return utf16::narrow(buf);
}

}  // namespace

std::string program_file() {
    struct Path {
        std::string text = module_path(nullptr);
    };
    static detail::NoDestructor<Path> path;
    return path.get().text;
}

namespace detail {

bool system_random(unsigned char* bytes, std::size_t size) {
    while (size > 0) {
        const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
        if (::BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            return false;
        bytes += piece;
        size -= piece;
    }
    return true;
}

std::string os_family() {
    return "Windows";
}

std::string process_name() {
    const std::string path = program_file();
    return path.substr(path.find_last_of("\\/") + 1);
}

std::uint64_t current_thread_id() {
    return ::GetCurrentThreadId();
}

int raw_backtrace(void** addresses, int max) {
    if (max <= 0) return 0;
    return ::RtlCaptureStackBackTrace(0, static_cast<DWORD>(max), addresses, nullptr);
}

struct FrameNamer::State {
    std::map<HMODULE, std::string> paths;  // the modules of this stack
};

FrameNamer::FrameNamer() : state_(std::make_unique<State>()) {}
FrameNamer::~FrameNamer() = default;

void FrameNamer::name(Frame& frame) {
    // The call itself is the byte before the return address.
    const auto call = reinterpret_cast<LPCWSTR>(frame.instruction_addr - 1);
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            call, &module) ||
        module == nullptr)
        return;
    auto it = state_->paths.find(module);
    if (it == state_->paths.end()) {
        const bool main_program = module == ::GetModuleHandleW(nullptr);
        it = state_->paths.emplace(module, main_program ? program_file() : module_path(module))
                 .first;
    }
    frame.package = it->second;
    frame.image_addr = reinterpret_cast<std::uintptr_t>(module);
}

}  // namespace detail

}  // namespace quillet::sentry_wire
