// The hash functions the service uses, made by their own classes: the crypto library's lookup by
// name would link every algorithm the library has into the program.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include <botan/hash.h>

namespace quillet {

// "SHA-224", "SHA-256", "SHA-384" or "MD5"; null for any other name.
std::unique_ptr<Botan::HashFunction> make_hash(std::string_view name);

// The lower-case hexadecimal digest of what `hash` was given; the hash starts again empty.
std::string hex_digest(Botan::HashFunction& hash);

}  // namespace quillet
