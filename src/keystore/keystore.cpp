// The cipher and the key derivation are made by their own classes, not looked up by name, which
// would link every algorithm of the crypto library into the program. Their headers are marked as
// becoming internal in a later major version of the library; this program is built against the
// 2.x series, where they are public.
#define BOTAN_NO_DEPRECATED_WARNINGS
#include "keystore/keystore.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <botan/base64.h>
#include <botan/chacha20poly1305.h>
#include <botan/hkdf.h>
#include <botan/hmac.h>
#include <botan/mem_ops.h>
#include <botan/sha2_32.h>
#include <botan/system_rng.h>
#include <pcre2.h>

#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include "const/client_const.hpp"
#include "const/provisioned.hpp"
#include "db/db.hpp"
#include "keystore/master_key.hpp"
#include "log/log.hpp"
#include "util/platform.hpp"

namespace quillet::keystore {
namespace {

constexpr std::size_t DEVICE_KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = detail::STORED_NONCE_BYTES;

using Key = Botan::secure_vector<std::uint8_t>;

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- Shared state: the back end and both caches, under one lock ----

// Makes Botan's pool of locked memory, if the library has one, by a first secure allocation. The
// pool is a function-local static of the library: made before the state below, it is destroyed
// after it, so the cached keys are freed into a live pool at exit rather than into pages already
// unmapped.
struct SecurePoolFirst {
    SecurePoolFirst() { Key first(1); }
};

struct State {
    SecurePoolFirst pool_first;
    std::mutex m;
    std::shared_ptr<CredentialStore> store;
    // Derived per-device keys; emptied whenever the master key is written.
    std::map<std::string, Key, std::less<>> keys;
    // Stored token texts, or their absence; emptied whenever a token is written.
    std::map<std::string, std::optional<std::string>, std::less<>> tokens;
};

State& state() {
    static State s;
    return s;
}

CredentialStore& store_locked(State& s) {
    if (!s.store) s.store = make_credential_store(get_platform_name());
    return *s.store;
}

// The master key, made and stored the first time one is needed and none is stored.
Key read_master_key_locked(State& s) {
    auto master = read_or_create_master_key(
        store_locked(s), provisioned::KEYRING_SERVICE, MASTER_KEY_ACCOUNT,
        [](std::uint8_t* out, std::size_t n) { Botan::system_rng().randomize(out, n); });
    if (master.created) s.keys.clear();
    Key key(master.bytes.begin(), master.bytes.end());
    Botan::secure_scrub_memory(master.bytes.data(), master.bytes.size());
    return key;
}

void hkdf_into(std::uint8_t* out, std::size_t length, std::span<const std::uint8_t> ikm,
               std::span<const std::uint8_t> salt, std::span<const std::uint8_t> info) {
    // HKDF(SHA-256). Each object owns the one it is given.
    const Botan::HKDF kdf(
        std::make_unique<Botan::HMAC>(std::make_unique<Botan::SHA_256>().release()).release());
    // Botan's KDF interface takes (secret, salt, label); for HKDF the salt goes into the extract
    // step and the label is the info of the expand step.
    const std::size_t n = kdf.kdf(out, length, ikm.data(), ikm.size(), salt.data(), salt.size(),
                                  info.data(), info.size());
    if (n != length) throw Botan::Invalid_State("HKDF gave a short key");
}

const Key& device_key_locked(State& s, const std::string& device_id) {
    if (const auto it = s.keys.find(device_id); it != s.keys.end()) return it->second;
    const Key master = read_master_key_locked(s);
    Key key(DEVICE_KEY_BYTES);
    hkdf_into(key.data(), key.size(), master, bytes(device_id), bytes(DEVICE_KEY_LABEL));
    return s.keys.insert_or_assign(device_id, std::move(key)).first->second;
}

const std::optional<std::string>& encrypted_token_locked(State& s, const std::string& device_id) {
    if (const auto it = s.tokens.find(device_id); it != s.tokens.end()) return it->second;
    const auto [user, url, token] = db::get_user_with_device_id(device_id);
    std::optional<std::string> found;
    if (user && !user->empty() && url && !url->empty() && token && !token->empty()) found = token;
    return s.tokens.insert_or_assign(device_id, std::move(found)).first->second;
}

void write_encrypted_token_locked(State& s, const std::string& text, const std::string& device_id) {
    try {
        db::update_user_with_device_id(text, device_id);
    } catch (...) {
        s.tokens.clear();
        throw;
    }
    s.tokens.clear();
}

// ---- The cipher ----

std::string decrypt(const Key& key, const std::string& device_id, const std::string& text) {
    try {
        const auto parts = detail::parse_stored_token(text);
        if (!parts) throw KeystoreError(MSG_TOKEN_CORRUPTED);
        Key buf(parts->sealed.begin(), parts->sealed.end());

        // ChaCha20Poly1305; with its 24-byte nonce the cipher is XChaCha20.
        Botan::ChaCha20Poly1305_Decryption dec;
        dec.set_key(key);
        const auto ad = bytes(device_id);
        dec.set_associated_data(ad.data(), ad.size());
        dec.start(parts->nonce.data(), parts->nonce.size());
        dec.finish(buf);

        std::string plain(reinterpret_cast<const char*>(buf.data()), buf.size());
        if (!detail::is_valid_utf8(plain)) throw KeystoreError(MSG_TOKEN_CORRUPTED);
        return plain;
    } catch (const KeystoreError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // Bad Base64, a short text, a failed tag check: the text was not written with this key
        // and device id, or was altered since.
        throw KeystoreError(MSG_TOKEN_CORRUPTED);
    }
}

std::string encrypt(const Key& key, const std::string& device_id, const std::string& token) {
    try {
        std::uint8_t nonce[NONCE_BYTES];
        Botan::system_rng().randomize(nonce, sizeof nonce);

        Botan::ChaCha20Poly1305_Encryption enc;
        enc.set_key(key);
        const auto ad = bytes(device_id);
        enc.set_associated_data(ad.data(), ad.size());
        enc.start(nonce, sizeof nonce);
        const auto plain = bytes(token);
        Key buf(plain.begin(), plain.end());
        enc.finish(buf);

        return Botan::base64_encode(nonce, sizeof nonce) + "." +
               Botan::base64_encode(buf.data(), buf.size());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        throw KeystoreError(MSG_CANNOT_UPDATE);
    }
}

// ---- Clear-text shape ----

struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

const pcre2_code* clear_text_pattern() {
    static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
        // \z: the very end of the value; a trailing line end does not belong to a token.
        static constexpr char pattern[] = R"(^\w+(?:-\w+)+\z)";
        int error = 0;
        PCRE2_SIZE offset = 0;
        pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                      PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
        if (!c) throw std::logic_error("cannot compile the clear-text token pattern");
        return std::unique_ptr<pcre2_code, CodeFree>(c);
    }();
    return code.get();
}

}  // namespace

// ---- Public operations ----

std::string get_access_token(const std::string& device_id) {
    auto& s = state();
    std::string text;
    Key key;
    {
        std::lock_guard lock(s.m);
        const auto& stored = encrypted_token_locked(s, device_id);
        if (!stored) throw KeystoreError(MSG_TOKEN_NOT_FOUND);
        text = *stored;
        key = device_key_locked(s, device_id);
    }
    return decrypt(key, device_id, text);
}

void set_access_token(const std::string& device_id, const std::string& access_token) {
    if (!detail::is_valid_utf8(access_token)) throw KeystoreError(MSG_CANNOT_UPDATE);
    auto& s = state();
    Key key;
    {
        std::lock_guard lock(s.m);
        key = device_key_locked(s, device_id);
    }
    const std::string text = encrypt(key, device_id, access_token);
    std::lock_guard lock(s.m);
    write_encrypted_token_locked(s, text, device_id);
}

void import_access_tokens() {
    for (const auto& row : db::get_all_cfs_users()) {
        const auto& username = row.username;
        const auto& cfs_url = row.fs_url;
        const auto& token = row.access_token;
        const auto& device_id = row.details;
        if (!token || token->empty() || !is_clear_text_token(*token)) continue;
        try {
            set_access_token(device_id, *token);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            // One user's failure (the keystore's own, or an unreachable credential store or a
            // database error) must not stop the start-up or the other users.
            log::exception("Unexpected error while importing {!r} token for {}", CTX_MAIN, username,
                           cfs_url);
            continue;
        }
        log::info("Updated {!r} access token for {}", CTX_MAIN, username, cfs_url);
    }
}

bool is_clear_text_token(std::string_view value) {
    const pcre2_code* code = clear_text_pattern();
    const std::unique_ptr<pcre2_match_data, MatchDataFree> match(
        pcre2_match_data_create_from_pattern(code, nullptr));
    if (!match) throw std::bad_alloc();
    // Text that is not UTF-8 makes pcre2_match fail with an error code: not a token.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(value.data()), value.size(), 0, 0,
                               match.get(), nullptr);
    return rc > 0;
}

void set_credential_store_for_tests(std::shared_ptr<CredentialStore> store) {
    auto& s = state();
    std::lock_guard lock(s.m);
    s.store = std::move(store);
    s.keys.clear();
    s.tokens.clear();
}

// ---- Helpers ----

namespace detail {

std::optional<StoredTokenParts> parse_stored_token(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const auto decode = [](std::string_view b64) -> std::optional<std::vector<std::uint8_t>> {
        try {
            const auto v = Botan::base64_decode(std::string(b64), false);
            return std::vector<std::uint8_t>(v.begin(), v.end());
        } catch (const Botan::Exception&) {
            return std::nullopt;
        }
    };
    auto nonce = decode(text.substr(0, dot));
    if (!nonce || nonce->size() != STORED_NONCE_BYTES) return std::nullopt;
    auto sealed = decode(text.substr(dot + 1));
    if (!sealed || sealed->size() < STORED_TAG_BYTES) return std::nullopt;
    return StoredTokenParts{std::move(*nonce), std::move(*sealed)};
}

std::vector<std::uint8_t> hkdf_sha256(std::span<const std::uint8_t> ikm,
                                      std::span<const std::uint8_t> salt,
                                      std::span<const std::uint8_t> info, std::size_t length) {
    std::vector<std::uint8_t> out(length);
    hkdf_into(out.data(), out.size(), ikm, salt, info);
    return out;
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        std::uint32_t cp;
        std::uint32_t min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

}  // namespace detail
}  // namespace quillet::keystore
