// Windows back ends of the platform helpers.
#ifdef _WIN32

// windows.h must come before the other system headers.
#include <windows.h>
// clang-format off
#include <shellapi.h>
#include <winnls.h>
// clang-format on

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "util/platform.hpp"

namespace fs = std::filesystem;

namespace quillet::detail {

namespace {

std::wstring widen(std::string_view s, bool strict = false) {
    if (s.empty()) return {};
    const DWORD flags = strict ? MB_ERR_INVALID_CHARS : 0;
    const int n =
        MultiByteToWideChar(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, flags, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return {};
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

// The version the system really runs, not the one adjusted for program compatibility.
OSVERSIONINFOEXW real_version() {
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = sizeof(v);
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto fn = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (fn) fn(&v);
    }
    return v;
}

struct HandleCloser {
    HANDLE h;
    ~HandleCloser() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

}  // namespace

WinVersion native_windows_version() {
    const OSVERSIONINFOEXW v = real_version();
    return {static_cast<int>(v.wProductType), static_cast<int>(v.dwMajorVersion),
            static_cast<int>(v.dwMinorVersion), static_cast<int>(v.dwBuildNumber)};
}

std::string native_windows_release() {
    const OSVERSIONINFOEXW v = real_version();
    const bool server = v.wProductType != VER_NT_WORKSTATION;
    const DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
    if (major == 5 && minor == 0) return "2000";
    if (major == 5 && minor == 1) return "XP";
    if (major == 5 && minor == 2) return server ? "2003Server" : "XP";
    if (major == 6 && minor == 0) return server ? "2008Server" : "Vista";
    if (major == 6 && minor == 1) return server ? "2008ServerR2" : "7";
    if (major == 6 && minor == 2) return server ? "2012Server" : "8";
    if (major == 6 && minor == 3) return server ? "2012ServerR2" : "8.1";
    if (major == 10) {
        if (server) return "post2012Server";
        return v.dwBuildNumber >= 22000 ? "11" : "10";
    }
    return std::to_string(major) + "." + std::to_string(minor);
}

std::string native_os_version() {
    return native_windows_release();
}

std::string native_distribution() {
    const OSVERSIONINFOEXW v = real_version();
    return native_windows_release() + " " + std::to_string(v.dwMajorVersion) + "." +
           std::to_string(v.dwMinorVersion) + "." + std::to_string(v.dwBuildNumber) + " SP" +
           std::to_string(v.wServicePackMajor);
}

std::string native_host_os_text() {
    return "Windows " + get_windows_version();
}

std::string native_node_name() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    std::wstring name(size, L'\0');
    if (size == 0 || !GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return "";
    name.resize(size);
    return narrow(name);
}

void native_open_file(const std::string& path, const std::optional<std::string>& /*command*/) {
    const std::wstring wpath = widen(path);
    const auto rc = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wpath.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (rc <= 32) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot open " + path);
    }
}

bool windows_is_file_locked(const std::string& path) {
    const fs::path folder = fs::path(widen(path)).parent_path();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        log::warn(
            "{}", CTX_UTIL,
            "_if_file_locked -> False. Cache dir for " + path + " not found: " + ec.message());
        return false;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // An entry that cannot be opened for shared reading and writing is held by some
        // application (or is a folder or read-only): the copy counts as open.
        HandleCloser h{CreateFileW(it->path().c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr)};
        if (h.h == INVALID_HANDLE_VALUE) return true;
    }
    return false;
}

std::optional<std::string> windows_canonical_path(std::string_view path) {
    const std::wstring w = widen(path, true);
    if (w.empty()) return std::nullopt;
    int n = NormalizeString(NormalizationC, w.data(), static_cast<int>(w.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring nfc(static_cast<size_t>(n), L'\0');
    n = NormalizeString(NormalizationC, w.data(), static_cast<int>(w.size()), nfc.data(), n);
    if (n <= 0) return std::nullopt;
    nfc.resize(static_cast<size_t>(n));
    std::wstring lower(nfc.size(), L'\0');
    const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, nfc.data(),
                                static_cast<int>(nfc.size()), lower.data(),
                                static_cast<int>(lower.size()), nullptr, nullptr, 0);
    if (m <= 0) return std::nullopt;
    lower.resize(static_cast<size_t>(m));
    return narrow(lower);
}

}  // namespace quillet::detail

#endif  // _WIN32
