// File helpers: status with repaired time stamps, checksums, copy-with-digest, quiet removal.
#pragma once
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "const/client_const.hpp"

namespace quillet {

// Size of the pieces in which checksums and copies read a file.
inline constexpr std::size_t CHECKSUM_BUFFER_SIZE = 128 * KILOBYTE;

// Hash names understood by get_checksum and copyfileobj2 (those of make_hash in util/hashes.hpp;
// these are the two the service uses for files).
inline constexpr std::string_view HASH_SHA224 = "SHA-224";
inline constexpr std::string_view HASH_MD5 = "MD5";

// Status of a file, fields in the order of the platform's stat record. Times are whole seconds.
// (The time members are not called st_atime/st_mtime/st_ctime because the C library defines
// those names as macros.)
struct StatResult {
    std::uint32_t mode = 0;
    std::uint64_t ino = 0;
    std::uint64_t dev = 0;
    std::uint64_t nlink = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int64_t st_size = 0;
    std::int64_t atime = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;

    bool operator==(const StatResult&) const = default;
};

// Examines `path` (following links). A time below 1 second is logged ("Fixing {0} for {1}") and
// replaced by the current time of the process clock; when any time was replaced the access and
// modification times are written back to the file. Throws std::filesystem::filesystem_error when
// the file cannot be examined or the repaired times cannot be written.
StatResult sanitized_stat(const std::string& path);

// The modification time of sanitized_stat, whole seconds. Throws as sanitized_stat does.
std::int64_t get_lastmtime(const std::string& path);

// Lower-case hexadecimal digest of the whole file, read in CHECKSUM_BUFFER_SIZE pieces; the empty
// text when the file cannot be opened or read. Throws std::invalid_argument for an unknown hash.
std::string get_checksum(const std::string& path, std::string_view hash = HASH_SHA224);

// Copies `source` to `target` in pieces of `length` bytes until the source ends, feeding every
// piece to `hash`, and returns the lower-case hexadecimal digest of the bytes copied.
// The descriptor form reads and writes with the system calls directly (no extra buffering) and
// leaves both descriptors open; it throws std::system_error when a read or write fails.
std::string copyfileobj2(int source_fd, int target_fd, std::size_t length = CHECKSUM_BUFFER_SIZE,
                         std::string_view hash = HASH_SHA224);
// The stream form throws std::ios_base::failure when the source goes bad or the target refuses
// bytes. The target is flushed before returning.
std::string copyfileobj2(std::istream& source, std::ostream& target,
                         std::size_t length = CHECKSUM_BUFFER_SIZE,
                         std::string_view hash = HASH_SHA224);

// Deletes the file; every error (missing file, a folder, no access) is ignored.
void silent_remove(const std::string& path);

// None for a missing or zero time; else the time as UTC, "%Y-%m-%d %H:%M:%S.%f" (microseconds).
std::optional<std::string> timestamp_to_str(std::optional<double> tm);

}  // namespace quillet
