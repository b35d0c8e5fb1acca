// Where the service keeps its files.
#pragma once
#include <string>
#include <system_error>

namespace quillet {

enum class OsKind { Windows, Mac, Other };

// The system this build runs on (defined by each system's back end).
OsKind current_os();

// Folder layout for one system, from the user's home (and, on Windows, the profile folder).
struct FolderLayout {
    std::string config_dir;
    std::string temp_dir;
};
// `local_appdata_exists` tells, on Windows, whether profile/AppData/Local is a folder.
FolderLayout folder_layout(OsKind os, const std::string& home, const std::string& profile,
                           bool local_appdata_exists);

// The layout of this system for the current user (home_dir, and USERPROFILE or else the home on
// Windows).
FolderLayout current_folder_layout();

// The user's home folder. POSIX systems: HOME, else the password database. Windows: USERPROFILE,
// else HOME, else the profile folder the shell reports. "." when none is known.
std::string home_dir();

// Mode of the folders that hold the user's documents, tokens, cookies and logs: owner only.
inline constexpr unsigned PRIVATE_FOLDER_MODE = 0700;

// Each creates the whole folder chain when `create_if_not_exists` and it is missing, the folder
// itself owner-only; a folder that cannot be created raises std::filesystem::filesystem_error.
std::string get_config_dir(bool create_if_not_exists = true);
std::string get_log_folder(bool create_if_not_exists = true);
std::string get_temp_folder(bool create_if_not_exists = true);
std::string get_db_path();
std::string get_config_file_path();

// Removes every permission of group and others from the folder `dir` when it exists; the error
// when it exists but cannot be changed. Nothing on Windows, where the folders lie in the user's
// private profile.
std::error_code restrict_folder(const std::string& dir);
// Makes the configuration, log and temporary folders that already exist owner-only (folders of an
// older version, or made under a wide umask); creates nothing. A folder that cannot be changed is
// logged as a warning. Called at every start.
void restrict_private_folders();

// True once when the installation marker exists as a file; the marker is then removed.
bool is_done_installation();

// Both draw from the operating system's random source.
// `size` characters drawn at random from `chars` (default "A"-"Z" and "0"-"9").
std::string get_random_string(int size = 6, const std::string& chars = "");
// A new random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string generate_uuid();

}  // namespace quillet
