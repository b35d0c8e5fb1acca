// Windows back end of the hosts-file editor: wide-character calls on long-path names, so that a
// SystemRoot or a test folder outside the ANSI code page or past 260 characters works.
// The socket headers must come before <windows.h>, which would pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "util/platform_win.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "hosts_file/update_hosts.hpp"

namespace quillet::detail {

namespace {

std::string too_large(std::size_t limit) {
    return "larger than " + std::to_string(limit) + " bytes";
}

std::string last_error() {
    return win::error_text(GetLastError());
}

// A name for the new file beside `target` that no other run picks at the same moment.
std::wstring temporary_name(const std::wstring& target, unsigned attempt) {
    const auto sep = target.find_last_of(L"\\/");
    const std::wstring folder = sep == std::wstring::npos ? L"." : target.substr(0, sep);
    const std::wstring name = sep == std::wstring::npos ? target : target.substr(sep + 1);
    return folder + L"\\." + name + L"." + std::to_wstring(GetCurrentProcessId()) + L"." +
           std::to_wstring(GetTickCount64()) + L"." + std::to_wstring(attempt);
}

}  // namespace

std::string system_name() {
    return "Windows";
}

std::optional<std::string> system_root() {
    const DWORD size = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD got = GetEnvironmentVariableW(L"SystemRoot", value.data(), size);
    if (got == 0 || got >= size) return std::nullopt;
    value.resize(got);
    return win::narrow(value);
}

bool is_ip_address(const std::string& s) {
    IN_ADDR v4{};
    IN6_ADDR v6{};
    return InetPtonA(AF_INET, s.c_str(), &v4) == 1 || InetPtonA(AF_INET6, s.c_str(), &v6) == 1;
}

bool is_regular_file(const std::string& path) {
    // Opened for no access at all, following links; a folder opens only with backup semantics.
    const win::UniqueHandle h(CreateFileW(
        win::long_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.get(), &info)) return false;
    return !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           GetFileType(h.get()) == FILE_TYPE_DISK;
}

std::optional<std::string> read_whole(const std::string& path, std::size_t limit,
                                      std::string& text) {
    const win::UniqueHandle h(CreateFileW(win::long_path(path).c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return last_error();
    if (GetFileType(h.get()) != FILE_TYPE_DISK) return std::string("not a regular file");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.get(), &size)) return last_error();
    if (static_cast<std::uint64_t>(size.QuadPart) > limit) return too_large(limit);
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return last_error();
        if (got == 0) break;
        // The file may grow while it is read.
        if (text.size() + got > limit) return too_large(limit);
        text.append(buf, got);
    }
    return std::nullopt;
}

std::optional<std::string> replace_whole(const std::string& path, const std::string& content) {
    const std::wstring target = win::long_path(path);
    std::wstring tmp;
    win::UniqueHandle h;
    for (unsigned attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
        tmp = temporary_name(target, attempt);
        h = win::UniqueHandle(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.valid() && GetLastError() != ERROR_FILE_EXISTS) return last_error();
    }
    if (!h.valid()) return last_error();

    struct Cleanup {
        const std::wstring& tmp;
        bool armed = true;
        ~Cleanup() {
            if (armed) DeleteFileW(tmp.c_str());
        }
    } cleanup{tmp};

    std::size_t done = 0;
    while (done < content.size()) {
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1 << 20));
        DWORD put = 0;
        if (!WriteFile(h.get(), content.data() + done, chunk, &put, nullptr)) return last_error();
        done += put;
    }
    if (!FlushFileBuffers(h.get())) return last_error();
    h.reset();
    // Fails, leaving the original, when it is read-only or held without sharing.
    if (!MoveFileExW(tmp.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_error();
    cleanup.armed = false;
    return std::nullopt;
}

std::string_view line_end() {
    return "\r\n";
}

}  // namespace quillet::detail
