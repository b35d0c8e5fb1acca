// Back ends of the temporary-file guard and the desktop rescue that Linux and macOS share.
#include "dataguard/dataguard_posix.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "const/client_const.hpp"
#include "dataguard/dataguard.hpp"
#include "log/log.hpp"
#include "util/fs_native.hpp"
#include "util/paths.hpp"
#include "util/unique_fd.hpp"

namespace fs = std::filesystem;

namespace quillet::dataguard {

namespace {

// Closing the stream also closes the descriptor that fdopendir() took over, so nothing else may
// close it.
struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::system_category(), what);
}

// Flushes a folder's entries to the disk (file systems that cannot flush a folder are left as
// they are).
void sync_folder(const std::string& dir) {
    if (const std::error_code ec = native_fs::sync_dir(dir))
        throw std::system_error(ec, "fsync " + dir);
}

// A file made under a temporary name, removed with the object unless released.
class TempCopy {
  public:
    // mkostemp() overwrites the six X characters inside path_ itself, so path_ afterwards holds
    // the real name. The file starts with mode 0600. If creation fails the constructor throws, the
    // destructor does not run, and there is nothing to remove.
    explicit TempCopy(const std::string& dir)
        : path_(dir + "/.rescue-XXXXXX"), fd_(::mkostemp(path_.data(), O_CLOEXEC)) {
        if (!fd_) throw_errno(errno, "cannot create a file in " + dir);
    }
    ~TempCopy() {
        fd_.reset();
        if (!released_) ::unlink(path_.c_str());
    }
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    // Closing by hand reports an error that the destructor would drop; some file systems, network
    // ones above all, report a failed write only here.
    void close() {
        if (fd_.reset() != 0) throw_errno(errno, "close " + path_);
    }
    void release() { released_ = true; }

  private:
    // Must stay declared before fd_: members are initialised in declaration order, and the
    // initialiser of fd_ writes into this string.
    std::string path_;
    UniqueFd fd_;
    bool released_ = false;
};

void copy_contents(int from, int to, const std::string& target) {
    std::vector<char> buf(128 * 1024);
    for (;;) {
        const ssize_t got = ::read(from, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_errno(errno, "read");
        if (got == 0) return;
        // write() may take only part of the buffer. If 131072 bytes were read and the first call
        // takes 100000, the next one starts at offset 100000 and offers the remaining 31072.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::write(to, buf.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) throw_errno(errno, "write " + target);
            done += put;
        }
    }
}

// Copies `source` beside `target`, flushes it, and puts it in place without replacing; the source
// is removed only then.
detail::PlaceResult copy_noreplace(const std::string& source, const std::string& target) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging on a
    // FIFO without a writer; the fstat() check below then turns away whatever is not a regular
    // file.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!in) throw_errno(errno, "open");
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_errno(errno, "stat");
    if (!S_ISREG(st.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::operation_not_supported),
                                "not a regular file");
    }
    // The copy is made in the target's own folder, since a rename works only within one file
    // system.
    const std::string dir = fs::path(target).parent_path().string();
    TempCopy copy(dir);
    copy_contents(in.get(), copy.fd(), copy.path());
    // Only the nine permission bits carry over: 0104755 & 0777 gives 0755, so a set-user-ID bit is
    // dropped. Mode and times are set before the fsync() so that the same flush covers them.
    if (::fchmod(copy.fd(), st.st_mode & 0777) != 0) throw_errno(errno, "chmod " + copy.path());
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(copy.fd(), times);  // the times are a courtesy; the content is what counts
    if (::fsync(copy.fd()) != 0) throw_errno(errno, "fsync " + copy.path());
    copy.close();
    // A folder that fails to flush throws here, while only the temporary name exists and the
    // destructor of the copy can still undo everything.
    sync_folder(dir);

    const std::error_code renamed = native_fs::rename_noreplace(copy.path(), target);
    // The copy is not released on this path or on the throw below, so its destructor deletes the
    // temporary file and the source stays untouched.
    if (renamed == std::errc::file_exists) return detail::PlaceResult::target_exists;
    if (renamed) throw std::system_error(renamed, "rename " + copy.path());
    copy.release();
    try {
        sync_folder(dir);
    } catch (...) {
        // The copy's name may not survive a crash: keep the source rather than trust it.
        ::unlink(target.c_str());
        throw;
    }
    // The target is complete and flushed by now, so a source that cannot be removed leaves two
    // files and a warning, and the move still counts as done.
    if (::unlink(source.c_str()) != 0) {
        log::warn("Cannot remove {0} after copying it to {1}: {2}", CTX_UTIL, source, target,
                  std::system_category().message(errno));
    }
    return detail::PlaceResult::moved;
}

}  // namespace

namespace detail {

std::string_view path_separators() {
    return "/";
}

std::string rescue_folder_name(std::string_view user_domain) {
    // Only what the file system refuses: a domain with its port ("host:8443") keeps the folder
    // its earlier rescues went to.
    return safe_folder_name(user_domain, "/", false);
}

// A path that lstat() cannot examine, a missing one included, gives false.
bool is_symlink(const char* path) {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// Looks at the entry itself, so a dangling symbolic link counts as existing. An error while
// examining it gives false instead of an exception.
bool entry_exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// Walks up from `dir` to the nearest existing folder, then creates what was missing from the top
// down. For /a/b/c with only /a present, `missing` becomes /a/b/c, /a/b, and the reverse loop
// makes /a/b first. Links to folders count as folders, because status() follows them.
void make_folders(const std::string& dir_text) {
    const fs::path dir(dir_text);
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty();) {
        std::error_code ec;
        const fs::file_status st = fs::status(p, ec);
        if (fs::is_directory(st)) break;
        if (fs::exists(st)) {
            throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                                    "not a folder: " + p.string());
        }
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw std::system_error(ec, p.string());
        }
        missing.push_back(p);
        fs::path parent = p.parent_path();
        // The root is its own parent, so without this check the walk would not end there. A
        // relative path ends at an empty parent instead.
        if (parent == p) break;
        p = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is accepted because another process may have made the folder since the walk. It
        // also covers a trailing slash: "a/b/" puts both "a/b/" and "a/b" on the list, and the
        // second mkdir() finds the folder there.
        if (::mkdir(it->c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::system_category(), it->string());
        }
    }
}

// A folder that cannot be opened gives an empty list, the same as an empty folder. Without
// `follow_link`, a `path` that is itself a symbolic link is such a case.
std::vector<FolderEntry> list_folder(const std::string& path, bool follow_link) {
    std::vector<FolderEntry> entries;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return entries;
    const std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd.get()));
    if (!dir) return entries;
    // Released only after fdopendir() has succeeded; until then `fd` still closes the descriptor
    // on the early return.
    const int dfd = fd.release();  // now owned by `dir`
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) break;
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = e->d_type == DT_DIR;
        // Some file systems do not fill in the entry type, so it is asked for separately. Links
        // are not followed here either, so a link to a folder is listed as not being one.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_folder =
                ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({name, is_folder});
    }
    return entries;
}

// Tries a plain rename first and copies only when source and target lie on different file systems,
// or when `force_copy` skips the rename. An existing target is a return value; other failures
// throw.
PlaceResult move_noreplace(const std::string& source, const std::string& target, bool force_copy) {
    if (!force_copy) {
        const std::error_code ec = native_fs::rename_noreplace(source, target);
        if (!ec) return PlaceResult::moved;
        if (ec == std::errc::file_exists) return PlaceResult::target_exists;
        if (ec != std::errc::cross_device_link) throw std::system_error(ec, "rename");
    }
    return copy_noreplace(source, target);
}

}  // namespace detail

}  // namespace quillet::dataguard
