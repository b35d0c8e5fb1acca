#include "util/editor_locks.hpp"

#include <limits>

namespace quillet {

namespace {

// Block 0 of a swap file: id (2 bytes), version (10), page size, file time, inode and process id
// (4 bytes each, least significant first), user name (40), host name (40), file name (900), then
// the magic numbers in the writer's own layout.
constexpr std::size_t B0_VERSION = 2, B0_VERSION_SIZE = 10;
constexpr std::size_t B0_PID = 24;
constexpr std::size_t B0_UNAME = 28, B0_UNAME_SIZE = 40;
constexpr std::size_t B0_HNAME = 68, B0_HNAME_SIZE = VIM_SWAP_HOST_MAX + 1;
constexpr std::size_t B0_FNAME = 108, B0_FNAME_SIZE = 900;
constexpr std::size_t B0_MAGIC = 1008;

constexpr uint32_t MAGIC_LONG = 0x30313233;
constexpr uint32_t MAGIC_INT = 0x20212223;
constexpr uint16_t MAGIC_SHORT = 0x1213;
constexpr unsigned char MAGIC_CHAR = 0x55;

// The second id byte: '0' for a plain swap file, the others for an encrypted one (whose block 0
// is still written in clear).
constexpr std::string_view B0_ID1 = "0cCdef";

// vim cuts the base name to this many bytes before it adds ".swp".
constexpr std::size_t SWAP_BASE_MAX = 250;

unsigned char byte_at(std::string_view d, std::size_t i) {
    return static_cast<unsigned char>(d[i]);
}

// `width` bytes at `at` as an unsigned number in the given byte order.
uint64_t read_uint(std::string_view d, std::size_t at, std::size_t width, bool big_endian) {
    uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t k = big_endian ? i : width - 1 - i;
        v = (v << 8) | byte_at(d, at + k);
    }
    return v;
}

// The magic numbers of one layout: the size of a long and the byte order.
bool magic_matches(std::string_view d, std::size_t long_size, bool big_endian) {
    const std::size_t int_at = B0_MAGIC + long_size;
    const std::size_t short_at = int_at + 4;
    const std::size_t char_at = short_at + 2;
    if (d.size() <= char_at) return false;
    return read_uint(d, B0_MAGIC, long_size, big_endian) == MAGIC_LONG &&
           read_uint(d, int_at, 4, big_endian) == MAGIC_INT &&
           read_uint(d, short_at, 2, big_endian) == MAGIC_SHORT &&
           byte_at(d, char_at) == MAGIC_CHAR;
}

// The text of a fixed-size field up to its first NUL.
std::string field_text(std::string_view d, std::size_t at, std::size_t size) {
    std::string_view f = d.substr(at, size);
    return std::string(f.substr(0, f.find('\0')));
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The decimal digits at the start of `s`, consumed; none when there are none or they overflow.
std::optional<int64_t> take_number(std::string_view& s) {
    std::size_t n = 0;
    int64_t v = 0;
    while (n < s.size() && is_digit(s[n])) {
        const int d = s[n] - '0';
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
        ++n;
    }
    if (n == 0) return std::nullopt;
    s.remove_prefix(n);
    return v;
}

}  // namespace

std::optional<VimSwapHeader> parse_vim_swap_header(std::string_view data) {
    if (data.size() < 2 || data[0] != 'b' || B0_ID1.find(data[1]) == std::string_view::npos)
        return std::nullopt;
    bool big_endian = false;
    bool known = false;
    for (const std::size_t long_size : {std::size_t{8}, std::size_t{4}}) {
        for (const bool be : {false, true}) {
            if (!known && magic_matches(data, long_size, be)) {
                known = true;
                big_endian = be;
            }
        }
    }
    if (!known) return std::nullopt;
    VimSwapHeader h;
    h.version = field_text(data, B0_VERSION, B0_VERSION_SIZE);
    h.user = field_text(data, B0_UNAME, B0_UNAME_SIZE);
    h.host = field_text(data, B0_HNAME, B0_HNAME_SIZE);
    h.file_name = field_text(data, B0_FNAME, B0_FNAME_SIZE);
    // The process id is one of the portable fields: least significant byte first everywhere.
    h.pid = static_cast<int64_t>(read_uint(data, B0_PID, 4, false));
    h.big_endian = big_endian;
    return h;
}

std::optional<EmacsLockOwner> parse_emacs_lock(std::string_view text) {
    if (text.size() > EMACS_LOCK_TEXT_MAX) return std::nullopt;
    // The user is everything before the last "@", the host everything from there to the last
    // ".", which starts the process id (host names have dots of their own).
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || dot < at) return std::nullopt;
    EmacsLockOwner owner;
    owner.user = std::string(text.substr(0, at));
    owner.host = std::string(text.substr(at + 1, dot - at - 1));
    std::string_view rest = text.substr(dot + 1);
    const auto pid = take_number(rest);
    if (!pid) return std::nullopt;
    owner.pid = *pid;
    if (rest.empty()) return owner;
    // The boot time follows a ":"; a file system that stores ":" in link targets as U+F022
    // gives it in that form.
    static constexpr std::string_view PRIVATE_COLON = "\xEF\x80\xA2";
    if (rest.starts_with(':'))
        rest.remove_prefix(1);
    else if (rest.starts_with(PRIVATE_COLON))
        rest.remove_prefix(PRIVATE_COLON.size());
    else
        return std::nullopt;
    const auto boot = take_number(rest);
    if (!boot || !rest.empty()) return std::nullopt;
    owner.boot_time = *boot;
    return owner;
}

bool is_vim_swap_name(std::string_view entry, std::string_view name) {
    if (name.empty()) return false;
    const std::string_view base = name.substr(0, SWAP_BASE_MAX);
    const bool add_dot = base.front() != '.';
    const std::size_t stem = (add_dot ? 1 : 0) + base.size();
    if (entry.size() != stem + 4) return false;
    if (add_dot && entry.front() != '.') return false;
    if (entry.substr(add_dot ? 1 : 0, base.size()) != base) return false;
    if (entry.substr(stem, 2) != ".s") return false;
    // ".swp" first, then counting down: the last letter from "p" (after "w") or "z" to "a", the
    // one before it from "w" to "a".
    const char first = entry[stem + 2];
    const char second = entry[stem + 3];
    if (first < 'a' || first > 'w' || second < 'a' || second > 'z') return false;
    return first != 'w' || second <= 'p';
}

std::string emacs_lock_name(std::string_view name) {
    return ".#" + std::string(name);
}

}  // namespace quillet
