// Fuzzes the request validators and the body schemas.
//
// Input: one byte that selects what the rest is, then the rest.
//   even first byte: the rest is a text given to Length, Url, Path and FileExtension;
//   odd first byte:  the rest is a JSON document given to the edit and status schemas, with a
//                    domain check that signs every domain (installed once).
//
// Beyond crashes and sanitizer reports, the harness checks what callers rely on: a URL that passes
// has a scheme, "://" and a host with no slash, at sign, question mark or number sign; a path
// that passes has no empty, dot-ended or blank-ended component and none of the forbidden
// characters; a refused extension is the value's own ending; Length refuses only the empty text;
// a validated body passes the schema again unchanged (the conversions are idempotent).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "validator/request_hook.hpp"
#include "validator/schema.hpp"
#include "validator/validators.hpp"

using namespace quillet::validator;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The refusal message of `value`, or none when it passes.
template <class V>
std::optional<std::string> refusal(const V& v, const Json& value) {
    try {
        check(v.validate(value) == value);
        return std::nullopt;
    } catch (const Invalid& e) {
        return std::string(e.what());
    }
}

class SignsEverything : public DomainSignatureCheck {
  public:
    bool validate(const std::optional<std::string>&, const std::string&, std::optional<bool>,
                  bool) override {
        return true;
    }
    bool answers_now(const std::optional<std::string>&) const override { return true; }
};

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

void text_validators(const std::string& s) {
    const Json value = s;
    check(refusal(Length(), value).has_value() == s.empty());

    const auto url = refusal(Url(), value);
    const auto https = refusal(Url("https"), value);
    if (!https) check(!url);
    if (!url) {
        const size_t sep = s.find("://");
        check(sep != std::string::npos && sep > 0 && sep + 3 < s.size());
        check(s.find_first_of("/@?#", sep + 3) == std::string::npos);
        check(s.find(' ') == std::string::npos && s.find('\n') == std::string::npos);
        if (!https) check(lower(s[0]) == 'h' && sep == 5);
    }

    if (!refusal(Path(), value)) {
        check(s.find("//") == std::string::npos && s.find("./") == std::string::npos &&
              s.find(" /") == std::string::npos);
        check(s.empty() || (s.back() != '/' && s.back() != '.' && s.back() != ' '));
        check(s.find_first_of("\":<>|*?\\") == std::string::npos);
    }

    if (const auto ext = refusal(FileExtension(), value)) {
        const std::string head = "Should not have a ";
        const std::string tail = " extension";
        check(ext->compare(0, head.size(), head) == 0);
        const std::string dotted =
            ext->substr(head.size(), ext->size() - head.size() - tail.size());
        check(dotted.size() >= 2 && dotted[0] == '.' && s.size() >= dotted.size());
        check(s.compare(s.size() - dotted.size(), dotted.size(), dotted) == 0);
    }
}

void body_schemas(const std::string& s) {
    static const bool installed = [] {
        set_domain_signature_check(std::make_shared<SignsEverything>());
        return true;
    }();
    (void)installed;
    const Json body = Json::parse(s, nullptr, false);
    if (body.is_discarded()) return;
    for (const Check& schema : {edit_schema(), status_schema()}) {
        try {
            const Json out = schema.validate(body);
            check(out.is_object());
            check(schema.validate(out) == out);
        } catch (const Invalid&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        text_validators(rest);
    else
        body_schemas(rest);
    return 0;
}
