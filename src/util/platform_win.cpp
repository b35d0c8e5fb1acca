// Windows back ends of the platform helpers.
#include "util/platform_win.hpp"

#include <malloc.h>
#include <objbase.h>
#include <shellapi.h>

#include <system_error>

#include "const/client_const.hpp"
#include "util/platform.hpp"
#include "util/platform_native.hpp"
#include "util/winver.hpp"

namespace quillet {

namespace win {

std::wstring long_path(const std::string& utf8_path) {
    return widen(force_unc_windows(utf8_path));
}

std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
        text.pop_back();
    if (text.empty()) return "error " + std::to_string(code);
    return narrow(text);
}

}  // namespace win

std::string force_unc(const std::string& path) {
    return force_unc_windows(path);
}

namespace detail {

namespace {

// The Windows error that a ShellExecute result of 32 or less stands for.
DWORD shell_execute_error(INT_PTR result) {
    switch (result) {
        case 0:
        case SE_ERR_OOM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case SE_ERR_SHARE:
            return ERROR_SHARING_VIOLATION;
        case SE_ERR_ASSOCINCOMPLETE:
        case SE_ERR_NOASSOC:
            return ERROR_NO_ASSOCIATION;
        case SE_ERR_DDETIMEOUT:
        case SE_ERR_DDEFAIL:
        case SE_ERR_DDEBUSY:
            return ERROR_DDE_FAIL;
        case SE_ERR_DLLNOTFOUND:
            return ERROR_DLL_NOT_FOUND;
        default:
            // ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_FORMAT and
            // SE_ERR_ACCESSDENIED (ERROR_ACCESS_DENIED) are Windows errors already.
            return static_cast<DWORD>(result);
    }
}

// COM for the calling thread while the object lives, as the shell's handlers may need it; a
// thread that has COM already keeps it as it is.
class ComScope {
  public:
    ComScope() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

  private:
    HRESULT hr_;
};

// The folder part of a path ("." for a bare name).
std::string folder_of(const std::string& path) {
    const auto sep = path.find_last_of("\\/");
    if (sep == std::string::npos) return ".";
    if (sep == 0) return path.substr(0, 1);
    return path.substr(0, sep);
}

}  // namespace

std::string native_os_version() {
    return windows_release_text(running_windows().version);
}

std::string native_distribution() {
    const RunningWindows r = running_windows();
    const WinVersion& v = r.version;
    return windows_release_text(v) + " " + std::to_string(v.major) + "." + std::to_string(v.minor) +
           "." + std::to_string(v.build) + " SP" + std::to_string(r.service_pack);
}

std::string native_host_os_text() {
    return std::string("Windows ") + get_windows_version();
}

std::string native_node_name() {
    DWORD size = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
    if (size == 0) return "";
    std::wstring name(size, L'\0');
    if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size)) return "";
    name.resize(size);
    return win::narrow(name);
}

std::string native_platform_name() {
    return WINDOWS;
}

std::string native_platform_label() {
    return WINDOWS;
}

std::optional<std::string> native_canonical_path(std::string_view utf8) {
    const int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                       static_cast<int>(utf8.size()), nullptr, 0);
    if (wn <= 0) return std::nullopt;
    std::wstring w(static_cast<size_t>(wn), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        w.data(), wn);
    // The composed form may be longer than the text it comes from: ask for the size first.
    int n = NormalizeString(NormalizationC, w.data(), static_cast<int>(w.size()), nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring nfc(static_cast<size_t>(n), L'\0');
    n = NormalizeString(NormalizationC, w.data(), static_cast<int>(w.size()), nfc.data(), n);
    if (n <= 0) return std::nullopt;
    nfc.resize(static_cast<size_t>(n));
    const int m = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, nfc.data(),
                                static_cast<int>(nfc.size()), nullptr, 0, nullptr, nullptr, 0);
    if (m <= 0) return std::nullopt;
    std::wstring lower(static_cast<size_t>(m), L'\0');
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, nfc.data(),
                      static_cast<int>(nfc.size()), lower.data(), m, nullptr, nullptr, 0) <= 0)
        return std::nullopt;
    return win::narrow(lower);
}

DirectLockCheck native_direct_lock_check(const std::string& path) {
    // The folder of the edited copy holds the copy, its README and whatever the application put
    // beside it. An entry that cannot be opened for reading and writing while others may read
    // and write it too is held by some application (a sub-folder and a read-only file cannot be
    // opened either, and count as well).
    DirectLockCheck r;
    r.checked = true;
    const std::wstring folder = win::long_path(folder_of(path));
    WIN32_FIND_DATAW entry{};
    const win::FindHandle find(FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry,
                                                FindExSearchNameMatch, nullptr, 0));
    if (!find.valid()) {
        r.error = win::error_text(GetLastError());
        return r;
    }
    do {
        const std::wstring_view name(entry.cFileName);
        if (name == L"." || name == L"..") continue;
        const std::wstring full = folder + L"\\" + std::wstring(name);
        const win::UniqueHandle h(CreateFileW(full.c_str(), GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!h.valid()) {
            r.held = true;
            return r;
        }
    } while (FindNextFileW(find.get(), &entry));
    return r;
}

void native_open_file(const std::string& path, const std::optional<std::string>& /*command*/,
                      const OpenFailureHandler& /*on_late_failure*/) {
    // The shell answers once it has handed the file to its application.
    const std::wstring wide = win::widen(path);
    const ComScope com;
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        throw std::system_error(static_cast<int>(shell_execute_error(result)),
                                std::system_category(), "cannot open " + path);
    }
}

}  // namespace detail

void release_free_memory() {
    // The C runtime's heap gives its unused blocks back to the system.
    ::_heapmin();
}

}  // namespace quillet
