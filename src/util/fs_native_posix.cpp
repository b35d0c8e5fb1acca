// File primitives on POSIX systems (Linux and macOS). The rename without replace, which each
// system spells differently, is in fs_native_linux.cpp and fs_native_mac.cpp.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "util/fs_native.hpp"
#include "util/fs_native_posix.hpp"

namespace quillet::native_fs {

namespace {

// Implements the file layer over plain descriptors and path calls, turning failed system calls
// into generic-category error codes or a thrown std::system_error. The path functions and
// File::open hand back the code; File's read, write_all, rewind, info and sync throw, while
// try_write_all answers false. Status records pass through info_of, so path lookups and open files
// give comparable values. A File owns its descriptor, and close gives it up before the system
// call. errno must be read right after the failing call, since a later call may overwrite it.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

[[noreturn]] void throw_last(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

int fd_of(std::intptr_t handle) {
    return static_cast<int>(handle);
}

Time time_of(const timespec& t) {
    return {static_cast<std::int64_t>(t.tv_sec), static_cast<std::int32_t>(t.tv_nsec)};
}
// The time fields are st_atim and so on on Linux, st_atimespec and so on on macOS.
template <typename S>
Time atime_of(const S& st) {
    // The test depends on the template parameter, so the branch naming the absent field is dropped
    // instead of failing to compile; in a plain function both would have to exist.
    if constexpr (requires { st.st_atim; }) return time_of(st.st_atim);
    else return time_of(st.st_atimespec);
}
template <typename S>
Time mtime_of(const S& st) {
    if constexpr (requires { st.st_mtim; }) return time_of(st.st_mtim);
    else return time_of(st.st_mtimespec);
}
template <typename S>
Time ctime_of(const S& st) {
    if constexpr (requires { st.st_ctim; }) return time_of(st.st_ctim);
    else return time_of(st.st_ctimespec);
}

// Shared by status and File::info. The mode keeps its file-type bits beside the permissions: a
// regular file with 0644 gives 0100644.
Info info_of(const struct stat& st) {
    Info r;
    if (S_ISREG(st.st_mode))
        r.kind = Kind::regular;
    else if (S_ISDIR(st.st_mode))
        r.kind = Kind::directory;
    else if (S_ISLNK(st.st_mode))
        r.kind = Kind::symlink;
    else
        r.kind = Kind::other;
    r.mode = static_cast<std::uint32_t>(st.st_mode);
    r.dev = static_cast<std::uint64_t>(st.st_dev);
    r.ino = static_cast<std::uint64_t>(st.st_ino);
    r.nlink = static_cast<std::uint64_t>(st.st_nlink);
    r.uid = static_cast<std::uint32_t>(st.st_uid);
    r.gid = static_cast<std::uint32_t>(st.st_gid);
    r.size = static_cast<std::int64_t>(st.st_size);
    r.atime = atime_of(st);
    r.mtime = mtime_of(st);
    r.ctime = ctime_of(st);
    return r;
}

}  // namespace

std::optional<Info> status(const std::string& path, bool follow, std::error_code& ec) {
    struct stat st {};
    // lstat describes a link itself, stat what it points to, so with follow a dangling link ends
    // as ENOENT.
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    return info_of(st);
}

std::error_code set_times(const std::string& path, std::int64_t atime, std::int64_t mtime) {
    // utimensat takes the access time first, then the modification time; both nanosecond parts are
    // 0, so the file ends up with whole seconds.
    const struct timespec times[2] = {{static_cast<time_t>(atime), 0},
                                      {static_cast<time_t>(mtime), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return last_error();
    return {};
}

// ---- File ----

File File::open(const std::string& path, const OpenOptions& options, std::error_code& ec) {
    int flags = O_CLOEXEC;
    if (options.read && options.write)
        flags |= O_RDWR;
    else if (options.write)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    switch (options.create) {
        case Create::open_existing:
            break;
        case Create::create_or_truncate:
            flags |= O_CREAT | O_TRUNC;
            break;
        case Create::create_new:
            // O_EXCL makes the check and the creation one step, and with it an existing link, even
            // a dangling one, gives EEXIST.
            flags |= O_CREAT | O_EXCL;
            break;
        case Create::open_or_create:
            flags |= O_CREAT;
            break;
    }
    if (options.no_follow) flags |= O_NOFOLLOW;
    if (options.non_block) flags |= O_NONBLOCK;
    const int fd = ::open(path.c_str(), flags, static_cast<mode_t>(options.create_mode));
    if (fd < 0) {
        ec = last_error();
        return File();
    }
    ec.clear();
    return File(fd);
}

std::size_t File::read(void* data, std::size_t size) {
    return fd_read(fd_of(handle_), data, size);
}

void File::write_all(const void* data, std::size_t size) {
    fd_write_all(fd_of(handle_), data, size);
}

// Same loop as fd_write_all, but failure is a plain false; bytes written before it stay in the
// file.
bool File::try_write_all(const void* data, std::size_t size) noexcept {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_of(handle_), p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void File::rewind() {
    if (::lseek(fd_of(handle_), 0, SEEK_SET) < 0) throw_last("lseek");
}

Info File::info() const {
    struct stat st {};
    if (::fstat(fd_of(handle_), &st) != 0) throw_last("fstat");
    return info_of(st);
}

void File::sync() {
    if (::fsync(fd_of(handle_)) != 0) throw_last("fsync");
}

std::error_code File::set_mode(unsigned mode) {
    if (::fchmod(fd_of(handle_), static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
}

std::error_code File::close() noexcept {
    // The handle is cleared first, so the destructor or a second close cannot close the same
    // number again, which the system may by then have given to another file.
    const std::intptr_t h = std::exchange(handle_, kInvalid);
    if (h == kInvalid) return {};
    if (::close(fd_of(h)) != 0) return last_error();
    return {};
}

File open_anonymous_temp(std::error_code& ec) {
    std::error_code tmp_ec;
    std::string dir = std::filesystem::temp_directory_path(tmp_ec).string();
    if (tmp_ec) dir = "/tmp";
#ifdef O_TMPFILE
    // Linux: a file that never has a name. File systems without it fall through to a named file
    // removed at once.
    if (const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) {
        ec.clear();
        return File(fd);
    }
#endif
    std::string tmpl = dir + "/quillet-body-XXXXXX";
    // mkostemp replaces the X's in tmpl, so it needs the writable buffer, and the unlink below
    // uses the finished name. The open descriptor keeps the data alive after that.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        ec = last_error();
        return File();
    }
    ::unlink(tmpl.c_str());
    ec.clear();
    return File(fd);
}

std::error_code make_dir(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return last_error();
    return {};
}

std::error_code remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

std::error_code rename_replace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

std::error_code sync_dir(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code ec;
    // File systems that cannot flush a folder are left as they are.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) ec = last_error();
    ::close(fd);
    return ec;
}

// Checks and changes through one descriptor, so both concern the same folder even if the path is
// renamed meanwhile. With mode 0755, 0755 & 077 is 055, so the folder gets 0700; with 0700 nothing
// is changed.
std::error_code restrict_dir(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? std::error_code() : last_error();
    struct stat st {};
    std::error_code ec;
    if (::fstat(fd, &st) != 0)
        ec = last_error();
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0)
        ec = last_error();
    ::close(fd);
    return ec;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> account_home() {
    // getpwuid returns storage that a later call may overwrite, hence the copy. The HOME variable
    // plays no part.
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::string(pw->pw_dir);
    return std::nullopt;
}

std::size_t fd_read(int fd, void* data, std::size_t size) {
    while (true) {
        const ssize_t n = ::read(fd, data, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw_last("read");
    }
}

void fd_write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_last("write");
        }
        // A write may take only part: of 10 bytes with 4 taken, p moves by 4 and 6 remain.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

int fd_close(int fd) noexcept {
    return ::close(fd);
}

std::error_code rename_noreplace_fallback(int err, const std::string& from, const std::string& to) {
    // Only the codes that mean "not supported here" lead to the hard link; EEXIST, for one, goes
    // straight back to the caller.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP)
        return {err, std::generic_category()};
    // link fails with EEXIST when the new name is taken, so nothing is replaced. Until the unlink
    // both names lead to the file.
    if (::link(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
    if (::unlink(from.c_str()) != 0) {
        // Saved because removing the new name can overwrite errno. That removal undoes the link,
        // leaving the file under its old name.
        const int unlink_err = errno;
        ::unlink(to.c_str());
        return {unlink_err, std::generic_category()};
    }
    return {};
}

}  // namespace quillet::native_fs
