// Which files beside an edited copy are an application's scratch files, and the rescue of real
// work into a folder on the user's Desktop.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::dataguard {

// The filtered-file rules: an application's scratch file by its base name when any alternative is
// found in it. Matched ignoring case, with \w and \s of every script (`^` and `$` anchor at the
// base name's ends).
inline constexpr const char* RE_FILTERED_FILES_PATTERN =
    R"(^\.[_~])"
    R"(|word work file)"
    R"(|\.(\$\$\$|_attribs_|_rights_|_bvl_|part|tmp|dwl[12]?|ac\$|sv\$|sas\.b[0-9]{2}|rdg\.(new|old))$)"
    R"(|\.\w+\.partial$)"
    R"(|\.(op|cr|)download$)"
    R"(|(-spotlight|~)$)"
    R"(|^\..*\.icloud$)"
    R"(|^~.*\.idlk$)"
    R"(|^~\$.*\.(docx?|pptx?|xls(?:m|x))(\s\(deleted\))?$)"
    R"(|^aa[a-z]{1}[0-9]{5}$)"
    R"(|^atmp[0-9]{4}$)"
    R"(|~\.)"
    R"(|^\.(ds_store|metadata_never_index)$)"
    R"(|^(thumbs.db|powerpoint temp|desktop.ini|[0-9A-F]{8}|icon\r)$)"
    R"(|^\.fuse_hidden)"
    R"(|^__ql_upload_copy$)";

// True when `base_name` matches the filtered-file rules. Bytes that are not valid UTF-8 never
// match any item of a rule; the valid text around them is matched as usual. Never throws.
bool is_filtered_name(std::string_view base_name);

// True when `local_path` is an application's temporary file: its base name matches the
// filtered-file rules, or the platform marks it (Windows: system, hidden or temporary attribute;
// Linux: a name beginning with "."; every other system: a symbolic link; Linux too). With
// `verbose`, logs "Temporary file detected {path}, reason: {reason}". On Windows a file whose
// attributes cannot be read is real work, with the warning "Cannot get attributes for path ...".
bool is_temporary_file(const std::string& local_path, bool verbose = true);

// Every file below `local_dir` (top-down through its sub-folders) that is neither temporary nor
// the edit-time note; a folder that is missing or cannot be read gives nothing. Never throws.
// Symbolic links to folders are not followed. Within a folder, its files come first (by name),
// then those of each sub-folder in turn.
std::vector<std::string> find_non_temp_files(const std::string& local_dir, bool verbose = true);

// The rescue folder: the user's Desktop (Linux: XDG_DESKTOP_DIR of ~/.config/user-dirs.dirs with
// "$HOME" expanded; else, and on every other system, the home folder's "Desktop"), then
// "Broval Quillet Failed Uploads".
std::string get_move_failed_uploads_location();

// Moves `local_file_path` into the rescue folder under `user_domain` ("user@domain") and the
// server path `fs_path`; an existing target is never replaced (name_1.ext, name_2.ext, ...).
// The full path the file was moved to; none (logged) when not moved, the source then left where
// it was.
//
// `user_domain` is made the name of one folder, whatever it holds: path separators, ":", NUL and
// other control characters, the characters Windows refuses in names (<>:"|?*), and trailing dots
// and spaces each become "_" ("acme/jdoe@acme" -> "acme_jdoe@acme", ".." -> "__", "" -> "_");
// other names are used as they are. The target must lie inside that folder: a server path that
// leads out of it is refused. Folders are created owner-only; the file keeps its mode. A target
// that appears after the free-name check is never replaced: the next free name is taken. Across
// file systems the file is copied beside the target, flushed, put in place without replacing,
// and only then is the source removed; a failed copy leaves no partial file. On Windows the
// folders and the move use long-path names, so targets past 260 characters work.
std::optional<std::string> move_to_desktop(const std::string& user_domain,
                                           const std::string& local_file_path,
                                           const std::string& fs_path);

// Test seams of move_to_desktop; none are set outside tests.
struct MoveHooks {
    // Called with the chosen target just before each attempt to put the file in place.
    std::function<void(const std::string& target)> before_place;
    // Takes the copy path as if source and target were on different file systems.
    bool force_copy = false;
};
// Replaces the hooks (an empty MoveHooks restores the normal behaviour).
void set_move_hooks_for_tests(MoveHooks hooks);

namespace detail {

// The back end of each system (dataguard_linux.cpp, dataguard_mac.cpp, dataguard_win.cpp, with
// dataguard_posix.cpp for what Linux and macOS share). Paths are UTF-8 text.

// What the system says of a file beyond its name.
struct PlatformVerdict {
    std::optional<std::string> reason;  // why the file counts as temporary, when it does
    std::string error;  // not empty: the file's attributes could not be read (not temporary)
};
// Whether the system marks `path` (whose base name is `base_name`) as an application's scratch
// file: Windows by its system, hidden or temporary attribute, Linux by a leading "." or a
// symbolic link, macOS by a symbolic link.
PlatformVerdict platform_temporary_reason(const std::string& path, const std::string& base_name);

// The characters that separate path components ("/", and "\" on Windows).
std::string_view path_separators();

// The user's Desktop folder where the desktop names its own (Linux: XDG_DESKTOP_DIR); none where
// it is the home folder's "Desktop".
std::optional<std::string> configured_desktop_folder();

struct FolderEntry {
    std::string name;
    bool is_folder;  // a folder itself, not a link to one
};
// The entries of the folder `path` (without "." and ".."), in no particular order; empty when it
// cannot be read. With `follow_link` false a symbolic link at `path` itself is not opened either.
std::vector<FolderEntry> list_folder(const std::string& path, bool follow_link);

// True when something (a file, folder or link, even a dangling one) exists at `path`.
bool entry_exists(const std::string& path);

// Creates the folder `dir` and every missing parent; each folder it creates is owner-only where
// the system has such modes. Throws std::system_error when a folder cannot be created or a part of
// the chain is not a folder.
void make_folders(const std::string& dir);

enum class PlaceResult { moved, target_exists };
// Moves `source` to `target` without ever replacing an existing `target` (target_exists: nothing
// changed). Throws std::system_error when the move fails; the source is then where it was.
PlaceResult move_noreplace(const std::string& source, const std::string& target, bool force_copy);

// The folder of one user inside the rescue folder, from "user@domain": one safe name on this
// system. "/" (on Windows also "\\" and the characters it refuses in names, <>:"|?*), NUL and the
// other control characters each become "_"; so do the dots of "." and ".." (on Windows any
// trailing dots and spaces, which it drops from names); an empty text becomes "_". A name of none
// of these keeps its text, so that folders of earlier rescues stay in use. Defined in the back ends
// with safe_folder_name below.
std::string rescue_folder_name(std::string_view user_domain);

// `text` with each character of `refused` and each control character replaced by "_", then its
// trailing dots and spaces too when `trailing_dots_dropped` or when it is "." or ".."; "_" when
// empty.
inline std::string safe_folder_name(std::string_view text, std::string_view refused,
                                    bool trailing_dots_dropped) {
    std::string name(text);
    for (char& c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || refused.find(c) != std::string_view::npos) c = '_';
    }
    if (trailing_dots_dropped || name == "." || name == "..")
        for (auto it = name.rbegin(); it != name.rend() && (*it == '.' || *it == ' '); ++it)
            *it = '_';
    if (name.empty()) name = "_";
    return name;
}

}  // namespace detail

}  // namespace quillet::dataguard
