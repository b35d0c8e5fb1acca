#include "util/files.hpp"

#include <botan/hash.h>
#include <botan/hex.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "log/log.hpp"
#include "util/clock.hpp"
#include "util/unique_fd.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_fs_error(const char* what, const std::string& path, int err) {
    throw fs::filesystem_error(what, fs::path(path), std::error_code(err, std::system_category()));
}

std::unique_ptr<Botan::HashFunction> make_hash(std::string_view name) {
    auto h = Botan::HashFunction::create(std::string(name));
    if (!h) throw std::invalid_argument("unknown hash function: " + std::string(name));
    return h;
}

std::string hex_digest(Botan::HashFunction& h) {
    const auto digest = h.final();
    return Botan::hex_encode(digest.data(), digest.size(), false);
}

// read(2) that retries when interrupted; returns -1 with errno set on failure.
ssize_t read_some(int fd, std::uint8_t* buf, std::size_t len) {
    while (true) {
        const ssize_t n = ::read(fd, buf, len);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Writes all of `len` bytes or throws.
void write_all(int fd, const std::uint8_t* buf, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "copyfileobj2: write");
        }
        buf += n;
        len -= static_cast<std::size_t>(n);
    }
}

// Whole seconds of a time, or the replacement when it is below one second.
std::int64_t sane_time(const struct timespec& ts, const char* name, const std::string& path,
                       bool& fixed) {
    // A time below 1 s means tv_sec < 1, whatever the nanoseconds.
    if (ts.tv_sec < 1) {
        log::info("Fixing {0} for {1}", CTX_UTIL, name, path);
        fixed = true;
        return static_cast<std::int64_t>(get_clock().time());
    }
    return static_cast<std::int64_t>(ts.tv_sec);
}

}  // namespace

StatResult sanitized_stat(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw_fs_error("sanitized_stat", path, errno);

    StatResult r;
    r.mode = static_cast<std::uint32_t>(st.st_mode);
    r.ino = static_cast<std::uint64_t>(st.st_ino);
    r.dev = static_cast<std::uint64_t>(st.st_dev);
    r.nlink = static_cast<std::uint64_t>(st.st_nlink);
    r.uid = static_cast<std::uint32_t>(st.st_uid);
    r.gid = static_cast<std::uint32_t>(st.st_gid);
    r.st_size = static_cast<std::int64_t>(st.st_size);

    bool fixed = false;
    r.atime = sane_time(st.st_atim, "atime", path, fixed);
    r.mtime = sane_time(st.st_mtim, "mtime", path, fixed);
    r.ctime = sane_time(st.st_ctim, "ctime", path, fixed);

    if (fixed) {
        // The change time cannot be set on this system; access and modification times can.
        const struct timespec times[2] = {{static_cast<time_t>(r.atime), 0},
                                          {static_cast<time_t>(r.mtime), 0}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
            throw_fs_error("sanitized_stat: set times", path, errno);
    }
    return r;
}

std::int64_t get_lastmtime(const std::string& path) {
    return sanitized_stat(path).mtime;
}

std::string get_checksum(const std::string& path, std::string_view hash) {
    auto h = make_hash(hash);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return "";
    std::vector<std::uint8_t> buf(CHECKSUM_BUFFER_SIZE);
    while (true) {
        const ssize_t n = read_some(fd.get(), buf.data(), buf.size());
        if (n < 0) return "";  // unreadable (a folder, an I/O error)
        if (n == 0) break;
        h->update(buf.data(), static_cast<std::size_t>(n));
    }
    return hex_digest(*h);
}

std::string copyfileobj2(int source_fd, int target_fd, std::size_t length, std::string_view hash) {
    if (length == 0) throw std::invalid_argument("copyfileobj2: length must be positive");
    auto h = make_hash(hash);
    std::vector<std::uint8_t> buf(length);
    while (true) {
        const ssize_t n = read_some(source_fd, buf.data(), buf.size());
        if (n < 0) throw std::system_error(errno, std::system_category(), "copyfileobj2: read");
        if (n == 0) break;
        h->update(buf.data(), static_cast<std::size_t>(n));
        write_all(target_fd, buf.data(), static_cast<std::size_t>(n));
    }
    return hex_digest(*h);
}

std::string copyfileobj2(std::istream& source, std::ostream& target, std::size_t length,
                         std::string_view hash) {
    if (length == 0) throw std::invalid_argument("copyfileobj2: length must be positive");
    auto h = make_hash(hash);
    std::vector<char> buf(length);
    while (source) {
        source.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize n = source.gcount();
        if (n <= 0) break;
        h->update(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n));
        if (!target.write(buf.data(), n))
            throw std::ios_base::failure("copyfileobj2: the target refused the data");
    }
    if (source.bad()) throw std::ios_base::failure("copyfileobj2: reading the source failed");
    if (!target.flush()) throw std::ios_base::failure("copyfileobj2: flushing the target failed");
    return hex_digest(*h);
}

void silent_remove(const std::string& path) {
    ::unlink(path.c_str());
}

std::optional<std::string> timestamp_to_str(std::optional<double> tm) {
    if (!tm || *tm == 0) return std::nullopt;
    if (!std::isfinite(*tm)) throw std::invalid_argument("timestamp_to_str: not a finite time");
    double whole = 0;
    const double frac = std::modf(*tm, &whole);
    // Microseconds rounded half to even, carried into the seconds when they reach a full second.
    auto micros = static_cast<long long>(std::nearbyint(frac * 1e6));
    auto secs = static_cast<long long>(whole);
    if (micros >= 1'000'000) {
        secs += 1;
        micros -= 1'000'000;
    } else if (micros < 0) {
        secs -= 1;
        micros += 1'000'000;
    }
    const auto t = static_cast<time_t>(secs);
    struct tm utc {};
    if (!::gmtime_r(&t, &utc)) throw std::invalid_argument("timestamp_to_str: time out of range");
    char text[64];
    const std::size_t len = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
    char micro_text[32];
    std::snprintf(micro_text, sizeof micro_text, ".%06lld", micros);
    return std::string(text, len) + micro_text;
}

}  // namespace quillet
