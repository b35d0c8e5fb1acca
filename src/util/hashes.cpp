// The concrete classes' headers are marked as becoming internal in a later major version of the
// library; this program is built against the 2.x series, where they are public.
#define BOTAN_NO_DEPRECATED_WARNINGS
#include "util/hashes.hpp"

#include <botan/hex.h>
#include <botan/md5.h>
#include <botan/sha2_32.h>
#include <botan/sha2_64.h>

namespace quillet {

std::unique_ptr<Botan::HashFunction> make_hash(std::string_view name) {
    if (name == "SHA-224") return std::make_unique<Botan::SHA_224>();
    if (name == "SHA-256") return std::make_unique<Botan::SHA_256>();
    if (name == "SHA-384") return std::make_unique<Botan::SHA_384>();
    if (name == "MD5") return std::make_unique<Botan::MD5>();
    return nullptr;
}

std::string hex_digest(Botan::HashFunction& hash) {
    const auto digest = hash.final();
    return Botan::hex_encode(digest.data(), digest.size(), false);
}

}  // namespace quillet
