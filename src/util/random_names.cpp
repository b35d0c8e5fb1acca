// Random names: the folders of edited copies and device ids.
#include <botan/system_rng.h>

#include <cstdint>
#include <string>

#include "util/paths.hpp"

namespace quillet {

namespace {

// Bytes from the operating system's random source: no generator state in the process, so no two
// processes (or installations, or a process and its fork) can share a sequence.
void random_bytes(std::uint8_t* out, std::size_t n) {
    Botan::system_rng().randomize(out, n);
}

// A uniform index below `n` (n > 0), without modulo bias.
std::size_t random_index(std::size_t n) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
        std::uint64_t v = 0;
        random_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
        if (v < limit) return static_cast<std::size_t>(v % n);
    }
}

}  // namespace

std::string get_random_string(int size, const std::string& chars) {
    const std::string pool = chars.empty() ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" : chars;
    std::string out;
    for (int i = 0; i < size; ++i) out += pool[random_index(pool.size())];
    return out;
}

std::string generate_uuid() {
    std::uint8_t b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 15];
    }
    return s;
}

}  // namespace quillet
