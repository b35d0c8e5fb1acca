// The operating system's file primitives behind one small interface, so that the rest of the
// service is written once for every system. Paths are UTF-8 text everywhere.
//
// POSIX systems: descriptors opened with O_CLOEXEC, O_NOFOLLOW where asked, owner-only modes,
// nanosecond times, fsync of files and folders, rename without replace.
// Windows: wide-character calls throughout (UTF-8 <-> UTF-16), so names outside the ANSI code page
// arrive whole; a path longer than MAX_PATH gets the "\\?\" prefix. "No follow" opens the reparse
// point itself and refuses it when it is a link or junction; rename without replace is
// MoveFileExW without MOVEFILE_REPLACE_EXISTING; sync is FlushFileBuffers. Modes are not applied:
// the service's folders live under the user's profile, whose access list is already private to
// the user, so new files and folders inherit owner-only access there.
//
// Errors come back as std::error_code. The usual conditions (missing, exists, no access, a link
// refused, another volume) are reported in the generic category on every system, so callers
// compare them with std::errc.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quillet::native_fs {

// UTF-8 text to a path and back. A narrow path would otherwise be read in the ANSI code page on
// Windows; on POSIX systems both are plain copies.
inline std::filesystem::path to_path(std::string_view utf8) {
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}
inline std::string from_path(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

enum class Kind { regular, directory, symlink, other };

struct Time {
    std::int64_t sec = 0;
    std::int32_t nsec = 0;
    bool operator==(const Time&) const = default;
};

// Status of one file. On Windows: dev is the volume serial number, ino the file index, ctime the
// time of the last change of content or attributes (not the creation time), and mode is made up
// from the kind and the read-only attribute (0100666 / 0100444, 040777 for a folder).
struct Info {
    Kind kind = Kind::other;
    std::uint32_t mode = 0;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t nlink = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t size = 0;
    Time atime;
    Time mtime;
    Time ctime;

    bool is_regular() const { return kind == Kind::regular; }
    bool is_directory() const { return kind == Kind::directory; }
    bool is_symlink() const { return kind == Kind::symlink; }
    // Modification time in nanoseconds since the epoch.
    std::int64_t mtime_ns() const { return mtime.sec * 1'000'000'000 + mtime.nsec; }
};

// True when two records show the same file with the same bytes: same file, size, modification
// time and change time to the finest unit the system keeps (every write moves the change time,
// and no program can set it back).
inline bool same_content_state(const Info& a, const Info& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime &&
           a.ctime == b.ctime;
}

// True for "no such file" and "a part of the path is not a folder".
inline bool is_not_found(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Status of `path`; with `follow` false a link is examined itself. Empty, with `ec` set, when the
// path cannot be examined.
std::optional<Info> status(const std::string& path, bool follow, std::error_code& ec);

// Sets the access and modification times, whole seconds since the epoch (a link is followed).
std::error_code set_times(const std::string& path, std::int64_t atime, std::int64_t mtime);

enum class Create {
    open_existing,       // the file must exist
    create_or_truncate,  // made when missing, emptied when present
    create_new,          // made; an existing entry (a link too) is an error
    open_or_create,      // made when missing, kept as it is when present
};

struct OpenOptions {
    bool read = true;
    bool write = false;
    Create create = Create::open_existing;
    // A link in the last place of the path is refused (ELOOP) instead of followed.
    bool no_follow = false;
    // POSIX systems: opening a FIFO does not wait for a writer. Windows has no such files.
    bool non_block = false;
    // Permissions of a file that the open creates (POSIX systems; umask applies).
    unsigned create_mode = 0600;
};

// An open file, closed with the object.
class File {
  public:
    File() noexcept = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens `path`; a closed File with `ec` set on failure.
    static File open(const std::string& path, const OpenOptions& options, std::error_code& ec);

    bool is_open() const noexcept { return handle_ != kInvalid; }
    explicit operator bool() const noexcept { return is_open(); }

    // Up to `size` bytes; 0 at the end. Throws std::system_error.
    std::size_t read(void* data, std::size_t size);
    // All of `size` bytes. Throws std::system_error.
    void write_all(const void* data, std::size_t size);
    // All of `size` bytes; false when the system refuses them.
    bool try_write_all(const void* data, std::size_t size) noexcept;
    // Back to the first byte. Throws std::system_error.
    void rewind();
    // Status of the open file. Throws std::system_error.
    Info info() const;
    // Writes the file's data to the disk. Throws std::system_error.
    void sync();
    // POSIX systems: sets the permission bits. Windows: nothing (see the top of this header).
    std::error_code set_mode(unsigned mode);
    // Closes now and reports what the system says (the outcome of the last writes on some file
    // systems); nothing when it was not open.
    std::error_code close() noexcept;

  private:
    friend File open_anonymous_temp(std::error_code& ec);
    static constexpr std::intptr_t kInvalid = -1;
    explicit File(std::intptr_t handle) noexcept : handle_(handle) {}
    std::intptr_t handle_ = kInvalid;  // a descriptor, or a Windows HANDLE
};

// A read-write file in the system's temporary folder that has no name (or loses it at once) and is
// gone when closed.
File open_anonymous_temp(std::error_code& ec);

// Makes one folder, `mode` on POSIX systems (umask applies). An existing entry is reported as
// std::errc::file_exists.
std::error_code make_dir(const std::string& path, unsigned mode = 0700);
// Removes a file or a link (never a folder).
std::error_code remove_file(const std::string& path);
// Renames, replacing an existing target file.
std::error_code rename_replace(const std::string& from, const std::string& to);
// Renames only when `to` does not exist (std::errc::file_exists otherwise, also for a dangling
// link); std::errc::cross_device_link across volumes.
std::error_code rename_noreplace(const std::string& from, const std::string& to);
// Makes the folder's entries (a new name, a rename) durable. Nothing on Windows, whose file
// systems journal their folders.
std::error_code sync_dir(const std::string& path);
// Removes every permission of group and others from an existing folder (POSIX systems); nothing
// for a missing folder, and nothing on Windows.
std::error_code restrict_dir(const std::string& path);

// The value of an environment variable in UTF-8; empty when unset or empty.
std::optional<std::string> env(const char* name);
// The user's home folder as the account database records it (the password database on POSIX
// systems, the profile folder on Windows); empty when unknown.
std::optional<std::string> account_home();

// A descriptor's read, write and close, for code that holds plain descriptors.
// Reads up to `size` bytes (0 at the end), retrying when interrupted; throws std::system_error.
std::size_t fd_read(int fd, void* data, std::size_t size);
// Writes all bytes; throws std::system_error.
void fd_write_all(int fd, const void* data, std::size_t size);
// Closes; 0, or -1 with errno set.
int fd_close(int fd) noexcept;

}  // namespace quillet::native_fs
