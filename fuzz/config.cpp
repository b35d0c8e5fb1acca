// Fuzzes the settings-file reader: parse_local_config over any text, and the UTF-8 check that
// every settings file must pass.
//
// Input: one byte n, then a source name of n % 32 bytes (shortened when the input ends first),
// then the text of the file.
//
// Beyond crashes and sanitizer reports (and time-outs: substitution is bounded), the harness checks
// what callers rely on: the source name only appears in messages, so it never changes whether a
// text is accepted nor what it gives; the UTF-8 check agrees with the keystore's own, independently
// written one, and the text before the offset it reports is well-formed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "keystore/keystore.hpp"
#include "util/config.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The settings of `text`, or none when the parser refuses it with its documented error.
std::optional<quillet::LocalConfig> parse(const std::string& text, const std::string& source) {
    try {
        return quillet::parse_local_config(text, source);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t name_len = std::min<size_t>(data[0] % 32, input.size());
    const std::string source(input.substr(0, name_len));
    const std::string text(input.substr(name_len));

    const size_t bad = quillet::invalid_utf8_offset(text);
    check(bad == std::string_view::npos || bad < text.size());
    check((bad == std::string_view::npos) == quillet::keystore::detail::is_valid_utf8(text));
    if (bad != std::string_view::npos) {
        const std::string_view before = std::string_view(text).substr(0, bad);
        check(quillet::invalid_utf8_offset(before) == std::string_view::npos);
    }

    const auto named = parse(text, source);
    const auto unnamed = parse(text, "config.txt");
    check(named.has_value() == unnamed.has_value());
    if (named) check(*named == *unnamed);
    return 0;
}
