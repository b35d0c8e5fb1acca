/*
 * Writes a JSON value as text by recursive descent, appending to one string created by the public
 * overloads. `put` writes containers and their separators, `put_string` escapes both keys and
 * string values, and the library's `dump` writes the remaining scalars. Stack use grows with the
 * nesting of the value.
 */
#include "util/json_text.hpp"

#include <fmt/format.h>

namespace quillet {

namespace {

void put_string(std::string& out, const std::string& s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        // Unsigned, because where `char` is signed a byte such as 0xC3 would be negative and pass
        // the ASCII test.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                default:
                    if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Decode one UTF-8 sequence; an invalid byte becomes U+FFFD.
        unsigned cp = 0xFFFD;
        size_t len = 1;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else len = 0;
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) {
            cp = 0xFFFD;
            len = 1;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves v = 0xF600: the high ten bits, 0x3D, give d83d and the low ten,
            // 0x200, give de00.
            unsigned v = cp - 0x10000;
            out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
            out += fmt::format("\\u{:04x}", cp);
        }
        i += len;
    }
    out += '"';
}

template <class J>
void put(std::string& out, const J& v) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            put_string(out, it.key());
            out += ": ";
            put(out, it.value());
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            put(out, e);
        }
        out += ']';
    } else if (v.is_string()) {
        put_string(out, v.template get_ref<const std::string&>());
    } else {
        out += v.dump();
    }
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& value) {
    std::string out;
    put(out, value);
    return out;
}

std::string json_text(const nlohmann::json& value) {
    std::string out;
    put(out, value);
    return out;
}

}  // namespace quillet
