// Which files beside an edited copy are an application's scratch files, and the rescue of real
// work into a folder on the user's Desktop.
#pragma once
#include <string>
#include <vector>

namespace quillet::dataguard {

// True when `local_path` is an application's temporary file: its base name matches the
// filtered-file rules, or the platform marks it (Windows: system, hidden or temporary attribute;
// Linux: a name beginning with "."; every other system: a symbolic link; Linux too). With
// `verbose`, logs "Temporary file detected {path}, reason: {reason}".
bool is_temporary_file(const std::string& local_path, bool verbose = true);

// Every file below `local_dir` (top-down through its sub-folders) that is neither temporary nor
// the edit-time note; a folder that is missing or cannot be read gives nothing. Never throws.
std::vector<std::string> find_non_temp_files(const std::string& local_dir, bool verbose = true);

// The rescue folder: the user's Desktop (Linux: XDG_DESKTOP_DIR of ~/.config/user-dirs.dirs with
// "$HOME" expanded, else ~/Desktop), then "Broval Quillet Failed Uploads".
std::string get_move_failed_uploads_location();

// Moves `local_file_path` into the rescue folder under `user_domain` ("user@domain") and the
// server path `fs_path`; an existing target is never replaced (name_1.ext, name_2.ext, ...).
// True when moved; false (logged) when not, the source then left where it was.
bool move_to_desktop(const std::string& user_domain, const std::string& local_file_path,
                     const std::string& fs_path);

}  // namespace quillet::dataguard
