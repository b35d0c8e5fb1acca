#include <io.h>
#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>
#include <vector>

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

std::optional<int> run_as_helper(const std::vector<std::string>&) {
    return std::nullopt;
}

void prepare_process() {
    // Windows has no broken-pipe or file-size signals, and its allocator needs no tuning.
    if (std::getenv(kSecretPoolVariable) == nullptr)
        ::_putenv_s(kSecretPoolVariable, kSecretPoolKiB);
}

Terminal::Terminal() {
    // A program started without a console has no valid standard error: nothing is written then.
    handle_ = ::_dup(2);
}

Terminal::~Terminal() {
    if (handle_ >= 0) ::_close(static_cast<int>(handle_));
}

void Terminal::print_line(const std::string& line) {
    if (handle_ < 0) return;
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const int n = ::_write(static_cast<int>(handle_), text.data() + done,
                               static_cast<unsigned>(text.size() - done));
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<PortListener> find_port_listener(int port) {
    std::vector<unsigned char> buffer(16384);
    DWORD size = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < 8 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
        size = static_cast<DWORD>(buffer.size());
        rc = ::GetExtendedTcpTable(buffer.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER) buffer.resize(size + size / 4 + 1024);
    }
    if (rc != NO_ERROR) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        PortListener listener;
        listener.pid = static_cast<long>(row.dwOwningPid);
        if (HANDLE process =
                ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.dwOwningPid)) {
            wchar_t path[MAX_PATH];
            DWORD length = MAX_PATH;
            if (::QueryFullProcessImageNameW(process, 0, path, &length)) {
                std::string full = narrow(path, static_cast<int>(length));
                listener.program = full.substr(full.find_last_of("\\/") + 1);
            }
            ::CloseHandle(process);
        }
        return listener;
    }
    return std::nullopt;
}

std::string stop_command(long pid) {
    return "taskkill /PID " + std::to_string(pid);
}

}  // namespace quillet
