/*
 * Renders brace templates at run time. format_strict scans the template once, resolves each field
 * to an FmtArg and appends that argument's plain text, its quoted form or the result of a format
 * spec. An argument holds either a typed value or a fixed pair of texts, and the pair wins when
 * present. Failures travel as exceptions up to safe_format_list, which turns them into readable
 * text.
 */
#include "log/format.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace quillet::log {

FmtArg FmtArg::text(std::string display, std::string repr) {
    FmtArg a;
    a.fixed_ = std::make_pair(std::move(display), std::move(repr));
    return a;
}

namespace {
std::string float_text(double d) {
    // Not-a-number and infinity go first, because the ".0" rule below would turn "inf" into
    // "inf.0".
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", d);
    // Keeps a whole number recognisable as floating point: "3" becomes "3.0", while "2.5" and
    // "1e+20" stay as they are.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}
}  // namespace

std::string FmtArg::str() const {
    if (fixed_) return fixed_->first;
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            // The bool branch must come before the last one, where std::to_string would print true
            // as "1".
            if constexpr (std::is_same_v<T, std::monostate>) return "None";
            else if constexpr (std::is_same_v<T, std::string>) return v;
            else if constexpr (std::is_same_v<T, bool>) return v ? "True" : "False";
            else if constexpr (std::is_same_v<T, double>) return float_text(v);
            else return std::to_string(v);
        },
        value_);
}

std::string FmtArg::repr() const {
    if (fixed_) return fixed_->second;
    // A typed string is the one kind of value whose representation differs from its plain text;
    // numbers, booleans and None fall through to str().
    if (auto s = std::get_if<std::string>(&value_)) return quote(*s);
    return str();
}

std::string FmtArg::with_spec(const std::string& spec, bool use_repr) const {
    // A width or precision of five digits or more would build a line of any size.
    std::size_t digits = 0;
    for (char c : spec) {
        // Counts the current run of digits and starts again at any other character, so ">10.1000"
        // passes with runs of 2 and 4 while ">12345" fails at its fifth digit.
        digits = (c >= '0' && c <= '9') ? digits + 1 : 0;
        if (digits > 4) throw std::runtime_error("Invalid format specifier: width or precision too large");
    }
    const std::string f = "{:" + spec + "}";
    try {
        // Representations and fixed pairs are formatted as strings, so a numeric spec such as
        // ".2f" raises an error for them even when the text looks like a number.
        if (use_repr || fixed_) return fmt::format(fmt::runtime(f), use_repr ? repr() : str());
        return std::visit(
            [&](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                // None and booleans are padded as words: ">6" turns true into two blanks and
                // "True". Other values keep their type, so ".2f" gives "2.50" for 2.5.
                if constexpr (std::is_same_v<T, std::monostate>)
                    return fmt::format(fmt::runtime(f), "None");
                else if constexpr (std::is_same_v<T, bool>)
                    return fmt::format(fmt::runtime(f), v ? "True" : "False");
                else
                    return fmt::format(fmt::runtime(f), v);
            },
            value_);
    } catch (const fmt::format_error& e) {
        throw std::runtime_error(std::string("Invalid format specifier: ") + e.what());
    }
}

std::string quote(std::string_view s) {
    std::string out = "'";
    // Read as unsigned so that bytes from 0x80 up, the parts of multi-byte UTF-8 characters, are
    // not negative and do not match the control character test below.
    for (unsigned char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out += static_cast<char>(c);
        }
    }
    out += "'";
    return out;
}

std::string format_strict(std::string_view t, const std::vector<FmtArg>& args) {
    // Named arguments take no position: in "{} {x} {}" the second "{}" is the next unnamed
    // argument. The pointers refer into `args`, which outlives them.
    std::vector<const FmtArg*> positional;
    for (const auto& a : args)
        if (a.name().empty()) positional.push_back(&a);

    std::string out;
    size_t auto_index = 0;
    enum { NONE, AUTO, MANUAL } numbering = NONE;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '}') {
            // A doubled brace stands for one literal brace; the extra step skips its second half.
            if (i + 1 < t.size() && t[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            throw std::runtime_error("Single '}' encountered in format string");
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (i + 1 < t.size() && t[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        // A field ends at the first "}", so a spec cannot contain one. With the check for "{"
        // below, this also rules out nested widths such as "{:{}}".
        auto close = t.find('}', i + 1);
        if (close == std::string_view::npos) throw std::runtime_error("expected '}' before end of string");
        std::string field(t.substr(i + 1, close - i - 1));
        if (field.find('{') != std::string::npos)
            throw std::runtime_error("unexpected '{' in field name");
        i = close;

        std::string spec;
        // The spec is cut off before the conversion is looked for, so a "!" after the colon
        // belongs to the spec. "{0!r:>8}" splits into field "0", conversion "r" and spec ">8".
        if (auto colon = field.find(':'); colon != std::string::npos) {
            spec = field.substr(colon + 1);
            field.resize(colon);
        }
        bool use_repr = false;
        if (auto bang = field.find('!'); bang != std::string::npos) {
            std::string conv = field.substr(bang + 1);
            if (conv == "r") use_repr = true;
            else if (conv != "s")
                throw std::runtime_error("Unknown conversion specifier " + conv);
            field.resize(bang);
        }
        const FmtArg* value = nullptr;
        if (field.empty()) {
            // Automatic and numbered fields cannot be mixed in one template; named fields leave
            // the numbering mode alone and go with either.
            if (numbering == MANUAL)
                throw std::runtime_error(
                    "cannot switch from manual to automatic field numbering");
            numbering = AUTO;
            if (auto_index >= positional.size())
                throw std::runtime_error("Replacement index " + std::to_string(auto_index) +
                                         " out of range for positional args tuple");
            value = positional[auto_index++];
        } else if (field.find_first_not_of("0123456789") == std::string::npos) {
            if (numbering == AUTO)
                throw std::runtime_error(
                    "cannot switch from automatic to manual field numbering");
            numbering = MANUAL;
            // More digits than any argument list has: out of range (and no overflow).
            const size_t n = field.size() > 9 ? positional.size() : std::stoul(field);
            if (n >= positional.size())
                throw std::runtime_error("Replacement index " + field +
                                         " out of range for positional args tuple");
            value = positional[n];
        } else {
            if (field.find_first_of(".[") != std::string::npos)
                throw std::runtime_error("unsupported field " + quote(field));
            // The search runs to the end, so the last of several arguments with the same name
            // wins.
            for (const auto& a : args)
                if (a.name() == field) value = &a;
            if (!value) throw std::runtime_error(quote(field));
        }
        if (spec.empty()) out += use_repr ? value->repr() : value->str();
        else out += value->with_spec(spec, use_repr);
    }
    return out;
}

std::string safe_format_list(std::string_view tmpl, const std::vector<FmtArg>& args) {
    try {
        return format_strict(tmpl, args);
    } catch (const std::exception& e) {
        // "{} {}" with one argument gives "{} {}: unable to format: Replacement index 1 out of
        // range for positional args tuple".
        return std::string(tmpl) + ": unable to format: " + e.what();
    }
}

}  // namespace quillet::log
