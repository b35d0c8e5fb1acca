// Where the service keeps its files.
#pragma once
#include <string>

namespace quillet {

enum class OsKind { Windows, Mac, Other };

// The system this build runs on.
OsKind current_os();

// Folder layout for one system, from the user's home (and, on Windows, the profile folder).
struct FolderLayout {
    std::string config_dir;
    std::string temp_dir;
    std::string rescue_dir;
};
// `local_appdata_exists` tells, on Windows, whether profile/AppData/Local is a folder.
FolderLayout folder_layout(OsKind os, const std::string& home, const std::string& profile,
                           bool local_appdata_exists);

// The user's home folder (HOME, else the password database).
std::string home_dir();

// Each creates the whole folder chain when `create_if_not_exists` and it is missing; a folder that
// cannot be created raises std::filesystem::filesystem_error.
std::string get_config_dir(bool create_if_not_exists = true);
std::string get_log_folder(bool create_if_not_exists = true);
std::string get_temp_folder(bool create_if_not_exists = true);
std::string get_db_path();
std::string get_config_file_path();
std::string get_rescue_folder();

// True once when the installation marker exists as a file; the marker is then removed.
bool is_done_installation();

// `size` characters drawn at random from `chars` (default "A"-"Z" and "0"-"9").
std::string get_random_string(int size = 6, const std::string& chars = "");
// A new random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string generate_uuid();

}  // namespace quillet
