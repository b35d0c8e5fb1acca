// Thread names on Windows: the thread description (Windows 10 1607 and later). The two calls are
// looked up at run time, so that the program still starts on older systems, where threads simply
// stay unnamed.
#include <windows.h>

#include <string>

#include "util/async.hpp"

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
    const int n =
        ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (n <= 0 && !name.empty()) return;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(),
                              n);
    set(::GetCurrentThread(), wide.c_str());
}

std::string current_thread_name() {
    static const auto get = kernel_function<GetDescription>("GetThreadDescription");
    if (!get) return {};
    PWSTR wide = nullptr;
    if (FAILED(get(::GetCurrentThread(), &wide)) || wide == nullptr) return {};
    std::string out;
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n > 1) {
        out.resize(static_cast<std::size_t>(n));
        ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
        out.resize(static_cast<std::size_t>(n - 1));  // without the terminating zero
    }
    ::LocalFree(wide);
    return out;
}

}  // namespace quillet
