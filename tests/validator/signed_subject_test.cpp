// The signed bytes of a domain record, the lenient Base64 decoder and the P-384 keys.
#include "validator/signed_subject.hpp"

#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pem.h>
#include <botan/pkcs8.h>
#include <botan/system_rng.h>
#include <botan/x509_key.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace quillet::validator;

namespace {

std::string text_of(const std::vector<std::uint8_t>& v) {
    return std::string(v.begin(), v.end());
}
std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

// The DER bytes inside a PEM text.
std::vector<std::uint8_t> pem_body(const std::string& pem) {
    std::string b64;
    std::size_t pos = 0;
    while (pos < pem.size()) {
        const std::size_t end = pem.find('\n', pos);
        const std::string line = pem.substr(pos, end == std::string::npos ? end : end - pos);
        // rfind with position 0 tests only the start of the line, so the BEGIN and END lines are
        // dropped and the rest joins into one Base64 text.
        if (line.rfind("-----", 0) != 0) b64 += line;
        // Needed for a last line without a newline: npos + 1 wraps to 0, and the loop would start
        // again from the top.
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return base64_decode(b64);
}

// Generated on first use and then shared by the tests below. A test that needs an unrelated key
// has to generate its own.
const DomainKeyPair& pair() {
    static const DomainKeyPair p = generate_domain_key_pair();
    return p;
}

}  // namespace

// ---- Signed bytes ----

struct BytesCase {
    // Becomes the suffix of the test's name, so it must be unique within the suite and use only
    // letters, digits and underscores.
    const char* name;
    const char* json;      // the subject as it arrives
    const char* expected;  // its signed bytes
};

class SignedBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(SignedBytes, MatchesTheExactSerialization) {
    const auto& c = GetParam();
    EXPECT_EQ(signed_bytes(OrderedJson::parse(c.json)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, SignedBytes,
    ::testing::Values(
        BytesCase{"plain_record",
                  R"({ "url" : "acme.broval.test", "accessUrl": "", "expiration": 1700000000 })",
                  R"({"url":"acme.broval.test","accessUrl":"","expiration":1700000000})"},
        BytesCase{"keys_keep_their_arrival_order", R"({"z": 1, "expiration": 2, "a": 3})",
                  R"({"z":1,"expiration":2,"a":3})"},
        BytesCase{"slash_is_not_escaped", R"({"url": "a\/b/c"})", R"({"url":"a/b/c"})"},
        BytesCase{"non_ascii_as_lower_case_escapes", "{\"url\": \"caf\xc3\xa9 \xe2\x82\xac\"}",
                  R"({"url":"caf\u00e9 \u20ac"})"},
        BytesCase{"above_u_ffff_as_surrogate_pair", "{\"url\": \"\xf0\x9f\x98\x80\"}",
                  R"({"url":"\ud83d\ude00"})"},
        BytesCase{"escaped_surrogate_pair_kept", R"({"url": "\uD83D\uDE00x"})",
                  R"({"url":"\ud83d\ude00x"})"},
        BytesCase{"short_escapes", R"({"url": "q\"b\\n\nr\rt\tb\bf\f"})",
                  R"({"url":"q\"b\\n\nr\rt\tb\bf\f"})"},
        BytesCase{"other_controls_and_del", R"({"url": "\u0001\u001F\u007f\u0000"})",
                  R"({"url":"\u0001\u001f\u007f\u0000"})"},
        BytesCase{"non_ascii_key", "{\"\xc3\xa9url\": 1}", R"({"\u00e9url":1})"},
        BytesCase{
            "integers_and_other_values",
            R"({"n": -42, "big": 18446744073709551615, "t": true, "f": false, "z": null,
                      "list": [1, "x", {}], "o": {"k": []}})",
            R"({"n":-42,"big":18446744073709551615,"t":true,"f":false,"z":null,"list":[1,"x",{}],"o":{"k":[]}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Overwriting the value in place gives "a" the value 3 ahead of "b"; removing and appending the
// key would give a different text and so different signed bytes.
TEST(SignedBytesRepeat, LaterDuplicateKeyKeepsTheFirstPlaceAndTheLastValue) {
    EXPECT_EQ(signed_bytes(OrderedJson::parse(R"({"a": 1, "b": 2, "a": 3})")), R"({"a":3,"b":2})");
}

TEST(SignedBytesRepeat, TextThatIsNotUtf8AndInfiniteNumbersAreRefused) {
    OrderedJson j = OrderedJson::object();
    // Assigned rather than parsed, so the bad bytes reach signed_bytes itself. The byte 0xff
    // cannot occur anywhere in UTF-8.
    j["url"] = std::string("a\xff");
    EXPECT_THROW(signed_bytes(j), std::invalid_argument);
    j["url"] = std::string("\xe2\x82");  // cut short
    EXPECT_THROW(signed_bytes(j), std::invalid_argument);
    j["url"] = std::string("\xc0\xaf");  // overlong slash
    EXPECT_THROW(signed_bytes(j), std::invalid_argument);
    // An infinite number has no faithful text (parsing refuses one; a built value may hold it).
    OrderedJson inf = OrderedJson::object();
    inf["expiration"] = std::numeric_limits<double>::infinity();
    EXPECT_THROW(signed_bytes(inf), std::invalid_argument);
    // A finite fraction is accepted, so the refusal above concerns infinity and not floating-point
    // values as such.
    EXPECT_EQ(signed_bytes(OrderedJson::parse(R"({"e": 1.5})")), R"({"e":1.5})");
}

// ---- Base64 ----

struct B64Case {
    const char* name;
    const char* text;
    const char* decoded;  // null: Base64Error
};

class Base64Decode : public ::testing::TestWithParam<B64Case> {};

TEST_P(Base64Decode, DecodesLenientlyAndRefusesBadPadding) {
    const auto& c = GetParam();
    // Tested as a pointer: "" expects an empty result, and only null expects Base64Error.
    if (c.decoded) {
        EXPECT_EQ(text_of(base64_decode(c.text)), c.decoded);
    } else {
        EXPECT_THROW(base64_decode(c.text), Base64Error);
    }
}

// Skipped characters don't count towards a group: "Q_U-JD" is read as "QUJD" and gives three
// bytes. "QQ" carries 12 bits, one byte and four spare bits, and needs both pads, so "QQ" and
// "QQ=" are refused. "QUJDQ" leaves a single character, six bits, which cannot make a byte. A pad
// counts only where a group can end, so the one in "=QUJD" is passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    ::testing::Values(B64Case{"whole_group", "QUJD", "ABC"}, B64Case{"empty", "", ""},
                      B64Case{"one_pad", "QUI=", "AB"}, B64Case{"two_pads", "QQ==", "A"},
                      B64Case{"foreign_characters_skipped", " Q*U\nJ-D\t", "ABC"},
                      B64Case{"url_safe_characters_skipped", "Q_U-JD", "ABC"},
                      B64Case{"text_after_padding_ignored", "QQ==QUJD", "A"},
                      B64Case{"missing_padding", "QQ", nullptr},
                      B64Case{"short_padding", "QQ=", nullptr},
                      B64Case{"one_character_past_a_group", "QUJDQ", nullptr},
                      B64Case{"only_foreign_characters", "!!!", ""},
                      B64Case{"padding_too_early_is_skipped", "=QUJD", "ABC"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Base64RoundTrip, EveryLengthEncodesAndDecodesBack) {
    std::vector<std::uint8_t> data;
    // At the check, data holds n bytes, so lengths 0 to 69 cover all three remainders modulo 3 and
    // thus each amount of padding.
    for (int n = 0; n < 70; ++n) {
        EXPECT_EQ(base64_decode(base64_encode(data)), data) << n;
        // The cast keeps the low eight bits: the first byte is 255, the second 292 - 256 = 36, so
        // the data is not limited to ASCII.
        data.push_back(static_cast<std::uint8_t>(n * 37 + 255));
    }
    // The round trip would still pass if encoder and decoder shared the same mistake; these fixed
    // texts would not.
    EXPECT_EQ(base64_encode(bytes_of("ABC")), "QUJD");
    EXPECT_EQ(base64_encode(bytes_of("A")), "QQ==");
}

// ---- Keys, signing and verification ----

TEST(DomainKeys, GeneratedPublicKeyIsA120ByteSubjectPublicKeyInfo) {
    const auto der = pem_body(pair().public_pem);
    // A P-384 coordinate takes 48 bytes, so the point is 1 + 48 + 48 = 97 bytes, and the remaining
    // 23 are the DER wrapping that names the algorithm and the curve.
    EXPECT_EQ(der.size(), 120u);
    // The point (last 97 bytes) is uncompressed: 0x04 then x and y.
    EXPECT_EQ(der[der.size() - 97], 0x04);
    EXPECT_NE(pair().private_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
    // The public key is worked out from the private one and must come back as the identical PEM
    // text.
    EXPECT_EQ(DomainPrivateKey(pair().private_pem).public_pem(), pair().public_pem);
}

TEST(DomainKeys, SignatureOfTheSignedBytesVerifiesAndNothingElseDoes) {
    const DomainPrivateKey priv(pair().private_pem);
    const DomainPublicKey pub(pair().public_pem);
    const auto subject =
        OrderedJson::parse(R"({"url": "a.test", "accessUrl": "", "expiration": 5})");
    const auto doc = signed_document(priv, subject);
    // Relies on the document keeping insertion order: the signature must come before the subject.
    ASSERT_EQ(doc.begin().key(), "signature");
    EXPECT_EQ(doc["subject"], subject);
    const auto sig = base64_decode(doc["signature"].get<std::string>());
    EXPECT_TRUE(pub.verify(signed_bytes(subject), sig));
    EXPECT_FALSE(pub.verify(signed_bytes(subject) + " ", sig));
    // The same JSON content with line breaks and indentation. The signature covers exact bytes, so
    // an equal value written differently does not verify.
    EXPECT_FALSE(pub.verify(subject.dump(1), sig));

    const DomainPublicKey other(generate_domain_key_pair().public_pem);
    EXPECT_FALSE(other.verify(signed_bytes(subject), sig));

    // Malformed signatures are invalid, not errors.
    for (const auto& bad : {std::vector<std::uint8_t>{}, bytes_of("not a DER sequence"),
                            std::vector<std::uint8_t>(sig.begin(), sig.end() - 1)})
        EXPECT_FALSE(pub.verify(signed_bytes(subject), bad));
}

TEST(DomainKeys, KeysThatAreNotP384AreRefused) {
    // The right algorithm on the wrong curve: the key is well formed, and only the curve gives a
    // reason to refuse it.
    const Botan::ECDSA_PrivateKey p256(Botan::system_rng(), Botan::EC_Group("secp256r1"));
    // Covers empty text, a PEM envelope whose body is just three zero bytes, the wrong curve, and
    // a private key where a public one belongs. The braces in DomainPublicKey{pem} matter: with
    // parentheses the statement would declare a new variable called pem instead of building a key
    // from this one.
    for (const std::string& pem :
         {std::string(),
          std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
          Botan::X509::PEM_encode(p256), pair().private_pem})
        EXPECT_THROW(DomainPublicKey{pem}, KeyError);
    // The mirror image for private keys, ending with a public key given in place of a private one.
    for (const std::string& pem :
         {std::string("junk"), Botan::PKCS8::PEM_encode(p256), pair().public_pem})
        EXPECT_THROW(DomainPrivateKey{pem}, KeyError);
}

TEST(DomainKeys, TheFormCheckRefusesWhatDoesNotLoadWithoutBuildingTheKey) {
    const Botan::ECDSA_PrivateKey p256(Botan::system_rng(), Botan::EC_Group("secp256r1"));
    const auto der = pem_body(pair().public_pem);
    for (const std::string& pem :
         {std::string(), std::string("not a key"),
          std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
          Botan::X509::PEM_encode(p256), pair().private_pem,
          std::string(der.begin(), der.end() - 1)}) {
        // Shows which input failed, since the loop runs the same assertion for each of them.
        SCOPED_TRACE(pem);
        EXPECT_THROW(check_domain_public_key_form(pem), KeyError);
    }
    EXPECT_NO_THROW(check_domain_public_key_form(pair().public_pem));
    // The raw DER bytes are accepted as well as the PEM text; the same bytes without the last one
    // are refused in the loop above.
    EXPECT_NO_THROW(check_domain_public_key_form(std::string(der.begin(), der.end())));

    // A well-formed envelope around a point that is not on the curve passes the form check; the
    // key itself refuses it when it is built.
    auto off_curve = der;
    // Flips the lowest bit of y. The length and the leading 0x04 stay as they were, but a given x
    // has at most two matching y values, so the changed point falls off the curve.
    off_curve.back() ^= 0x01;
    const std::string pem =
        Botan::PEM_Code::encode(off_curve.data(), off_curve.size(), "PUBLIC KEY");
    EXPECT_NO_THROW(check_domain_public_key_form(pem));
    EXPECT_THROW(DomainPublicKey{pem}, KeyError);
}
