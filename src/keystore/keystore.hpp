// Encrypted OAuth access tokens, one per user key, identified by the user's device id.
//
// A single random master key per installation lives in the operating system's credential store
// (service provisioned::KEYRING_SERVICE, account "broval"). From it a 32-byte key is derived per
// device id with HKDF-SHA-256 (salt: the device id, info: "access token"), and each token is
// kept in its user row's access_token column encrypted with XChaCha20-Poly1305 (24-byte nonce,
// the device id as associated data), in the text form
//     Base64(nonce) "." Base64(ciphertext || tag)
// Derived keys and stored texts are cached per device id, so that after the first use a read
// costs one decryption and touches neither the credential store nor the database.
//
// Every function may be called from any thread. One lock guards the choice of the credential
// store, the creation of the master key and both caches, so that two first uses at the same time
// create one master key, not two.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/credential_store.hpp"

namespace quillet::keystore {

// Account name of the master key in the credential store.
inline constexpr const char* MASTER_KEY_ACCOUNT = "broval";
// Info (label) of the per-device key derivation.
inline constexpr const char* DEVICE_KEY_LABEL = "access token";

inline constexpr const char* MSG_TOKEN_NOT_FOUND = "Access token not found";
inline constexpr const char* MSG_TOKEN_CORRUPTED = "Access token is corrupted";
inline constexpr const char* MSG_CANNOT_UPDATE = "Cannot update access token";

// A token that is missing, that cannot be read back, or that cannot be encrypted. Failures of
// the credential store (CredentialStoreError) and of the database (db::DatabaseError) are not
// turned into this type: they reach the caller as they are.
class KeystoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The access token of `device_id`.
// Throws KeystoreError(MSG_TOKEN_NOT_FOUND) when no user row holds a token for it (or the row
// lacks its user name or URL), and KeystoreError(MSG_TOKEN_CORRUPTED) when the stored text cannot
// be split, decoded, decrypted or authenticated, or is not UTF-8 once decrypted.
std::string get_access_token(const std::string& device_id);

// Encrypts `access_token` (UTF-8 text) and stores it in the user row whose details hold
// `device_id`. When no row holds the device id nothing is written and nothing is raised.
// Throws KeystoreError(MSG_CANNOT_UPDATE) when the token is not UTF-8 or encryption fails.
void set_access_token(const std::string& device_id, const std::string& access_token);

// Encrypts in place every token that still stands in clear text in a "CFS" user row. Each user
// that fails is logged and skipped; each one encrypted is logged.
void import_access_tokens();

// True when `value` has the shape of a clear-text token: groups of word characters (letters of
// any script, digits, "_") joined by single hyphens, at least two groups, nothing else (no line
// end either). An encrypted text never has this shape.
bool is_clear_text_token(std::string_view value);

// Replaces the credential store (null: choose the platform's again at next use) and empties both
// caches. For tests.
void set_credential_store_for_tests(std::shared_ptr<CredentialStore> store);

namespace detail {
inline constexpr std::size_t STORED_NONCE_BYTES = 24;
inline constexpr std::size_t STORED_TAG_BYTES = 16;

// The two parts of a stored token text.
struct StoredTokenParts {
    std::vector<std::uint8_t> nonce;   // STORED_NONCE_BYTES bytes
    std::vector<std::uint8_t> sealed;  // ciphertext followed by the STORED_TAG_BYTES-byte tag
};
// Splits a stored text at its first "." and decodes both halves (standard Base64 with padding, no
// blanks); none when there is no ".", a half is not Base64, the nonce is not 24 bytes or the
// second half is too short to hold a tag. Says nothing about whether the text authenticates.
std::optional<StoredTokenParts> parse_stored_token(std::string_view text);

// HKDF with SHA-256 as RFC 5869 defines it: input key material, salt, info, output length. The
// per-device key derivation goes through this function.
std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> info, std::size_t length);
// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);
}  // namespace detail

}  // namespace quillet::keystore
