// Fuzzes the reading of stored token texts: the split into nonce and sealed bytes, and the test
// that tells a clear-text token (still to be encrypted at start-up) from an encrypted one.
//
// Input: the text of a user row's access_token column.
//
// Beyond crashes and sanitizer reports, the harness checks what callers rely on: a text that reads
// as parts has a nonce of 24 bytes and room for the tag, and writing those parts back in the stored
// form reads as the same parts; no text is both a clear-text token and an encrypted one (the
// start-up import would otherwise encrypt a token twice, or read a clear one as corrupted).
#include <botan/base64.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keystore/keystore.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace ks = quillet::keystore;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto parts = ks::detail::parse_stored_token(text);
    const bool clear = ks::is_clear_text_token(text);
    check(!(clear && parts));
    if (!parts) return 0;
    check(parts->nonce.size() == ks::detail::STORED_NONCE_BYTES);
    check(parts->sealed.size() >= ks::detail::STORED_TAG_BYTES);

    const std::string again = Botan::base64_encode(parts->nonce.data(), parts->nonce.size()) + "." +
                              Botan::base64_encode(parts->sealed.data(), parts->sealed.size());
    const auto reread = ks::detail::parse_stored_token(again);
    check(reread && reread->nonce == parts->nonce && reread->sealed == parts->sealed);
    check(!ks::is_clear_text_token(again));
    return 0;
}
