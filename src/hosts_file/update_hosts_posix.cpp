// Linux and macOS back ends of the hosts-file editor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "util/unique_fd.hpp"
#include "hosts_file/update_hosts.hpp"

namespace fs = std::filesystem;

namespace quillet::detail {

namespace {

// Has to run straight after the failed call, because a later library call may overwrite errno. In
// "return os_error()" the text is built before the caller's locals are destroyed, so a close or
// unlink in a destructor cannot change the reason.
std::string os_error() {
    return std::strerror(errno);
}

std::string too_large(std::size_t limit) {
    return "larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

std::string system_name() {
    struct utsname u {};
    if (::uname(&u) != 0) return "unknown";
    return u.sysname;
}

std::optional<std::string> system_root() {
    return std::nullopt;
}

bool is_ip_address(const std::string& s) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Returns nothing on success, otherwise the reason. The bytes are appended to `text` and the limit
// counts what it already holds; after a failure midway `text` keeps the part read so far.
std::optional<std::string> read_whole(const std::string& path, std::size_t limit,
                                      std::string& text) {
    // Non-blocking, so that a pipe put at the path cannot hang the command.
    const UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!f) return os_error();
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return os_error();
    // Checked on the open descriptor rather than on the path, so the file tested is the file read.
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return too_large(limit);
    char buf[65536];
    for (;;) {
        const auto r = ::read(f.get(), buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (r == 0) break;
        // The file may grow while it is read.
        if (text.size() + static_cast<size_t>(r) > limit) return too_large(limit);
        text.append(buf, static_cast<size_t>(r));
    }
    return std::nullopt;
}

std::optional<std::string> replace_whole(const std::string& path, const std::string& content) {
    std::error_code ec;
    // Write through a symbolic link to the file it names, so the link itself survives.
    fs::path target = fs::canonical(path, ec);
    // A path that cannot be resolved is used as given, and the stat below then reports why.
    if (ec) target = path;
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return os_error();

    // The new file sits in the target's own folder because rename cannot cross file systems. For
    // /etc/hosts the template is /etc/.hosts.XXXXXX, and mkostemp writes the name it chose back
    // into `tmp`.
    std::string tmp =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    UniqueFd f(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!f) return os_error();

    struct Cleanup {
        const std::string& tmp;
        bool armed = true;
        ~Cleanup() {
            if (armed) ::unlink(tmp.c_str());
        }
    } cleanup{tmp};

    size_t done = 0;
    // A write may take fewer bytes than offered, so the loop goes on from `done`.
    while (done < content.size()) {
        const auto w = ::write(f.get(), content.data() + done,
                               std::min<size_t>(content.size() - done, 1 << 20));
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        done += static_cast<size_t>(w);
    }
    // mkostemp creates the file owner-only, so the old mode has to be copied over.
    if (::fchmod(f.get(), st.st_mode & 07777) != 0) return os_error();
    // EPERM is accepted: a process without the privilege to give files away still replaces the
    // content, under its own ownership.
    if (::fchown(f.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return os_error();
    // The data must reach the disk before the rename, or a crash could leave the name on an
    // incomplete file.
    if (::fsync(f.get()) != 0) return os_error();
    if (!f.close()) return os_error();
    if (::rename(tmp.c_str(), target.c_str()) != 0) return os_error();
    // The temporary name is gone after the rename, so there is nothing left to unlink.
    cleanup.armed = false;
    // Make the rename itself durable; a failure here no longer affects the result.
    const UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return std::nullopt;
}

std::string_view line_end() {
    return "\n";
}

}  // namespace quillet::detail
