#include "validator/validators.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <mutex>
#include <stdexcept>
#include <utility>

#include "validator/patterns.hpp"

namespace quillet::validator {

namespace {

struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// Paths and URLs are matched as Unicode: \s and \w take their Unicode meaning, so a no-break
// space before a slash counts as white space. A text that is not valid UTF-8 fails the search
// (and so is refused). The extension pattern is ASCII and matched byte by byte, so that no
// non-ASCII letter folds onto an ASCII one ("\u017f" onto "s") and any text can be searched.
Code compile(const char* pattern, uint32_t options) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* c = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                  options, &error, &offset, nullptr);
    if (!c) throw std::logic_error("cannot compile a validator pattern");
    return Code(c);
}

// scheme "://" host [":" port], nothing after it (not even a newline).
constexpr const char* URL_PATTERN = R"RE(\A(\w+)://[^:/@#?\s]+(?::[0-9]+)?\z)RE";
constexpr uint32_t UNICODE_MODE = PCRE2_UTF | PCRE2_UCP;

const pcre2_code* url_pattern() {
    static const Code code = compile(URL_PATTERN, UNICODE_MODE | PCRE2_CASELESS);
    return code.get();
}
const pcre2_code* path_pattern() {
    static const Code code = compile(RE_INVALID_PATH_PATTERN, UNICODE_MODE);
    return code.get();
}
const pcre2_code* extension_pattern() {
    static const Code code = compile(RE_INVALID_EXTENSION_PATTERN, PCRE2_CASELESS);
    return code.get();
}

#ifdef __linux__
// Types that the Linux desktops run, install or mount when they are opened.
constexpr const char* LINUX_EXTENSION_PATTERN =
    R"RE((\.(?:desktop|appimage|flatpakref|flatpakrepo|snap|deb|rpm|kdesktop|x86_64|bundle)\z))RE";

const pcre2_code* linux_extension_pattern() {
    static const Code code = compile(LINUX_EXTENSION_PATTERN, PCRE2_CASELESS);
    return code.get();
}
#endif

// True when `s` holds a control character (below U+0020, or DEL), NUL included.
bool has_control(const std::string& s) {
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return true;
    }
    return false;
}

enum class Found { no, yes, invalid_text };

// Searches `s` from byte `from`; on a match `out` receives group `group` (empty when it did not
// take part).
Found search(const pcre2_code* code, const std::string& s, int group = 0,
             std::string* out = nullptr, size_t from = 0) {
    const std::unique_ptr<pcre2_match_data, MatchDataFree> md(
        pcre2_match_data_create_from_pattern(code, nullptr));
    if (!md) throw std::bad_alloc();
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from, 0,
                               md.get(), nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) return Found::no;
    if (rc < 0) {
        if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return Found::invalid_text;
        throw std::runtime_error("pattern search failed");
    }
    if (out) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        out->clear();
        if (group < rc && ov[2 * group] != PCRE2_UNSET)
            *out = s.substr(ov[2 * group], ov[2 * group + 1] - ov[2 * group]);
    }
    return Found::yes;
}

const std::string& as_text(const Json& value) {
    if (!value.is_string()) throw Invalid("Should be a text");
    return value.get_ref<const std::string&>();
}

bool equal_ignoring_ascii_case(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::mutex check_mutex;
std::shared_ptr<DomainSignatureCheck> installed_check;

// The innermost scope's origin on this thread, none outside a scope. A plain pointer to the
// scope's own value: MinGW-w64's emulated thread-local storage frees a thread's variables before
// it runs their destructors, so a thread_local with a destructor crashes the thread that ends.
thread_local const std::optional<std::string>* current_origin = nullptr;

}  // namespace

size_t code_points(const std::string& s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n) {
        const auto b = static_cast<unsigned char>(s[i++]);
        // A lead byte takes up to its number of continuation bytes; any other byte stands alone.
        const size_t more = (b & 0xe0) == 0xc0   ? 1
                            : (b & 0xf0) == 0xe0 ? 2
                            : (b & 0xf8) == 0xf0 ? 3
                                                 : 0;
        for (size_t k = 0;
             k < more && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80; ++k)
            ++i;
    }
    return n;
}

Json Length::validate(const Json& value) const {
    const size_t n = code_points(as_text(value));
    if (n < min_len_ || (max_len_ && n > *max_len_)) {
        throw Invalid("Should have length between " + std::to_string(min_len_) + " and " +
                      (max_len_ ? std::to_string(*max_len_) : std::string("inf")));
    }
    return value;
}

Json Url::validate(const Json& value) const {
    std::string scheme;
    if (search(url_pattern(), as_text(value), 1, &scheme) != Found::yes)
        throw Invalid("Should be an URL");
    if (scheme_ && !equal_ignoring_ascii_case(scheme, *scheme_))
        throw Invalid("Should be " + *scheme_ + " scheme");
    return value;
}

Json Path::validate(const Json& value) const {
    const std::string& text = as_text(value);
    if (has_control(text) || search(path_pattern(), text) != Found::no)
        throw Invalid("Should not contain characters forbidden for path");
    return value;
}

Json NoControl::validate(const Json& value) const {
    if (has_control(as_text(value))) throw Invalid("Should not contain control characters");
    return value;
}

Json FileExtension::validate(const Json& value) const {
    const std::string& text = as_text(value);
    // No extension holds a dot, so only the last dot can start a match: searching from it alone
    // costs the same whatever the length of the path.
    const size_t last_dot = text.rfind('.');
    if (last_dot == std::string::npos) return value;
    std::string ext;
    if (search(extension_pattern(), text, 1, &ext, last_dot) == Found::yes)
        throw Invalid("Should not have a " + ext + " extension");
#ifdef __linux__
    if (search(linux_extension_pattern(), text, 1, &ext, last_dot) == Found::yes)
        throw Invalid("Should not have a " + ext + " extension");
#endif
    return value;
}

void set_domain_signature_check(std::shared_ptr<DomainSignatureCheck> check) {
    std::lock_guard g(check_mutex);
    installed_check = std::move(check);
}

std::shared_ptr<DomainSignatureCheck> domain_signature_check() {
    std::lock_guard g(check_mutex);
    return installed_check;
}

RequestOriginScope::RequestOriginScope(std::optional<std::string> origin)
    : origin_(std::move(origin)), previous_(std::exchange(current_origin, &origin_)) {}

RequestOriginScope::~RequestOriginScope() {
    current_origin = previous_;
}

std::optional<std::string> RequestOriginScope::current() {
    return current_origin ? *current_origin : std::nullopt;
}

Json BrovalDomain::validate(const Json& value) const {
    const std::string& text = as_text(value);
    bool ok = false;
    if (const auto check = domain_signature_check()) {
        // The check is documented never to throw; a failure that escapes it still only refuses.
        try {
            ok = check->validate(RequestOriginScope::current(), text, cau_, fetch_);
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) throw Invalid("Should be a legitimate Broval domain");
    return value;
}

}  // namespace quillet::validator
