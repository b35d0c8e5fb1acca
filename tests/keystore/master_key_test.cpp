#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "keystore/master_key.hpp"

using namespace quillet::keystore;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes text_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(MasterKeyBase64, EncodesWithPaddingAndDecodesBack) {
    // RFC 4648 test vectors.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(encoded);
        EXPECT_EQ(base64_encode(text_bytes(plain)), encoded);
        EXPECT_EQ(base64_decode(encoded), text_bytes(plain));
    }
    // Every byte value, in each of the three positions of a group.
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    for (std::size_t cut : {254u, 255u, 256u}) {
        const Bytes part(all.begin(), all.begin() + cut);
        EXPECT_EQ(base64_decode(base64_encode(part)), part);
    }
    EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff}), "+/8=");
}

TEST(MasterKeyBase64, RefusesEverythingButPaddedStandardText) {
    const char* refused[] = {
        "Zg",          // no padding
        "Zm8",         // no padding
        "Zg=",         // short padding
        "Z===",        // too much padding
        "====",        // padding alone
        "Zg==Zg==",    // padding before the end
        "Zm=v",        // "=" inside a group
        "Zm9v\n",      // a line end
        " Zm9v",       // a blank
        "Zm9v YmFy",   // a blank inside
        "Zm9-",        // URL-safe alphabet
        "Zm9_",        // URL-safe alphabet
        "Zm\xc3\xa9",  // not ASCII
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_decode(text), std::nullopt);
    }
}

}  // namespace
