/*
 * Builds the Windows identification for the start-up lines. os_identity() and
 * platform_description() each read the version afresh through real_version() and format it with
 * version_text(). Text from the system arrives as UTF-16 and passes through narrow(). A lookup
 * that fails yields zeros, an empty text or a substitute instead of an error.
 */
#include <windows.h>

#include <string>

#include <fmt/format.h>

#include "client/entry_platform.hpp"
#include "util/platform.hpp"
#include "util/utf16_win.hpp"

namespace quillet {

namespace {

std::string narrow(const wchar_t* w, int size) {
    if (size <= 0) return {};
    return utf16::narrow(std::wstring_view(w, static_cast<std::size_t>(size)));
}

// The version the system really runs, not the one adjusted for program compatibility.
OSVERSIONINFOEXW real_version() {
    // Zeroed so that a failed lookup below reads as version 0.0.0.
    OSVERSIONINFOEXW v{};
    // Must be set before the call: it tells the system which structure it is filling.
    v.dwOSVersionInfoSize = sizeof(v);
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    // Takes no reference on the module, so there is nothing to free.
    if (HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        auto fn = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
        if (fn) fn(&v);
    }
    return v;
}

std::string version_text(const OSVERSIONINFOEXW& v) {
    return fmt::format("{}.{}.{}", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
}

std::string computer_name() {
    // The first call only asks for the size, which counts the closing null; the second sets it to
    // the length without it. For "PC1" that is 4, then 3.
    DWORD size = 0;
    ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return {};
    return narrow(name.data(), static_cast<int>(size));
}

std::string machine_name() {
    // The native call reports the real processor even to a 32-bit process under WOW64.
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "AMD64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "ARM64";
        case PROCESSOR_ARCHITECTURE_ARM:
            return "ARM";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "x86";
        default:
            return "";
    }
}

// The processor as the system describes it ("Intel64 Family 6 Model 158 Stepping 10, ...").
std::string processor_name(const std::string& machine) {
    wchar_t buf[256];
    const DWORD n = ::GetEnvironmentVariableW(L"PROCESSOR_IDENTIFIER", buf, 256);
    // 0 means unset or empty; 256 or more is the size needed, with no usable text in buf.
    if (n == 0 || n >= 256) return machine;
    return narrow(buf, static_cast<int>(n));
}

}  // namespace

OsIdentity os_identity() {
    const OSVERSIONINFOEXW v = real_version();
    const std::string machine = machine_name();
    return {"Windows",       computer_name(), Platform::get_os_version(),
            version_text(v), machine,         processor_name(machine)};
}

std::string platform_description() {
    const OSVERSIONINFOEXW v = real_version();
    return fmt::format("Windows-{}-{}-SP{}", Platform::get_os_version(), version_text(v),
                       v.wServicePackMajor);
}

void prepare_process() {
    // Nothing to set: Windows has no broken-pipe or file-size signals, and its allocator needs
    // no tuning.
}

}  // namespace quillet
