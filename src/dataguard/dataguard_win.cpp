// Windows back ends of the temporary-file guard and the desktop rescue. Every file call is a
// wide-character one on the long-path form of its path, so names outside the ANSI code page and
// paths past 260 characters work.
#include <string>
#include <system_error>
#include <vector>

#include "dataguard/dataguard.hpp"
#include "util/platform.hpp"
#include "util/platform_win.hpp"

namespace quillet::dataguard::detail {

namespace {

// The attribute bits of an application's scratch file: system, hidden or temporary.
constexpr DWORD WIN_TMP_ATTR_MASK =
    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY;
static_assert(WIN_TMP_ATTR_MASK == 0x106);

[[noreturn]] void throw_error(DWORD code, const std::string& what) {
    throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// The length of the part of a long-path name that no folder creation can make: "\\?\C:\" or
// "\\?\UNC\server\share\"; 0 for any other form.
std::size_t root_length(const std::wstring& p) {
    static const std::wstring unc = L"\\\\?\\UNC\\";
    static const std::wstring extended = L"\\\\?\\";
    if (p.starts_with(unc)) {
        // Server and share.
        std::size_t at = p.find(L'\\', unc.size());
        if (at == std::wstring::npos) return p.size();
        at = p.find(L'\\', at + 1);
        return at == std::wstring::npos ? p.size() : at + 1;
    }
    if (p.starts_with(extended) && p.size() >= extended.size() + 3 &&
        p[extended.size() + 1] == L':')
        return extended.size() + 3;
    return 0;
}

}  // namespace

PlatformVerdict platform_temporary_reason(const std::string& path, const std::string&) {
    const DWORD attributes = GetFileAttributesW(win::long_path(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return {std::nullopt, win::error_text(GetLastError())};
    if (attributes & WIN_TMP_ATTR_MASK)
        return {"File attributes: " + std::to_string(attributes), {}};
    return {};
}

std::string_view path_separators() {
    return "\\/";
}

std::string rescue_folder_name(std::string_view user_domain) {
    return safe_folder_name(user_domain, "/\\<>:\"|?*", true);
}

std::optional<std::string> configured_desktop_folder() {
    // The home folder's "Desktop", not the shell's idea of it.
    return std::nullopt;
}

std::vector<FolderEntry> list_folder(const std::string& path, bool /*follow_link*/) {
    std::vector<FolderEntry> entries;
    WIN32_FIND_DATAW data{};
    const win::FindHandle find(FindFirstFileExW((win::long_path(path) + L"\\*").c_str(),
                                                FindExInfoBasic, &data, FindExSearchNameMatch,
                                                nullptr, FIND_FIRST_EX_LARGE_FETCH));
    if (!find.valid()) return entries;
    do {
        const std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") continue;
        // A link to a folder (a reparse point) is not walked into.
        const bool is_folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                               !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        entries.push_back({win::narrow(name), is_folder});
    } while (FindNextFileW(find.get(), &data));
    return entries;
}

bool entry_exists(const std::string& path) {
    // An entry that cannot be examined counts as absent: the move that follows never replaces
    // it, and reports what keeps it from being made.
    return GetFileAttributesW(win::long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

void make_folders(const std::string& dir) {
    std::wstring target = win::long_path(dir);
    while (target.size() > 1 && is_separator(target.back())) target.pop_back();
    const std::size_t root = root_length(target);
    // Walk up to the first folder that exists, then create the missing ones downwards.
    std::vector<std::wstring> missing;
    for (std::wstring p = target; p.size() > root;) {
        const DWORD attributes = GetFileAttributesW(p.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) break;
            throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                                    "not a folder: " + win::narrow(p));
        }
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
            throw_error(err, win::narrow(p));
        missing.push_back(p);
        const std::size_t sep = p.find_last_of(L"\\/");
        if (sep == std::wstring::npos || sep < root) break;
        p.resize(sep);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!CreateDirectoryW(it->c_str(), nullptr)) {
            const DWORD err = GetLastError();
            if (err != ERROR_ALREADY_EXISTS) throw_error(err, win::narrow(*it));
        }
    }
}

PlaceResult move_noreplace(const std::string& source, const std::string& target,
                           bool /*force_copy*/) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists. Across volumes it
    // copies and deletes, and MOVEFILE_WRITE_THROUGH makes it flush the copy before the source
    // is deleted.
    if (MoveFileExW(win::long_path(source).c_str(), win::long_path(target).c_str(),
                    MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        return PlaceResult::moved;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return PlaceResult::target_exists;
    throw_error(err, "MoveFileEx " + source + " to " + target);
}

}  // namespace quillet::dataguard::detail
