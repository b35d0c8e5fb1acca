// Windows back ends of the temporary-file guard and the desktop rescue.
#ifdef _WIN32

// windows.h must come before the other system headers.
#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "const/client_const.hpp"
#include "dataguard/dataguard.hpp"
#include "log/log.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace fs = std::filesystem;

namespace quillet::dataguard::detail {

namespace {

// The attribute bits of an application's scratch file: system, hidden or temporary.
constexpr DWORD WIN_TMP_ATTR_MASK =
    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY;

std::wstring widen(const std::string& s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

}  // namespace

std::optional<std::string> platform_temporary_reason(const std::string& path,
                                                     const std::string& /*base_name*/) {
    const DWORD attributes = GetFileAttributesW(widen(force_unc(path)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        // Attributes that cannot be read make the file real work: it is rescued, not deleted.
        log::warn("Cannot get attributes for path {path}: {ex}", CTX_UTIL, log::arg("path", path),
                  log::arg("ex", std::system_category().message(static_cast<int>(GetLastError()))));
        return std::nullopt;
    }
    if (attributes & WIN_TMP_ATTR_MASK) return "File attributes: " + std::to_string(attributes);
    return std::nullopt;
}

std::string desktop_folder() {
    return (fs::path(home_dir()) / "Desktop").string();
}

std::vector<FolderEntry> list_folder(const std::string& path, bool /*follow_link*/) {
    std::vector<FolderEntry> entries;
    std::error_code ec;
    const fs::path folder(std::u8string(path.begin(), path.end()));
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code status_ec;
        const bool is_folder = fs::is_directory(it->symlink_status(status_ec));
        const std::u8string name = it->path().filename().u8string();
        entries.push_back({std::string(name.begin(), name.end()), is_folder});
    }
    return entries;
}

PlaceResult move_noreplace(const std::string& source, const std::string& target,
                           bool /*force_copy*/) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists. Across volumes it
    // copies and deletes, and MOVEFILE_WRITE_THROUGH makes it flush the copy before the source
    // is deleted.
    if (MoveFileExW(widen(source).c_str(), widen(target).c_str(),
                    MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        return PlaceResult::moved;
    }
    const DWORD err = GetLastError();
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return PlaceResult::target_exists;
    throw std::system_error(static_cast<int>(err), std::system_category(),
                            "MoveFileEx " + source + " to " + target);
}

}  // namespace quillet::dataguard::detail

#endif  // _WIN32
