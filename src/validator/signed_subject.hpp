// Signed domain records: the exact bytes that are signed, their Base64 signature and the P-384
// keys that make and check it. Shared by the service (verification) and the signing tool.
//
// The signed bytes of a subject are its compact JSON text: no whitespace, keys in the order in
// which they arrived, strings with the escapes \" \\ \n \r \t \b \f, other control characters and
// DEL as \u00xx, every non-ASCII character as \uxxxx with lower-case hexadecimal digits (a
// surrogate pair above U+FFFF), the slash not escaped, integers in plain decimal. The signature is
// ECDSA over SHA-384 of those bytes, a DER SEQUENCE of r and s, in standard Base64.
#pragma once
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace Botan {
class Public_Key;
class Private_Key;
}  // namespace Botan

namespace quillet::validator {

using OrderedJson = nlohmann::ordered_json;

// The signed bytes of `subject` (any JSON value). Throws std::invalid_argument for text that is
// not UTF-8 (parsed JSON never holds any) and for a number too large for a double, which has no
// faithful text.
std::string signed_bytes(const OrderedJson& subject);

// A Base64 text that cannot be decoded: after characters outside the alphabet are dropped, its
// data characters or its padding do not make whole groups.
class Base64Error : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// Decodes standard Base64 leniently: characters outside the alphabet (and outside the padding)
// are skipped, decoding ends at the padding that completes a group, and a text whose data
// characters do not end a group with the right padding raises Base64Error.
std::vector<std::uint8_t> base64_decode(std::string_view text);
std::string base64_encode(const std::vector<std::uint8_t>& data);

// A key that cannot be loaded or is not an elliptic-curve key on P-384.
class KeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Checks, without building the curve, that `pem` is a SubjectPublicKeyInfo (PEM or DER) of an
// elliptic-curve key on P-384: the cheap part of loading it, so that a wrong key is refused at
// start while the costly part (DomainPublicKey) waits for the first verification. Throws KeyError.
void check_domain_public_key_form(std::string_view pem);

// A P-384 public key, loaded from a PEM SubjectPublicKeyInfo.
class DomainPublicKey {
  public:
    // Throws KeyError when the text is not such a key.
    explicit DomainPublicKey(std::string_view pem);
    // True when `signature` (DER SEQUENCE) is a valid ECDSA/SHA-384 signature of `message`;
    // false for an invalid or malformed signature. Any other failure of the crypto library is
    // raised as it is.
    bool verify(std::string_view message, const std::vector<std::uint8_t>& signature) const;

  private:
    std::shared_ptr<const Botan::Public_Key> key_;
};

// A P-384 private key, loaded from an unencrypted PEM PKCS #8 text.
class DomainPrivateKey {
  public:
    // Throws KeyError when the text is not such a key.
    explicit DomainPrivateKey(std::string_view pem);
    // The DER SEQUENCE ECDSA/SHA-384 signature of `message`.
    std::vector<std::uint8_t> sign(std::string_view message) const;
    // The matching public key as PEM SubjectPublicKeyInfo (uncompressed point).
    std::string public_pem() const;

  private:
    std::shared_ptr<const Botan::Private_Key> key_;
};

struct DomainKeyPair {
    std::string private_pem;  // PKCS #8, unencrypted
    std::string public_pem;   // SubjectPublicKeyInfo, uncompressed point (120 bytes of DER)
};
// A fresh P-384 key pair from the system's random generator.
DomainKeyPair generate_domain_key_pair();

// Base64 of the signature of subject's signed bytes.
std::string sign_subject(const DomainPrivateKey& key, const OrderedJson& subject);
// The published document: {"signature": ..., "subject": ...}.
OrderedJson signed_document(const DomainPrivateKey& key, const OrderedJson& subject);

}  // namespace quillet::validator
