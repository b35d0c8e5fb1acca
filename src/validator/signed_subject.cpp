#include "validator/signed_subject.hpp"

#include <botan/alg_id.h>
#include <botan/asn1_oid.h>
#include <botan/ber_dec.h>
#include <botan/data_src.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/pem.h>
#include <botan/pk_keys.h>
#include <botan/pkcs8.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>
#include <botan/x509_key.h>

#include <array>
#include <cmath>

namespace quillet::validator {

namespace {

constexpr const char* kPadding = "EMSA1(SHA-384)";
constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, std::uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The next code point of UTF-8 text at `i` (advanced past it); std::invalid_argument when the
// bytes there are not well-formed UTF-8.
std::uint32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // extra counts the continuation bytes and min is the smallest code point that needs this
    // length. For C3 BC, extra is 1 and cp starts at 3; the loop then gives (3 << 6) | 0x3C =
    // 0xFC.
    int extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, min = 0x10000;
    } else {
        throw std::invalid_argument("subject text is not UTF-8");
    }
    // Checked before the loop reads ahead: with i at the last byte and extra 1, i + 1 equals the
    // size and the text is cut off.
    if (i + extra >= s.size()) throw std::invalid_argument("subject text is not UTF-8");
    for (int k = 1; k <= extra; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) throw std::invalid_argument("subject text is not UTF-8");
        cp = (cp << 6) | (c & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
    // below its min of 0x80, so one character cannot be spelled in two ways.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        throw std::invalid_argument("subject text is not UTF-8");
    i += extra + 1;
    return cp;
}

void append_string(std::string& out, const std::string& s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const std::uint32_t cp = next_code_point(s, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (cp >= 0x20 && cp < 0x7F) {
                    out += static_cast<char>(cp);
                } else if (cp < 0x10000) {
                    append_u_escape(out, cp);
                } else {
                    // U+1F600 gives v = 0xF600, so the pair is 0xD800 + 0x3D = d83d and 0xDC00 +
                    // 0x200 = de00.
                    const std::uint32_t v = cp - 0x10000;
                    append_u_escape(out, 0xD800 + (v >> 10));
                    append_u_escape(out, 0xDC00 + (v & 0x3FF));
                }
        }
    }
    out += '"';
}

// Appends recursively, one call level per level of nesting. Text already appended stays in out
// when a nested string or number throws; signed_bytes keeps that buffer local, so no partial text
// escapes.
void append_value(std::string& out, const OrderedJson& v) {
    switch (v.type()) {
        case OrderedJson::value_t::object: {
            out += '{';
            bool first = true;
            // Items come in stored order, not sorted; the same members in another order give other
            // bytes and need another signature.
            for (const auto& [key, value] : v.items()) {
                if (!first) out += ',';
                first = false;
                append_string(out, key);
                out += ':';
                append_value(out, value);
            }
            out += '}';
            break;
        }
        case OrderedJson::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                append_value(out, item);
            }
            out += ']';
            break;
        }
        case OrderedJson::value_t::string:
            append_string(out, v.get_ref<const std::string&>());
            break;
        case OrderedJson::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case OrderedJson::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case OrderedJson::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case OrderedJson::value_t::number_float:
            // An infinite value (a number too large for a double) has no faithful JSON text.
            if (!std::isfinite(v.get<double>()))
                throw std::invalid_argument("subject number is out of range");
            out += v.dump();
            break;
        case OrderedJson::value_t::null:
        case OrderedJson::value_t::binary:
        case OrderedJson::value_t::discarded:
            out += v.dump();
            break;
    }
}

// Maps a byte to its six-bit value, with -1 for bytes outside the alphabet; '=' is among these and
// has to be handled before the lookup.
constexpr std::array<std::int8_t, 256> make_b64_table() {
    std::array<std::int8_t, 256> t{};
    for (auto& x : t) x = -1;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kB64 = make_b64_table();

// P-384 by its object identifier: naming it by text would link the library's whole table of
// names.
const Botan::EC_Group& curve() {
    static const Botan::EC_Group group(Botan::OID({1, 3, 132, 0, 34}));
    return group;
}

// The public point of a SubjectPublicKeyInfo (PEM "PUBLIC KEY", or its DER) of an ECDSA key on
// P-384 named by its identifier; KeyError for anything else.
std::vector<std::uint8_t> p384_public_point(std::string_view pem) {
    bool ec_p384 = false;
    std::vector<std::uint8_t> point;
    try {
        Botan::DataSource_Memory src(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size());
        Botan::secure_vector<std::uint8_t> der;
        if (!pem.empty() && static_cast<unsigned char>(pem.front()) == 0x30) {  // a DER SEQUENCE
            der.assign(reinterpret_cast<const std::uint8_t*>(pem.data()),
                       reinterpret_cast<const std::uint8_t*>(pem.data()) + pem.size());
        } else {
            std::string label;
            der = Botan::PEM_Code::decode(src, label);
            if (label != "PUBLIC KEY")
                throw KeyError("the domain verification key is not a public key");
        }
        Botan::AlgorithmIdentifier algorithm;
        Botan::BER_Decoder(der)
            .start_cons(Botan::SEQUENCE)
            .decode(algorithm)
            .decode(point, Botan::BIT_STRING)
            .end_cons()
            .verify_end();
        Botan::OID curve_oid;
        Botan::BER_Decoder(algorithm.get_parameters()).decode(curve_oid).verify_end();
        ec_p384 = algorithm.get_oid() == Botan::OID({1, 2, 840, 10045, 2, 1}) &&
                  curve_oid == Botan::OID({1, 3, 132, 0, 34}) && !point.empty();
    } catch (const KeyError&) {
        throw;
    } catch (const std::exception& e) {
        throw KeyError(std::string("the domain verification key does not load: ") + e.what());
    }
    if (!ec_p384) throw KeyError("the domain verification key is not an ECDSA key on P-384");
    return point;
}

}  // namespace

std::string signed_bytes(const OrderedJson& subject) {
    std::string out;
    append_value(out, subject);
    return out;
}

std::vector<std::uint8_t> base64_decode(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    // quad_pos counts the data characters of the current group and left holds their bits not yet
    // written. For TWE= the values 19 and 22 give byte 77 and leave 6, then 4 gives byte 97, and
    // the single pad completes the group.
    int quad_pos = 0;
    int pads = 0;
    std::uint32_t left = 0;
    for (const char ch : text) {
        if (ch == '=') {
            // Padding that completes a group of two or three data characters ends the text.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const int v = kB64[static_cast<unsigned char>(ch)];
        if (v < 0) continue;
        // Padding counts only when no data character comes between: in TQ=E= the first pad is
        // forgotten at E, and the last one completes a group of three.
        pads = 0;
        switch (quad_pos) {
            case 0:
                left = static_cast<std::uint32_t>(v), quad_pos = 1;
                break;
            case 1:
                out.push_back(static_cast<std::uint8_t>((left << 2) | (v >> 4)));
                left = v & 0x0F, quad_pos = 2;
                break;
            case 2:
                out.push_back(static_cast<std::uint8_t>((left << 4) | (v >> 2)));
                left = v & 0x03, quad_pos = 3;
                break;
            default:
                out.push_back(
                    static_cast<std::uint8_t>((left << 6) | static_cast<std::uint32_t>(v)));
                quad_pos = 0;
        }
    }
    // One leftover character holds six bits, too few for a byte, so no padding could complete it.
    if (quad_pos == 1)
        throw Base64Error("Invalid base64-encoded string: one data character past a whole group");
    if (quad_pos != 0) throw Base64Error("Incorrect padding");
    return out;
}

std::string base64_encode(const std::vector<std::uint8_t>& data) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        // The last group may hold one or two bytes. The single byte 0x4D makes group 0x4D0000,
        // whose first two sextets are 19 and 16, giving TQ==.
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        if (n > 1) group |= std::uint32_t{data[i + 1]} << 8;
        if (n > 2) group |= data[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += n > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += n > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

void check_domain_public_key_form(std::string_view pem) {
    p384_public_point(pem);
}

DomainPublicKey::DomainPublicKey(std::string_view pem) {
    const std::vector<std::uint8_t> point = p384_public_point(pem);
    try {
        // The point is decoded and checked to lie on the curve here.
        key_ = std::make_shared<const Botan::ECDSA_PublicKey>(curve(), curve().OS2ECP(point));
    } catch (const std::exception& e) {
        throw KeyError(std::string("the domain verification key does not load: ") + e.what());
    }
}

bool DomainPublicKey::verify(std::string_view message,
                             const std::vector<std::uint8_t>& signature) const {
    Botan::PK_Verifier verifier(*key_, kPadding, Botan::DER_SEQUENCE);
    return verifier.verify_message(reinterpret_cast<const std::uint8_t*>(message.data()),
                                   message.size(), signature.data(), signature.size());
}

DomainPrivateKey::DomainPrivateKey(std::string_view pem) {
    std::unique_ptr<Botan::Private_Key> key;
    try {
        Botan::DataSource_Memory src(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size());
        key = Botan::PKCS8::load_key(src);
    } catch (const std::exception& e) {
        throw KeyError(std::string("the signing key does not load: ") + e.what());
    }
    const auto* ec = dynamic_cast<const Botan::ECDSA_PrivateKey*>(key.get());
    if (!ec || ec->domain() != curve())
        throw KeyError("the signing key is not an ECDSA key on P-384");
    key_ = std::move(key);
}

std::vector<std::uint8_t> DomainPrivateKey::sign(std::string_view message) const {
    Botan::PK_Signer signer(*key_, Botan::system_rng(), kPadding, Botan::DER_SEQUENCE);
    return signer.sign_message(reinterpret_cast<const std::uint8_t*>(message.data()),
                               message.size(), Botan::system_rng());
}

std::string DomainPrivateKey::public_pem() const {
    return Botan::X509::PEM_encode(*key_);
}

DomainKeyPair generate_domain_key_pair() {
    const Botan::ECDSA_PrivateKey key(Botan::system_rng(), curve());
    // Both texts come from the same key object; X509::PEM_encode writes only its public half.
    return {Botan::PKCS8::PEM_encode(key), Botan::X509::PEM_encode(key)};
}

std::string sign_subject(const DomainPrivateKey& key, const OrderedJson& subject) {
    return base64_encode(key.sign(signed_bytes(subject)));
}

OrderedJson signed_document(const DomainPrivateKey& key, const OrderedJson& subject) {
    OrderedJson doc = OrderedJson::object();
    // The signature covers the subject alone, not this wrapper. Readers must keep the subject's
    // key order to rebuild the same bytes.
    doc["signature"] = sign_subject(key, subject);
    doc["subject"] = subject;
    return doc;
}

}  // namespace quillet::validator
