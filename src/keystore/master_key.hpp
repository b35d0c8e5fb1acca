// The master key of the keystore as it lives in the credential store: 32 random bytes kept as
// standard Base64 text with padding (44 characters), made the first time one is needed and none
// is stored. Needs no crypto library, so that every platform's credential store can be checked
// with it on its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/credential_store.hpp"

namespace quillet::keystore {

inline constexpr std::size_t MASTER_KEY_BYTES = 32;

// Fills the buffer with bytes from a cryptographic random generator.
using RandomFill = std::function<void(std::uint8_t* out, std::size_t length)>;

struct MasterKey {
    std::vector<std::uint8_t> bytes;
    // True when this call made the key and wrote it to the store.
    bool created = false;
};

// Reads the key kept for (service, account). When there is none, or it is empty, fills
// MASTER_KEY_BYTES from `random`, writes their Base64 text and returns them. A stored text that
// is not Base64 raises CredentialStoreError and is left as it is: replacing it would make every
// token encrypted under it unreadable. Failures of the store pass through.
MasterKey read_or_create_master_key(CredentialStore& store, const std::string& service,
                                    const std::string& account, const RandomFill& random);

// Standard alphabet, "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
// Standard alphabet with "=" padding, a length that is a multiple of 4, and nothing else (no
// blanks, no line ends); none otherwise.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quillet::keystore
