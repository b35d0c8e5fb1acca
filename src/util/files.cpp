/*
 * Wraps the native file layer and turns its errors into exceptions, an empty text or silence,
 * depending on the function. Status reads go through sanitized_stat, which get_lastmtime reuses,
 * so merely asking for a modification time can write to the file. The checksum and both copies
 * share one loop: fill a buffer, hash exactly the bytes received, stop at a read of zero. No state
 * is kept between calls.
 */
#include "util/files.hpp"

#include <chrono>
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
#include "util/fs_native.hpp"
#include "util/hashes.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_fs_error(const char* what, const std::string& path, std::error_code ec) {
    throw fs::filesystem_error(what, native_fs::to_path(path), ec);
}

// Throws instead of passing on a null hash, so callers use the result unchecked. They call it
// before they open a file or move a byte.
std::unique_ptr<Botan::HashFunction> known_hash(std::string_view name) {
    auto h = make_hash(name);
    if (!h) throw std::invalid_argument("unknown hash function: " + std::string(name));
    return h;
}

// Whole seconds of a time, or the replacement when it is below one second.
std::int64_t sane_time(const native_fs::Time& t, const char* name, const std::string& path,
                       bool& fixed) {
    // A time below 1 s means whole seconds below 1, whatever the nanoseconds.
    if (t.sec < 1) {
        log::info("Fixing {0} for {1}", CTX_UTIL, name, path);
        // Set but never cleared here, so one flag gathers the outcome of all three calls in
        // sanitized_stat.
        fixed = true;
        return static_cast<std::int64_t>(get_clock().time());
    }
    return t.sec;
}

}  // namespace

StatResult sanitized_stat(const std::string& path) {
    std::error_code ec;
    const auto st = native_fs::status(path, true, ec);
    if (!st) throw_fs_error("sanitized_stat", path, ec);

    StatResult r;
    r.mode = st->mode;
    r.ino = st->ino;
    r.dev = st->dev;
    r.nlink = st->nlink;
    r.uid = st->uid;
    r.gid = st->gid;
    r.st_size = st->size;

    bool fixed = false;
    r.atime = sane_time(st->atime, "atime", path, fixed);
    r.mtime = sane_time(st->mtime, "mtime", path, fixed);
    r.ctime = sane_time(st->ctime, "ctime", path, fixed);

    // Both times are written even when only one was replaced, or only ctime. They go back as whole
    // seconds, so a sound time loses its fraction too.
    if (fixed) {
        // The change time cannot be set; access and modification times can.
        if (const auto set_ec = native_fs::set_times(path, r.atime, r.mtime))
            throw_fs_error("sanitized_stat: set times", path, set_ec);
    }
    // The file is not examined again after a repair, so ctime does not show the change that
    // set_times itself causes.
    return r;
}

std::int64_t get_lastmtime(const std::string& path) {
    return sanitized_stat(path).mtime;
}

std::string get_checksum(const std::string& path, std::string_view hash) {
    auto h = known_hash(hash);
    std::error_code ec;
    native_fs::File file = native_fs::File::open(path, {}, ec);
    // An empty file does not end up here: it opens, reads zero bytes and yields the digest of no
    // data.
    if (!file) return "";
    std::vector<std::uint8_t> buf(CHECKSUM_BUFFER_SIZE);
    try {
        while (true) {
            const std::size_t n = file.read(buf.data(), buf.size());
            if (n == 0) break;
            h->update(buf.data(), n);
        }
    } catch (const std::system_error&) {
        return "";  // unreadable (a folder, an I/O error)
    }
    return hex_digest(*h);
}

std::string copyfileobj2(int source_fd, int target_fd, std::size_t length, std::string_view hash) {
    // With an empty buffer the first read would return 0, which the loop takes for the end of the
    // source.
    if (length == 0) throw std::invalid_argument("copyfileobj2: length must be positive");
    auto h = known_hash(hash);
    std::vector<std::uint8_t> buf(length);
    while (true) {
        std::size_t n = 0;
        try {
            n = native_fs::fd_read(source_fd, buf.data(), buf.size());
        } catch (const std::system_error& e) {
            // Keeps the error code and names the side that failed.
            throw std::system_error(e.code(), "copyfileobj2: read");
        }
        if (n == 0) break;
        h->update(buf.data(), n);
        try {
            native_fs::fd_write_all(target_fd, buf.data(), n);
        } catch (const std::system_error& e) {
            throw std::system_error(e.code(), "copyfileobj2: write");
        }
    }
    return hex_digest(*h);
}

std::string copyfileobj2(std::istream& source, std::ostream& target, std::size_t length,
                         std::string_view hash) {
    if (length == 0) throw std::invalid_argument("copyfileobj2: length must be positive");
    auto h = known_hash(hash);
    std::vector<char> buf(length);
    while (source) {
        source.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize n = source.gcount();
        // The last short read sets the fail state yet still delivers bytes, so gcount decides.
        // With length 4, 10 bytes arrive as 4, 4, 2, while 8 bytes arrive as 4, 4 and then 0,
        // which stops here.
        if (n <= 0) break;
        h->update(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(n));
        if (!target.write(buf.data(), n))
            throw std::ios_base::failure("copyfileobj2: the target refused the data");
    }
    // Only bad() marks an error, since a normal end also leaves the eof and fail bits set.
    if (source.bad()) throw std::ios_base::failure("copyfileobj2: reading the source failed");
    if (!target.flush()) throw std::ios_base::failure("copyfileobj2: flushing the target failed");
    return hex_digest(*h);
}

void silent_remove(const std::string& path) {
    native_fs::remove_file(path);
}

std::optional<std::string> timestamp_to_str(std::optional<double> tm) {
    if (!tm || *tm == 0) return std::nullopt;
    if (!std::isfinite(*tm)) throw std::invalid_argument("timestamp_to_str: not a finite time");
    double whole = 0;
    // Truncates toward zero, and the fraction keeps the sign: -1.25 gives -1 and -0.25.
    const double frac = std::modf(*tm, &whole);
    // The calendar of years 1 to 9999, as the text form allows.
    if (whole < -62'135'596'801.0 || whole > 253'402'300'800.0)
        throw std::invalid_argument("timestamp_to_str: time out of range");
    // Microseconds rounded half to even, carried into the seconds when they reach a full second.
    auto micros = static_cast<long long>(std::nearbyint(frac * 1e6));
    auto secs = static_cast<long long>(whole);
    // 1.9999999 rounds to 1,000,000 micros and becomes 2 s and 0. For -1.25, -1 s and -250,000
    // become -2 s and 750,000.
    if (micros >= 1'000'000) {
        secs += 1;
        micros -= 1'000'000;
    } else if (micros < 0) {
        secs -= 1;
        micros += 1'000'000;
    }
    // The first check allows a second of slack at each end, so the carried value is tested again:
    // -62,135,596,800.5 passes there but is refused here.
    if (secs < -62'135'596'800LL || secs > 253'402'300'799LL)
        throw std::invalid_argument("timestamp_to_str: time out of range");
    namespace chr = std::chrono;
    const chr::sys_seconds when{chr::seconds{secs}};
    // Floor, not truncation, keeps the time of day non-negative before 1970: -2 s falls on
    // 1969-12-31 at 23:59:58.
    const auto day = chr::floor<chr::days>(when);
    const chr::year_month_day date{day};
    const chr::hh_mm_ss clock_time{when - day};
    char text[64];
    const int len = std::snprintf(
        text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%06lld", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock_time.hours().count()),
        static_cast<int>(clock_time.minutes().count()),
        static_cast<int>(clock_time.seconds().count()), micros);
    return std::string(text, static_cast<std::size_t>(len));
}

}  // namespace quillet
