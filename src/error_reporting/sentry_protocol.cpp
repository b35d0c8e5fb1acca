/*
 * Turns a log record, a captured stack and merged scopes into event JSON, packs payloads into
 * envelopes, and reads DSN text, envelope bytes and rate-limit headers that come from outside. On
 * the way out, capture_stack yields frames innermost first, make_event bounds and cleans the texts
 * and places the frames through frames_json, and to_wire writes the result as one line that an
 * EnvelopeItem can carry. On the way in, malformed DSNs and envelopes throw, while a malformed
 * rate-limit entry is skipped and its neighbours kept. The one state shared between calls is the
 * cache of named frames, guarded by its own mutex.
 */
#include "error_reporting/sentry_protocol.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <unordered_map>
#include <utility>

#include "log/calendar.hpp"
#include "error_reporting/sentry_system.hpp"
#include "util/json_read.hpp"

namespace quillet::sentry_wire {

namespace {

using nlohmann::json;

// ---- Text ----

bool is_alnum(char c) {
    // The ranges are spelled out so that the answer does not depend on the locale, and a negative
    // char simply fails them, where std::isalnum would have undefined behaviour.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    // True for an empty view, so a caller that needs at least one character has to test for
    // emptiness itself.
    return std::all_of(s.begin(), s.end(), pred);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The result is a view into the caller's buffer and lives no longer than it; text made of blanks
// alone gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Free text (message, exception text, extras) is cut at this many characters, as the
// receiving side would cut it anyway; tag values at the documented 200.
constexpr std::size_t MAX_TEXT_CHARS = 8192;
constexpr std::size_t MAX_TAG_VALUE_CHARS = 200;
constexpr std::size_t MAX_KEY_CHARS = 200;
constexpr std::size_t MAX_SYMBOL_CHARS = 1024;
// Nesting kept of user, contexts and extras; deeper values become null.
constexpr int MAX_JSON_DEPTH = 32;

// `in` as valid UTF-8 of at most `max_chars` characters: each ill-formed sequence (its maximal
// valid prefix, or a single byte) becomes one U+FFFD.
std::string clean_text(std::string_view in, std::size_t max_chars = MAX_TEXT_CHARS) {
    std::string out;
    // A valid character takes at most four bytes. This is only a first guess: ten stray bytes 0xFF
    // grow into ten U+FFFD of three bytes each, and the string then reallocates.
    out.reserve(std::min(in.size(), max_chars * 4));
    std::size_t i = 0;
    std::size_t chars = 0;
    const std::size_t n = in.size();
    // Each round consumes one whole sequence or one ill-formed piece and counts as one character,
    // so the cut at `max_chars` cannot split a sequence.
    while (i < n && chars < max_chars) {
        const auto c = static_cast<unsigned char>(in[i]);
        ++chars;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int need = 0;
        // `lo` and `hi` bound the next continuation byte. Only the second byte has a narrower
        // range for some lead bytes; once it has passed, the loop below puts the full range back.
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c == 0xE0) {
            need = 2;
            lo = 0xA0;  // no overlong forms
        } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
            need = 2;
        } else if (c == 0xED) {
            need = 2;
            hi = 0x9F;  // no surrogates
        } else if (c == 0xF0) {
            need = 3;
            lo = 0x90;
        } else if (c >= 0xF1 && c <= 0xF3) {
            need = 3;
        } else if (c == 0xF4) {
            need = 3;
            hi = 0x8F;  // nothing above U+10FFFF
        } else {
            // Lead bytes that no valid sequence has: stray continuation bytes 80 to BF, C0 and C1
            // (overlong), and F5 to FF (past U+10FFFF). One byte is consumed.
            out += REPLACEMENT;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        // Also stops at the end of the input, so a text ending in E2 82 gives a single U+FFFD for
        // both bytes.
        while (got < need && j < n) {
            const auto d = static_cast<unsigned char>(in[j]);
            if (d < lo || d > hi) break;
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++got;
        }
        if (got == need)
            out.append(in.substr(i, j - i));
        else
            out += REPLACEMENT;
        // The byte that broke the sequence is not consumed but read again as a possible start: E2
        // 41 becomes U+FFFD followed by "A". Likewise E0 80 80 gives three U+FFFD, since 80 is
        // below A0 and each 80 is then a stray byte.
        i = j;
    }
    return out;
}

// A copy of `value` whose texts and keys are valid UTF-8 and bounded; nesting past `depth`
// levels is dropped.
json clean_json(const json& value, int depth = 0) {
    if (value.is_string()) return clean_text(value.get_ref<const std::string&>());
    if (value.is_object()) {
        // The outermost container is at depth 0, so 32 nested containers are kept and one at depth
        // 32 becomes null, while a plain value there survives. This also bounds the recursion.
        if (depth >= MAX_JSON_DEPTH) return nullptr;
        json out = json::object();
        // Keys that become equal once cleaned and cut collapse into one entry, and the one visited
        // last wins.
        for (const auto& [key, item] : value.items())
            out[clean_text(key, MAX_KEY_CHARS)] = clean_json(item, depth + 1);
        return out;
    }
    if (value.is_array()) {
        if (depth >= MAX_JSON_DEPTH) return nullptr;
        json out = json::array();
        for (const auto& item : value) out.push_back(clean_json(item, depth + 1));
        return out;
    }
    // A discarded value would be written as text that is not JSON, and JSON has no binary type, so
    // both become null. Numbers, booleans and null fall through and are copied unchanged.
    if (value.is_binary() || value.is_discarded()) return nullptr;
    return value;
}

// An object merged key by key, `inner`'s keys winning; anything but an object in `inner` adds
// nothing.
void merge_object(json& outer, const json& inner) {
    // The merge is one level deep: {"os": {"a": 1}} merged with {"os": {"b": 2}} leaves {"os":
    // {"b": 2}}. An `outer` that is not an object is replaced, but only when `inner` has an object
    // to offer.
    if (!inner.is_object()) return;
    if (!outer.is_object()) outer = json::object();
    for (const auto& [key, item] : inner.items()) outer[key] = item;
}

const char* level_name(int level) {
    // Levels between the named steps take the name of the step below, so 35 is "warning"; anything
    // under 20, negative values included, is "debug".
    if (level >= 50) return "fatal";
    if (level >= 40) return "error";
    if (level >= 30) return "warning";
    if (level >= 20) return "info";
    return "debug";
}

std::string hex_address(std::uint64_t address) {
    // Room for "0x", the sixteen digits of a full 64-bit value and the terminator. The digits are
    // not padded: 4096 gives "0x1000".
    char buf[2 + 16 + 1];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, address);
    return buf;
}

// ---- JSON reading of outside input ----

// Nesting accepted in envelope headers: far more than the format ever uses.
constexpr int MAX_HEADER_DEPTH = 64;


// Parses one header line as a JSON object; throws std::invalid_argument naming `what`.
json parse_header_line(std::string_view line, const char* what) {
    json value;
    try {
        // The depth limit is handed to the parser so that a deeply nested line is refused during
        // parsing. The error text built below names the header and the kind of failure, not the
        // line's content.
        value = json_read::parse(line, MAX_HEADER_DEPTH);
    } catch (const json_read::Error& e) {
        throw std::invalid_argument(std::string("envelope: ") + what +
                                    (e.too_deep ? " nests too deeply" : " is not valid JSON"));
    }
    if (!value.is_object())
        throw std::invalid_argument(std::string("envelope: ") + what + " is not a JSON object");
    return value;
}

// The deepest stack capture_stack looks at.
constexpr int MAX_STACK_DEPTH = 256;

}  // namespace

// ---- DSN ----

Dsn Dsn::parse(std::string_view text) {
    // What is wrong is named, the text itself never echoed: it may hold the secret key.
    constexpr std::size_t MAX_DSN_LENGTH = 2048;
    if (text.empty()) throw BadDsn("the DSN is empty");
    if (text.size() > MAX_DSN_LENGTH) throw BadDsn("the DSN is longer than 2048 characters");
    // Runs before any splitting, so the checks further down deal with printable ASCII only.
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F)
            throw BadDsn("the DSN holds a blank, a control character or a non-ASCII character");
    }

    Dsn dsn;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        throw BadDsn("the DSN does not start with \"https://\" or \"http://\"");
    dsn.scheme = lower(text.substr(0, scheme_end));
    if (dsn.scheme != "https" && dsn.scheme != "http")
        throw BadDsn("the DSN's scheme is not \"https\" or \"http\"");
    std::string_view rest = text.substr(scheme_end + 3);

    // Tested before the text is split, so that the error names the query or fragment instead of
    // blaming a key, host or path character.
    if (rest.find('?') != std::string_view::npos) throw BadDsn("the DSN has a query (\"?\")");
    if (rest.find('#') != std::string_view::npos) throw BadDsn("the DSN has a fragment (\"#\")");

    const auto path_start = rest.find('/');
    const auto at = rest.find('@');
    // npos is the largest value, so without a slash any "@" counts as being before the path. An
    // "@" after the first slash belongs to the path and does not mark a key.
    if (at == std::string_view::npos || at > path_start)
        throw BadDsn("the DSN has no public key (\"<key>@\" before the host)");
    const std::string_view userinfo = rest.substr(0, at);
    const auto colon = userinfo.find(':');
    // Without a colon the length is npos and the whole user part is the public key.
    const std::string_view public_key = userinfo.substr(0, colon);
    if (public_key.empty()) throw BadDsn("the DSN's public key is empty");
    if (!all_of(public_key, is_alnum))
        throw BadDsn("the DSN's public key holds characters other than letters and digits");
    // A colon with nothing after it is accepted and leaves the secret empty, which auth_header()
    // treats as no secret. A second colon fails the character test.
    if (colon != std::string_view::npos) {
        const std::string_view secret = userinfo.substr(colon + 1);
        if (!all_of(secret, is_alnum))
            throw BadDsn("the DSN's secret key holds characters other than letters and digits");
        dsn.secret_key = secret;
    }
    dsn.public_key = public_key;

    // The part between "@" and the path. For "k@h:90/42", `at` is 1 and `path_start` is 6, so four
    // characters are taken: "h:90". A missing path is let through here and reported once the host
    // and port have been checked.
    std::string_view netloc =
        rest.substr(at + 1, path_start == std::string_view::npos ? std::string_view::npos
                                                                 : path_start - at - 1);
    std::string_view port;
    bool has_port = false;
    // A bracketed host is handled apart because its own colons would otherwise be taken for the
    // start of the port.
    if (!netloc.empty() && netloc.front() == '[') {
        const auto close = netloc.find(']');
        if (close == std::string_view::npos) throw BadDsn("the DSN's IPv6 host has no \"]\"");
        const std::string_view inside = netloc.substr(1, close - 1);
        const bool ok = !inside.empty() && std::all_of(inside.begin(), inside.end(), [](char c) {
            return is_alnum(c) || c == ':' || c == '.' || c == '%';
        }) && inside.find(':') != std::string_view::npos;
        if (!ok) throw BadDsn("the DSN's IPv6 host is not an IPv6 address");
        const std::string_view after = netloc.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw BadDsn("the DSN has text after its IPv6 host");
            port = after.substr(1);
            has_port = true;
        }
        // The brackets stay part of the host, since netloc() appends ":" and the port straight
        // after it.
        dsn.host = lower(netloc.substr(0, close + 1));
    } else {
        const auto port_colon = netloc.find(':');
        std::string_view host = netloc.substr(0, port_colon);
        if (port_colon != std::string_view::npos) {
            port = netloc.substr(port_colon + 1);
            has_port = true;
        }
        if (host.empty()) throw BadDsn("the DSN has no host");
        const bool ok = std::all_of(host.begin(), host.end(), [](char c) {
            return is_alnum(c) || c == '-' || c == '.' || c == '_';
        });
        if (!ok)
            throw BadDsn(
                "the DSN's host holds characters other than letters, digits, \"-\", \".\" and "
                "\"_\"");
        // A leading dot or two dots in a row leave a label empty. A single trailing dot passes, as
        // in a fully qualified name.
        if (host.front() == '.' || host.find("..") != std::string_view::npos)
            throw BadDsn("the DSN's host has an empty label");
        dsn.host = lower(host);
    }
    if (has_port) {
        if (port.empty()) throw BadDsn("the DSN's port is empty");
        // Emptiness was tested above because all_of() accepts an empty port. The limit of five
        // digits keeps std::stoi from overflowing and throwing its own exception; 99999 gets this
        // far and fails the range test.
        if (!all_of(port, is_digit) || port.size() > 5)
            throw BadDsn("the DSN's port is not a number from 1 to 65535");
        const int value = std::stoi(std::string(port));
        if (value < 1 || value > 65535)
            throw BadDsn("the DSN's port is not a number from 1 to 65535");
        // Port 0 was refused, which leaves 0 free to mean "no port given" in netloc().
        dsn.port = value;
    }

    if (path_start == std::string_view::npos)
        throw BadDsn("the DSN has no project id (\"/<project id>\" after the host)");
    const std::string_view path = rest.substr(path_start);
    // `path` begins with a slash, so one is found. "/pre/42" splits into the prefix "/pre" and the
    // project "42"; "/pre/42/" has an empty last segment and is refused.
    const auto last_slash = path.rfind('/');
    const std::string_view project = path.substr(last_slash + 1);
    if (project.empty()) throw BadDsn("the DSN's project id (its last path segment) is empty");
    if (!all_of(project, is_digit)) throw BadDsn("the DSN's project id is not all digits");
    const std::string_view prefix = path.substr(0, last_slash);
    // Each slash must be followed by a character other than a slash. "/a//42" leaves the prefix
    // "/a/", whose last slash has nothing after it, and throws. For "/42" the prefix is empty and
    // the loop does not run.
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char c = prefix[i];
        if (c == '/' && (i + 1 == prefix.size() || prefix[i + 1] == '/'))
            throw BadDsn("the DSN's path has an empty segment");
        if (!(is_alnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == '%'))
            throw BadDsn("the DSN's path holds characters other than letters, digits and -._~%");
    }
    dsn.path = prefix;
    dsn.project_id = project;
    return dsn;
}

std::string Dsn::netloc() const {
    // A port that was written out is kept even when it is the scheme's default.
    return port == 0 ? host : host + ":" + std::to_string(port);
}

std::string Dsn::store_url() const {
    // parse() leaves `path` either empty or starting with a slash and not ending in one, so the
    // pieces join with single slashes: "/pre" and "42" give "/pre/api/42/store/", an empty path
    // gives "/api/42/store/".
    return scheme + "://" + netloc() + path + "/api/" + project_id + "/store/";
}

std::string Dsn::envelope_url() const {
    return scheme + "://" + netloc() + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(std::string_view client) const {
    // The keys go in without quoting because parse() admits only letters and digits in them.
    std::string out = "Sentry sentry_key=" + public_key +
                      ", sentry_version=" + std::to_string(PROTOCOL_VERSION) +
                      ", sentry_client=" + std::string(client);
    if (!secret_key.empty()) out += ", sentry_secret=" + secret_key;
    return out;
}

std::string client_identification(std::string_view version) {
    return std::string(SDK_NAME) + "/" + std::string(version);
}

std::string new_event_id() {
    std::array<unsigned char, 16> bytes{};
    // The system's generator fills all sixteen bytes at once; when it fails, std::random_device
    // gives one byte per draw. That device may throw, and the exception then leaves this function.
    if (!detail::system_random(bytes.data(), bytes.size())) {
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    // A version-4 UUID, as event ids are meant to be.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    // Byte 6 gets the version in its high half and byte 8 the variant in its top two bits: 0xFF
    // becomes 0x4F and 0xBF. The 13th digit of the id is therefore 4 and the 17th is 8, 9, a or b.
    // The id is written as 32 lower-case digits without dashes.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

std::string format_timestamp(double seconds) {
    // Times before the epoch, past the year 9999 or not numbers at all are clamped.
    constexpr std::int64_t MAX_MICROS = 253402300799999999;  // 9999-12-31T23:59:59.999999Z
    std::int64_t micros = 0;
    // NaN needs its own test, since it fails both comparisons and would reach llround, whose
    // result for it is unspecified. It comes out as the epoch, as do zero and negative times.
    if (std::isnan(seconds) || seconds <= 0) {
        micros = 0;
    } else if (seconds >= static_cast<double>(MAX_MICROS) / 1e6) {
        micros = MAX_MICROS;
    } else {
        micros = std::min<std::int64_t>(std::llround(seconds * 1e6), MAX_MICROS);
    }
    // Split only after rounding to whole microseconds, so a carry reaches the seconds: 1.9999996
    // rounds to 2000000 and prints as second 02 with fraction 000000. Splitting first could give a
    // fraction of 1000000.
    const std::time_t whole = static_cast<std::time_t>(micros / 1'000'000);
    std::tm tm{};
    utc_calendar(whole, tm);
    char buf[96];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(micros % 1'000'000));
    return buf;
}

// ---- Stack frames ----

namespace {

// The frames named so far, by address: errors tend to come from the same few places, and naming
// a frame costs a search of the object's symbols (and, for the program's own functions, reading
// its file) while a hit costs a look-up. Bounded: when full it starts over.
class FrameCache {
  public:
    // Fills in the frames it knows; answers whether any is left unnamed.
    bool fill(std::vector<Frame>& frames, std::vector<bool>& known) {
        // `known` must already have one entry per frame. It records which frames were found, so
        // that the caller names only the others and add() stores only those.
        std::lock_guard lock(mutex_);
        bool missing = false;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto it = names_.find(frames[i].instruction_addr);
            known[i] = it != names_.end();
            if (known[i]) {
                frames[i] = it->second;
            } else {
                missing = true;
            }
        }
        return missing;
    }

    void add(const std::vector<Frame>& frames, const std::vector<bool>& known) {
        // The lock is free between fill() and add(), so slow naming does not hold up other
        // threads. Two threads may name the same address meanwhile; emplace then keeps the entry
        // that came first.
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (known[i]) continue;
            // Emptied before the insertion, so the map does not grow past MAX_FRAMES. This can
            // drop entries stored earlier in the same loop, which costs only naming them again.
            if (names_.size() >= MAX_FRAMES) names_.clear();
            names_.emplace(frames[i].instruction_addr, frames[i]);
        }
    }

  private:
    static constexpr std::size_t MAX_FRAMES = 1024;
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, Frame> names_;
};

FrameCache& frame_cache() {
    // Built at first use, which the language guarantees to happen once even when several threads
    // arrive together.
    static detail::NoDestructor<FrameCache> cache;
    return cache.get();
}

}  // namespace

namespace detail {

std::string demangle(const std::string& name) {
    // Without this test a C function called "f" would be read as an encoded type and come back as
    // "float".
    if (name.rfind("_Z", 0) != 0) return name;  // C names and the like stay as they are
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. When it
    // fails, the mangled name is returned, so a frame does not lose its name.
    const std::unique_ptr<char, void (*)(void*)> plain(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    if (status != 0 || !plain) return name;
    return plain.get();
}

}  // namespace detail

// Must not be inlined: __builtin_return_address(0) would then give the return address of the
// enclosing function, and the search for the caller's frame would look for the wrong one.
__attribute__((noinline)) std::vector<Frame> capture_stack(int skip, int max_frames) {
    std::vector<Frame> frames;
    try {
        if (max_frames <= 0) return frames;
        // Both values are bounded so that the request below fits the array: at most 8 + 256 + 256
        // = 520 addresses, exactly its size.
        skip = std::clamp(skip, 0, MAX_STACK_DEPTH);
        max_frames = std::min(max_frames, MAX_STACK_DEPTH);
        // The innermost addresses are inside this function and whatever stands between it and
        // the unwinder (a sanitizer's wrapper of backtrace(), for one); the caller's frame is the
        // one this function returns to.
        constexpr int INTERNAL = 8;
        std::array<void*, 2 * MAX_STACK_DEPTH + INTERNAL> addresses{};
        const int depth = detail::raw_backtrace(addresses.data(), INTERNAL + skip + max_frames);
        void* const caller = __builtin_return_address(0);
        // Used when the caller's address is not among the first INTERNAL entries: only the
        // innermost frame is then left out. With the caller found at index 2 and `skip` 1, the
        // result starts at index 3.
        int first = 1;
        for (int i = 0; i < std::min(depth, INTERNAL); ++i) {
            if (addresses[i] == caller) {
                first = i;
                break;
            }
        }
        first += skip;
        // The stack is no deeper than what is to be skipped, so the result is empty.
        if (depth <= first) return frames;
        frames.resize(static_cast<std::size_t>(std::min(depth - first, max_frames)));
        // The addresses are stored before any naming, so if naming throws, the frames returned
        // still say where they are.
        for (std::size_t i = 0; i < frames.size(); ++i)
            frames[i].instruction_addr =
                reinterpret_cast<std::uintptr_t>(addresses[i + static_cast<std::size_t>(first)]);
        std::vector<bool> known(frames.size());
        if (frame_cache().fill(frames, known)) {
            // Made only when the cache lacks a frame, so a repeated error from a known place needs
            // no symbol search at all.
            detail::FrameNamer namer;
            for (std::size_t i = 0; i < frames.size(); ++i)
                if (!known[i]) namer.name(frames[i]);
            frame_cache().add(frames, known);
        }
    } catch (...) {
        // Out of memory: the frames gathered so far are what there is.
    }
    return frames;
}

nlohmann::json frames_json(const std::vector<Frame>& innermost_first,
                           std::string_view app_package) {
    json frames = json::array();
    // Walked backwards because the event format wants the outermost call first: leaf, mid, main
    // becomes main, mid, leaf.
    for (auto it = innermost_first.rbegin(); it != innermost_first.rend(); ++it) {
        json frame = json::object();
        frame["instruction_addr"] = hex_address(it->instruction_addr);
        if (!it->function.empty()) frame["function"] = clean_text(it->function, MAX_SYMBOL_CHARS);
        if (!it->package.empty()) frame["package"] = clean_text(it->package, MAX_SYMBOL_CHARS);
        if (it->image_addr != 0) frame["image_addr"] = hex_address(it->image_addr);
        // Compares the package as captured, not the cleaned and cut copy. With an empty
        // `app_package` no frame is marked, even one whose package is unknown.
        frame["in_app"] = !app_package.empty() && it->package == app_package;
        frames.push_back(std::move(frame));
    }
    return frames;
}

// ---- Scopes and events ----

Scope Scope::merged_with(const Scope& inner) const {
    Scope out = *this;
    // The user is replaced as a whole, unlike the other parts: an outer user with a name and an id
    // loses the id when the inner one has just a name. A null or {} user inside keeps the outer
    // one.
    if (!inner.user.empty()) out.user = inner.user;
    for (const auto& [key, value] : inner.tags) out.tags[key] = value;
    merge_object(out.contexts, inner.contexts);
    merge_object(out.extra, inner.extra);
    return out;
}

nlohmann::json make_event(const LogEvent& record, const Scope& scope, const EventSettings& settings,
                          const std::string& event_id) {
    json event = json::object();
    event["event_id"] = clean_text(event_id, 64);
    event["timestamp"] = format_timestamp(record.timestamp);
    event["platform"] = "native";
    event["level"] = level_name(record.level);
    // Trimmed before the test, so a logger name made of blanks is left out like an empty one.
    const std::string logger = clean_text(trim(record.logger), MAX_KEY_CHARS);
    if (!logger.empty()) event["logger"] = logger;
    event["message"] = {{"formatted", clean_text(record.message)}};

    json frames = frames_json(record.frames, settings.app_package);
    // The stack goes to one place only: to the exception when the record has one, else to the
    // current thread. Without frames the stack trace is omitted, but the exception itself is still
    // sent.
    if (!record.exception_type.empty()) {
        json exception = {{"type", clean_text(record.exception_type, MAX_KEY_CHARS)},
                          {"value", clean_text(record.exception_value)}};
        if (!frames.empty()) exception["stacktrace"] = {{"frames", std::move(frames)}};
        // json::array is spelled out because a braced list of a single JSON value may be taken for
        // the value itself, depending on the compiler.
        event["exception"] = {{"values", json::array({std::move(exception)})}};
    } else if (!frames.empty()) {
        // An id of 0 means that the record carries none. The thread building the event then stands
        // in, which fits as long as the event is built on the thread that logged.
        const std::uint64_t thread = record.thread_id != 0
                                         ? record.thread_id
                                         : detail::current_thread_id();
        json current = {
            {"id", thread}, {"current", true}, {"stacktrace", {{"frames", std::move(frames)}}}};
        event["threads"] = {{"values", json::array({std::move(current)})}};
    }

    json tags = json::object();
    for (const auto& [key, value] : scope.tags) {
        // A tag value is one line.
        std::string text = clean_text(value, MAX_TAG_VALUE_CHARS);
        std::replace(text.begin(), text.end(), '\n', ' ');
        // Tag names that become equal once cleaned and cut share one entry, and the last one
        // visited wins.
        tags[clean_text(key, MAX_KEY_CHARS)] = std::move(text);
    }
    event["tags"] = std::move(tags);
    // A part that is not an object is sent as {}, so user, contexts and extra are present in each
    // event; release, environment and server name are left out when empty.
    event["user"] = scope.user.is_object() ? clean_json(scope.user) : json::object();
    event["contexts"] = scope.contexts.is_object() ? clean_json(scope.contexts) : json::object();
    event["extra"] = scope.extra.is_object() ? clean_json(scope.extra) : json::object();
    if (!settings.release.empty()) event["release"] = clean_text(settings.release, MAX_KEY_CHARS);
    if (!settings.environment.empty())
        event["environment"] = clean_text(settings.environment, MAX_KEY_CHARS);
    if (!settings.server_name.empty())
        event["server_name"] = clean_text(settings.server_name, MAX_KEY_CHARS);
    event["sdk"] = {{"name", SDK_NAME},
                    {"version", clean_text(settings.sdk_version, MAX_KEY_CHARS)}};
    return event;
}

std::string to_wire(const nlohmann::json& value) {
    // Compact output with newlines inside strings escaped keeps the value on one line, which
    // envelope headers depend on. The replace handler turns ill-formed UTF-8 into U+FFFD where
    // dump() would otherwise throw, which matters for headers that have not been through
    // clean_json.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- Envelopes ----

EnvelopeItem EnvelopeItem::from_event(const nlohmann::json& event) {
    return from_json("event", event);
}

EnvelopeItem EnvelopeItem::from_json(std::string_view type, const nlohmann::json& payload) {
    EnvelopeItem item;
    item.headers = {{"type", std::string(type)}};
    // The payload becomes text here, so later changes to the JSON do not reach the item, and its
    // byte count is what serialize() writes as the length.
    item.payload = to_wire(payload);
    return item;
}

std::string EnvelopeItem::type() const {
    if (!headers.is_object()) return {};
    const auto it = headers.find("type");
    if (it == headers.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string EnvelopeItem::data_category() const {
    // A missing type reads as empty text and, like an unknown one, ends up as "default". Note that
    // an "event" is counted as "error".
    const std::string t = type();
    if (t == "event") return "error";
    if (t == "transaction") return "transaction";
    if (t == "session" || t == "sessions") return "session";
    if (t == "attachment") return "attachment";
    if (t == "client_report") return "internal";
    if (t == "profile") return "profile";
    if (t == "check_in") return "monitor";
    return "default";
}

std::string Envelope::serialize() const {
    std::string out = to_wire(headers.is_object() ? headers : json::object());
    out += '\n';
    for (const auto& item : items) {
        json item_headers = item.headers.is_object() ? item.headers : json::object();
        // Set on a copy and overwriting any length already there, so it matches the payload's
        // bytes. It lets a payload hold newlines: "a\nb" is written with length 3, and the newline
        // added after it is not counted.
        item_headers["length"] = item.payload.size();
        out += to_wire(item_headers);
        out += '\n';
        out += item.payload;
        out += '\n';
    }
    return out;
}

Envelope Envelope::parse(std::string_view bytes) {
    Envelope envelope;
    auto line_end = bytes.find('\n');
    envelope.headers = parse_header_line(bytes.substr(0, line_end), "the envelope header");
    if (line_end == std::string_view::npos) return envelope;  // empty, no final newline
    std::size_t pos = line_end + 1;
    // The newline after the last item leaves `pos` at the end, which finishes the loop without
    // looking for another header.
    while (pos < bytes.size()) {
        line_end = bytes.find('\n', pos);
        if (line_end == std::string_view::npos)
            throw std::invalid_argument("envelope: an item header is not followed by a newline");
        EnvelopeItem item;
        item.headers = parse_header_line(bytes.substr(pos, line_end - pos), "an item header");
        const auto type = item.headers.find("type");
        if (type == item.headers.end() || !type->is_string())
            throw std::invalid_argument("envelope: an item header has no \"type\"");
        pos = line_end + 1;
        const auto length = item.headers.find("length");
        if (length != item.headers.end()) {
            // The parser may hold a non-negative integer as signed or unsigned, so both are
            // accepted. A fraction such as 3.0 is refused.
            if (!length->is_number_unsigned() && !(length->is_number_integer() && *length >= 0))
                throw std::invalid_argument(
                    "envelope: an item's \"length\" is not a non-negative integer");
            const auto n = length->get<std::uint64_t>();
            // `pos` is at most the size here, so the subtraction cannot wrap, whereas `pos + n`
            // could with a length close to the 64-bit maximum.
            if (n > bytes.size() - pos)
                throw std::invalid_argument("envelope: an item's payload ends early");
            item.payload = bytes.substr(pos, static_cast<std::size_t>(n));
            pos += static_cast<std::size_t>(n);
            // The newline may be missing after the last item, but any other byte there means that
            // the length was wrong.
            if (pos < bytes.size()) {
                if (bytes[pos] != '\n')
                    throw std::invalid_argument(
                        "envelope: an item's payload is not followed by a newline");
                ++pos;
            }
        } else {
            // Without a length the payload runs to the next newline, or to the end of the bytes,
            // so it cannot contain a newline itself.
            const auto end = bytes.find('\n', pos);
            item.payload = bytes.substr(pos, end == std::string_view::npos ? end : end - pos);
            pos = end == std::string_view::npos ? bytes.size() : end + 1;
        }
        envelope.items.push_back(std::move(item));
    }
    return envelope;
}

// ---- Rate limits ----

namespace {

// Seconds as digits with an optional fraction ("60", "60.5"); no sign, no exponent. Values past
// MAX_RATE_LIMIT_SECONDS come back as that bound.
std::optional<double> parse_seconds(std::string_view s) {
    const auto dot = s.find('.');
    const std::string_view whole = s.substr(0, dot);
    const std::string_view fraction =
        dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    // One side of the dot may be empty: ".5" is 0.5 and "5." is 5, but "." alone is refused. A
    // second dot lands in the fraction and fails the digit test.
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (!all_of(whole, is_digit) || !all_of(fraction, is_digit)) return std::nullopt;
    double value = 0;
    for (const char c : whole) {
        value = value * 10 + (c - '0');
        // Checked at each digit, so a very long number stops at the bound instead of growing to
        // infinity.
        if (value > MAX_RATE_LIMIT_SECONDS) return MAX_RATE_LIMIT_SECONDS;
    }
    double scale = 0.1;
    for (const char c : fraction) {
        // Digits beyond about the ninth decimal place no longer count. "60.5" reaches 60 in the
        // loop above and gains 5 * 0.1 here.
        if (scale < 1e-9) break;
        value += (c - '0') * scale;
        scale /= 10;
    }
    return std::min(value, MAX_RATE_LIMIT_SECONDS);
}

// `s` without the blanks that the header may carry anywhere.
std::string without_blanks(std::string_view s) {
    std::string out;
    for (const char c : s)
        if (!is_blank(c)) out += c;
    return out;
}

}  // namespace

std::vector<RateLimit> parse_rate_limits(std::string_view header) {
    std::vector<RateLimit> limits;
    try {
        std::size_t start = 0;
        // Each entry reads "seconds:categories:rest", and what follows the second colon is
        // ignored. "60:error;transaction:organization, 10::key" gives 60 seconds for two
        // categories and 10 seconds with an empty list, which in this header stands for all
        // categories.
        while (start <= header.size()) {
            auto end = header.find(',', start);
            if (end == std::string_view::npos) end = header.size();
            const std::string entry = without_blanks(header.substr(start, end - start));
            // Moved on before the entry is examined, so that the `continue` of a bad entry goes to
            // the next one instead of repeating it. After the last entry it passes the size and
            // ends the loop.
            start = end + 1;
            const auto first_colon = entry.find(':');
            if (first_colon == std::string::npos) continue;
            const auto seconds = parse_seconds(std::string_view(entry).substr(0, first_colon));
            if (!seconds) continue;
            const auto second_colon = entry.find(':', first_colon + 1);
            const std::string_view categories = std::string_view(entry).substr(
                first_colon + 1, second_colon == std::string::npos
                                     ? std::string::npos
                                     : second_colon - first_colon - 1);
            RateLimit limit;
            limit.seconds = *seconds;
            std::size_t c = 0;
            while (c <= categories.size()) {
                auto semi = categories.find(';', c);
                if (semi == std::string_view::npos) semi = categories.size();
                // Empty names are dropped, so "error;;session" gives two categories.
                if (semi > c) limit.categories.emplace_back(categories.substr(c, semi - c));
                c = semi + 1;
            }
            // Added only when complete, so if memory runs out midway, the list returned holds no
            // half-read limit.
            limits.push_back(std::move(limit));
        }
    } catch (...) {
        // Out of memory: the limits read so far.
    }
    return limits;
}

}  // namespace quillet::sentry_wire
