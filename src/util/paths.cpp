/*
 * Works out where the program keeps its settings, logs, temporary files and database, and creates
 * those folders on request. `folder_layout` decides the paths from its arguments alone,
 * `current_folder_layout` feeds it the facts of the running system, and the getters build on that
 * result, passing folders through `ensure`. Nothing is cached, so each call reads the environment
 * afresh. Paths travel as UTF-8 strings and become `fs::path` only for joining and walking.
 */
#include "util/paths.hpp"

#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <vector>

#include "const/client_const.hpp"
#include "db/db_const.hpp"
#include "util/fs_native.hpp"

namespace fs = std::filesystem;

namespace quillet {

namespace {
constexpr const char* kConfigFolderName = "BrovalQuillet";  // APP_NAME without blanks

fs::path to_path(const std::string& text) {
    return native_fs::to_path(text);
}

// `base` joined with the parts, in UTF-8.
std::string join(const std::string& base, std::initializer_list<const char*> parts) {
    fs::path p = to_path(base);
    for (const char* part : parts) p /= part;
    return native_fs::from_path(p);
}

bool is_directory(const std::string& dir) {
    std::error_code ec;
    const auto st = native_fs::status(dir, true, ec);
    return st && st->is_directory();
}

// Creates the missing folders above `dir`, outermost first, with the default mode.
void create_parents(const fs::path& dir) {
    // Collected from the innermost folder outwards, then created in reverse, since a folder can be
    // made only once its parent exists. If only /a exists and `dir` is /a/b/c/d, this holds
    // /a/b/c, /a/b and the last loop makes /a/b first.
    std::vector<fs::path> missing;
    for (fs::path p = dir.parent_path(); !p.empty(); p = p.parent_path()) {
        std::error_code ec;
        if (native_fs::status(native_fs::from_path(p), true, ec)) break;
        missing.push_back(p);
        // A root is its own parent, so without this stop the walk would never end when even the
        // root has no status.
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::error_code ec = native_fs::make_dir(native_fs::from_path(*it), 0777);
        // Another process may have created the folder since the check above; that counts as
        // success only if the existing entry is a directory.
        if (ec && !(ec == std::errc::file_exists && is_directory(native_fs::from_path(*it))))
            throw fs::filesystem_error("cannot create directory", *it, ec);
    }
}

// Creates `dir` owner-only (its missing parents with the default mode) when asked and missing.
std::string ensure(const std::string& dir, bool create) {
    // An existing folder is returned as it is, with its permissions untouched. Without `create`
    // the path is returned whether or not it exists.
    if (!create || is_directory(dir)) return dir;
    const fs::path path = to_path(dir);
    create_parents(path);
    const std::error_code ec = native_fs::make_dir(dir, PRIVATE_FOLDER_MODE);
    if (!ec) return dir;
    if (ec == std::errc::file_exists && is_directory(dir)) return dir;  // made meanwhile
    throw fs::filesystem_error("cannot create directory", path, ec);
}

std::string env_or(const char* name, const std::string& fallback) {
    return native_fs::env(name).value_or(fallback);
}

}  // namespace

// `profile` and `local_appdata_exists` matter only for Windows, `home` only for the other systems.
// Since the system is an argument, any layout can be computed on any machine.
FolderLayout folder_layout(OsKind os, const std::string& home, const std::string& profile,
                           bool local_appdata_exists) {
    FolderLayout l;
    switch (os) {
        case OsKind::Windows:
            l.config_dir = local_appdata_exists
                               ? join(profile, {"AppData", "Local", kConfigFolderName})
                               : join(profile, {"Application Data", kConfigFolderName});
            l.temp_dir = join(l.config_dir, {"temp"});
            break;
        case OsKind::Mac:
            l.config_dir = join(home, {"Library", kConfigFolderName});
            // Outside the config folder, unlike the other two systems: home /Users/a gives
            // /Users/a/.quillet beside /Users/a/Library/BrovalQuillet.
            l.temp_dir = join(home, {".quillet"});
            break;
        case OsKind::Other:
            l.config_dir = join(home, {kConfigFolderName});
            l.temp_dir = join(l.config_dir, {"temp"});
            break;
    }
    return l;
}

FolderLayout current_folder_layout() {
    const std::string home = home_dir();
    const OsKind os = current_os();
    std::string profile = home;
    bool local = false;
    if (os == OsKind::Windows) {
        profile = env_or("USERPROFILE", home);
        local = is_directory(join(profile, {"AppData", "Local"}));
    }
    return folder_layout(os, home, profile, local);
}

std::string get_config_dir(bool create_if_not_exists) {
    return ensure(current_folder_layout().config_dir, create_if_not_exists);
}

std::string get_log_folder(bool create_if_not_exists) {
    // The flag covers the log folder; the config folder is requested with that function's default
    // argument.
    return ensure(join(get_config_dir(), {"logs"}), create_if_not_exists);
}

std::string get_temp_folder(bool create_if_not_exists) {
    return ensure(current_folder_layout().temp_dir, create_if_not_exists);
}

std::string get_db_path() {
    return join(get_config_dir(), {DBNAME});
}

std::string get_config_file_path() {
    return join(get_config_dir(), {CONFIG_FNAME});
}

std::error_code restrict_folder(const std::string& dir) {
    return native_fs::restrict_dir(dir);
}

// Asking uses up the answer: the marker is deleted once seen, so a later call returns false unless
// the removal failed or the marker was written again. Only a regular file counts; a folder of that
// name is left in place.
bool is_done_installation() {
    const std::string marker = join(get_config_dir(), {FNAME_DONE_INSTALL});
    std::error_code ec;
    const auto st = native_fs::status(marker, true, ec);
    if (!st || !st->is_regular()) return false;
    native_fs::remove_file(marker);  // a failure to remove is ignored
    return true;
}

}  // namespace quillet
