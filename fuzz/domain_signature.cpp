// Fuzzes the reading of signed domain records: the document parser, the compact signed bytes,
// the lenient Base64 decoder and the signature check with a fixed key.
//
// Input: one byte that selects what the rest is, then the rest.
//   0: a downloaded signature document; when it is an object with "signature" and "subject",
//      the check runs on it with the fixed key (it must never pass: nothing here is signed);
//   1: a subject; its signed bytes must be ASCII without whitespace outside strings, parse back to
//      the same value with the same key order, and serialize again to the same bytes;
//   2: a Base64 text; what decodes must encode and decode back to the same bytes;
//   3: a subject signed with the fixed key; the check must pass exactly when the subject is
//      complete, unexpired and names a host, and must fail once a byte of the signature changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/bus.hpp"
#include "validator/domain_signature.hpp"
#include "validator/signed_subject.hpp"

using namespace quillet;
using namespace quillet::validator;

namespace {

constexpr std::int64_t kNow = 1'700'000'000;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Fixture {
    DomainKeyPair pair = generate_domain_key_pair();
    DomainPrivateKey private_key{pair.private_pem};
    EngineBus bus;
    DomainSignature service{bus, "updates.invalid", make_options()};

    DomainSignatureOptions make_options() const {
        DomainSignatureOptions o;
        o.public_key_pem = pair.public_pem;
        o.revision = 1;
        return o;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// check_signature, with the failures it documents (wrong padding, a signature that is not text)
// counted as a refusal.
bool checks(const OrderedJson& signature, const OrderedJson& subject) {
    try {
        return fixture().service.check_signature(signature, subject, kNow);
    } catch (const std::invalid_argument&) {
        return false;
    }
}

bool names_a_host(const OrderedJson& v) {
    return v.is_string()
               ? !v.get_ref<const std::string&>().empty()
               : !(v.is_null() || v == false || v == 0 || (v.is_structured() && v.empty()));
}

void document(const std::string& text) {
    const OrderedJson doc = parse_domain_record(text);
    if (!doc.is_object() || !doc.contains("signature") || !doc.contains("subject")) return;
    check(!checks(doc["signature"], doc["subject"]));
}

void subject_bytes(const std::string& text) {
    const OrderedJson subject = parse_domain_record(text);
    if (subject.is_discarded()) return;
    std::string bytes;
    try {
        bytes = signed_bytes(subject);
    } catch (const std::invalid_argument&) {
        return;  // a value without faithful text
    }
    bool in_string = false;
    bool escaped = false;
    for (const char c : bytes) {
        check(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else {
            check(c != ' ');
            if (c == '"') in_string = true;
        }
    }
    const OrderedJson back = OrderedJson::parse(bytes);
    check(back == subject);
    check(signed_bytes(back) == bytes);
}

void base64(const std::string& text) {
    try {
        const auto data = base64_decode(text);
        check(base64_decode(base64_encode(data)) == data);
    } catch (const Base64Error&) {
    }
}

void signed_subject(const std::string& text) {
    const OrderedJson subject = parse_domain_record(text);
    if (subject.is_discarded()) return;
    std::string signature;
    try {
        signature = sign_subject(fixture().private_key, subject);
    } catch (const std::invalid_argument&) {
        return;  // a value without faithful text
    }
    const bool complete = subject.is_object() && subject.contains("url") &&
                          subject.contains("accessUrl") && subject.contains("expiration") &&
                          subject["expiration"].is_number();
    const bool valid = complete && !(subject["expiration"] < kNow) &&
                       (names_a_host(subject["url"]) || names_a_host(subject["accessUrl"]));
    check(checks(signature, subject) == valid);
    std::string altered = signature;
    altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
    check(!checks(altered, subject));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            document(rest);
            break;
        case 1:
            subject_bytes(rest);
            break;
        case 2:
            base64(rest);
            break;
        default:
            signed_subject(rest);
            break;
    }
    return 0;
}
