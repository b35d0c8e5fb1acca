// Thread names on Windows: the thread description (Windows 10 1607 and later). The two calls are
// looked up at run time, so that the program still starts on older systems, where threads simply
// stay unnamed.
#include <windows.h>

#include <string>

#include "util/async.hpp"
#include "util/utf16_win.hpp"

namespace quillet {

namespace {

using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <class Fn>
Fn kernel_function(const char* name) {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, name)));
}

}  // namespace

void set_current_thread_name(const std::string& name) {
    static const auto set = kernel_function<SetDescription>("SetThreadDescription");
    if (!set) return;
    const std::wstring wide = utf16::widen(name);
    if (wide.empty() && !name.empty()) return;
    set(::GetCurrentThread(), wide.c_str());
}

std::string current_thread_name() {
    static const auto get = kernel_function<GetDescription>("GetThreadDescription");
    if (!get) return {};
    PWSTR wide = nullptr;
    if (FAILED(get(::GetCurrentThread(), &wide)) || wide == nullptr) return {};
    std::string out = utf16::narrow(wide);
    ::LocalFree(wide);
    return out;
}

}  // namespace quillet
