// Open-file detection for editors that read a document, close it and keep their own file beside
// it while they edit: vim's swap file (".NAME.swp", ".NAME.swo", ...) and emacs's lock (".#NAME").
// Such a file counts only while the editor it names runs on this machine, so that one left
// behind by an editor that crashed, or whose process id now belongs to another program, never
// keeps the document open.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// Block 0 of a vim swap file: who edits which file. The header is made of single bytes so that
// it reads the same on every machine; only its trailing magic numbers are written in the
// writer's own byte order and sizes, and they tell that order.
struct VimSwapHeader {
    std::string version;      // e.g. "VIM 9.0"
    std::string user;         // user name (or uid) of the editing user
    std::string host;         // host name of the editing machine, at most 39 bytes
    std::string file_name;    // the edited file as the editor named it
    int64_t pid = 0;          // process id of the editor; 0 when it recorded none
    bool big_endian = false;  // byte order of the machine that wrote the file
};

// Longest host name a swap file records (its field holds 40 bytes with the terminating NUL).
inline constexpr std::size_t VIM_SWAP_HOST_MAX = 39;

// Bytes of a swap file worth reading: block 0 up to and including its magic numbers.
inline constexpr std::size_t VIM_SWAP_HEADER_READ = 1024;

// The header at the start of a swap file, or none when `data` is not one: wrong id, magic numbers
// of no known layout (little- or big-endian, 4- or 8-byte long), or too short.
std::optional<VimSwapHeader> parse_vim_swap_header(std::string_view data);

// The owner recorded in an emacs lock: "USER@HOST.PID" or "USER@HOST.PID:BOOTTIME".
struct EmacsLockOwner {
    std::string user;
    std::string host;
    int64_t pid = 0;
    // Seconds since the epoch, when recorded. Not used to tell a live owner: it would have to be
    // compared with a start of the system derived from the wall clock, which steps.
    std::optional<int64_t> boot_time;
};

// Longest lock text worth reading; a longer one is not a lock.
inline constexpr std::size_t EMACS_LOCK_TEXT_MAX = 1024;

// The owner in the text of an emacs lock (the target of the link, or the content of the regular
// file written where links cannot be made); none when the text is not of that form.
std::optional<EmacsLockOwner> parse_emacs_lock(std::string_view text);

// True when `entry` is one of the names vim gives the swap file of a file called `name` in the
// same folder: "." + name + ".swp" (no dot added when the name starts with one, the name cut to
// 250 bytes), then ".swo", ".swn" ... ".swa", ".svz" ... ".saa" when the earlier ones exist.
bool is_vim_swap_name(std::string_view entry, std::string_view name);

// ".#" + name: the emacs lock of a file called `name` in the same folder.
std::string emacs_lock_name(std::string_view name);

// True when a process with this id exists, including one this user may not signal. Ids outside
// the range of process ids (0, negative, too large) are never alive. Always false on Windows,
// whose editors keep no such files. Defined in the back ends (editor_locks_posix.cpp,
// editor_locks_win.cpp).
bool process_alive(int64_t pid);

// True when a vim swap file or an emacs lock of `path` lies beside it and names a live editor of
// this machine: the host recorded in it is this machine's node name, and the process it names
// (never this service itself) is the editor, as the process shows it rather than any comparison
// with the wall clock. A vim keeps its swap file open while it edits: the process holds a
// descriptor on the swap file (same device and inode). An emacs does not keep its lock open: the
// process runs emacs (its command name or program file). A running process that cannot be
// examined counts when it is another user's, or when the system does not tell its owner (keeping
// the copy is the safe side); one of this user's own that cannot be examined (an agent, a
// program that changed its privileges) is no editor and does not count. Reads the folder of
// `path` once and opens only the candidates; never fails (anything unreadable does not count).
// Always false off Linux (editor_locks_linux.cpp; the macOS and Windows back ends answer false).
bool editor_holds(const std::string& path);

}  // namespace quillet
