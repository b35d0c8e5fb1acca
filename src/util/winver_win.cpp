// The version of the running Windows, read from the kernel.
#include <windows.h>

#include "util/winver.hpp"

namespace quillet {

RunningWindows running_windows() {
    // RtlGetVersion answers what the kernel runs. GetVersionEx would answer what the program's
    // manifest declares itself compatible with (6.2 for a program without one, on Windows 8.1
    // and every later release).
    RTL_OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof(v);
    using RtlGetVersionFn = LONG(WINAPI*)(RTL_OSVERSIONINFOEXW*);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return {};
    const auto fn = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (!fn || fn(&v) != 0) return {};
    RunningWindows r;
    r.version = {static_cast<int>(v.wProductType), static_cast<int>(v.dwMajorVersion),
                 static_cast<int>(v.dwMinorVersion), static_cast<int>(v.dwBuildNumber)};
    r.service_pack = static_cast<int>(v.wServicePackMajor);
    return r;
}

}  // namespace quillet
