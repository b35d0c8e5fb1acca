/*
 * Implements the checks as small structs, each of which returns the value, possibly converted, or
 * throws Invalid. The factory functions at the end wrap them in the shared Check type. Composite
 * checks call Check::validate on their members, so a refusal deep inside a body unwinds through
 * each enclosing map, which adds its key to the path.
 */
#include "validator/schema.hpp"

#include <cstdint>
#include <string_view>

namespace quillet::validator {

Json Check::validate(const Json& value) const {
    try {
        return self_->run(value);
    } catch (const Invalid&) {
        // Invalid is itself a std::exception, so it must be caught first; the handler below would
        // rebuild it without its key path.
        throw;
    } catch (const std::exception& e) {
        throw Invalid(e.what());
    }
}

namespace {

struct TextCheck {
    Json validate(const Json& v) const {
        if (!v.is_string()) throw Invalid("Should be a text");
        return v;
    }
};

struct IntegerCheck {
    Json validate(const Json& v) const {
        if (!v.is_number_integer()) throw Invalid("Should be an integer");
        return v;
    }
};

struct MapCheck {
    Json validate(const Json& v) const {
        if (!v.is_object()) throw Invalid("Should be a map");
        return v;
    }
};

struct ListCheck {
    Check item;
    Json validate(const Json& v) const {
        if (!v.is_array()) throw Invalid("Should be a list");
        Json out = Json::array();
        for (const auto& e : v) out.push_back(item.validate(e));
        return out;
    }
};

struct LiteralCheck {
    Json expected;
    Json validate(const Json& v) const {
        // dump() writes JSON, so a refused text reads: Should be "CFS", quotes included.
        if (v != expected) throw Invalid("Should be " + expected.dump());
        return v;
    }
};

struct AllOfCheck {
    std::vector<Check> checks;
    Json validate(const Json& v) const {
        // With no checks in the list, the value comes back unchanged.
        Json cur = v;
        for (const auto& c : checks) cur = c.validate(cur);
        return cur;
    }
};

// Length in bytes of the white-space character that starts at `s[i]`, or 0.
size_t space_at(std::string_view s, size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || (b >= 0x09 && b <= 0x0d) || (b >= 0x1c && b <= 0x1f)) return 1;
    // Returns the decoded code point, not a length, or 0 when the text ends early or a
    // continuation byte is malformed. For the bytes C2 A0, 0x02 shifted left by six plus 0x20
    // gives 0xa0, a no-break space.
    auto cp_len = [&](size_t n) -> uint32_t {
        if (i + n > s.size()) return 0;
        uint32_t cp = b & (n == 2 ? 0x1f : 0x0f);
        for (size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) return 0;
            cp = (cp << 6) | (c & 0x3f);
        }
        return cp;
    };
    if ((b & 0xe0) == 0xc0) {
        const uint32_t cp = cp_len(2);
        return (cp == 0x85 || cp == 0xa0) ? 2 : 0;
    }
    if ((b & 0xf0) == 0xe0) {
        const uint32_t cp = cp_len(3);
        const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                           cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
        return space ? 3 : 0;
    }
    return 0;
}

// Start of the trailing white-space character that ends at `end` (exclusive), or `end`.
size_t space_before(std::string_view s, size_t end) {
    // Steps back one to three bytes and accepts a start only if the character there fills the gap
    // exactly. For E3 80 80, the two continuation bytes give 0, then E3 gives 3.
    for (size_t n = 1; n <= 3 && n <= end; ++n) {
        const size_t start = end - n;
        if (space_at(s, start) == n) return start;
    }
    return end;
}

struct StripCheck {
    Json validate(const Json& v) const {
        if (!v.is_string()) throw Invalid("Should be a text");
        const std::string_view s = v.get_ref<const std::string&>();
        size_t b = 0;
        while (b < s.size()) {
            const size_t n = space_at(s, b);
            if (n == 0) break;
            b += n;
        }
        size_t e = s.size();
        // A text of nothing but blanks has already moved b to the end, so this loop is skipped and
        // the result is empty.
        while (e > b) {
            const size_t p = space_before(s, e);
            if (p == e) break;
            e = p;
        }
        return std::string(s.substr(b, e - b));
    }
};

struct UpperCheck {
    Json validate(const Json& v) const {
        if (!v.is_string()) throw Invalid("Should be a text");
        std::string s = v.get<std::string>();
        // Bytes of multi-byte UTF-8 characters fall outside a to z and stay untouched.
        for (auto& c : s)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return s;
    }
};

struct KeysCheck {
    std::vector<Key> members;
    Extra extra;
    Json validate(const Json& v) const {
        if (!v.is_object()) throw Invalid("Should be a map");
        Json out = Json::object();
        for (const auto& m : members) {
            const auto it = v.find(m.name);
            if (it == v.end()) {
                if (m.required) throw Invalid("Required key is missing", m.name);
                // A missing optional key stays missing in the result, whereas one present as null
                // still goes through its check.
                continue;
            }
            try {
                out[m.name] = m.check.validate(*it);
            } catch (const Invalid& e) {
                // The path grows from the inside out: a refusal at "b" within the map under "a"
                // becomes "a.b". The message itself is unchanged.
                throw Invalid(e.what(),
                              e.key_path().empty() ? m.name : m.name + "." + e.key_path());
            }
        }
        // Runs after the named keys, so a missing or refused named key is reported ahead of an
        // unknown one.
        if (extra == Extra::refuse) {
            for (const auto& [k, _] : v.items()) {
                bool named = false;
                for (const auto& m : members) named = named || m.name == k;
                if (!named) throw Invalid("Key is not allowed", k);
            }
        }
        return out;
    }
};

}  // namespace

Check text() {
    return TextCheck{};
}
Check integer() {
    return IntegerCheck{};
}
Check map() {
    return MapCheck{};
}
Check list_of(Check item) {
    return ListCheck{std::move(item)};
}
Check literal(Json expected) {
    return LiteralCheck{std::move(expected)};
}
Check all_of(std::vector<Check> checks) {
    return AllOfCheck{std::move(checks)};
}
Check strip() {
    return StripCheck{};
}
Check upper() {
    return UpperCheck{};
}
Check keys(std::vector<Key> members, Extra extra) {
    return KeysCheck{std::move(members), extra};
}

}  // namespace quillet::validator
