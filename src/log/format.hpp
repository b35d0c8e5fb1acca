// Brace templates with positional, numbered and named fields and "!r" representations.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quillet::log {

// One argument of a template: a value that knows its plain text and its quoted representation.
class FmtArg {
public:
    using Value = std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool>;

    FmtArg() = default;  // None
    FmtArg(std::nullptr_t) {}
    FmtArg(std::nullopt_t) {}
    FmtArg(const std::string& s) : value_(s) {}
    FmtArg(std::string&& s) : value_(std::move(s)) {}
    FmtArg(const char* s) : value_(s ? Value(std::string(s)) : Value()) {}
    FmtArg(std::string_view s) : value_(std::string(s)) {}
    // A path is shown as UTF-8 text on every system (not in the Windows ANSI code page).
    FmtArg(const std::filesystem::path& p) : value_(utf8_of(p)) {}
    FmtArg(bool b) : value_(b) {}
    FmtArg(double d) : value_(d) {}
    FmtArg(float d) : value_(static_cast<double>(d)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            std::is_signed_v<T>,
                                        int> = 0>
    FmtArg(T v) : value_(static_cast<std::int64_t>(v)) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            std::is_unsigned_v<T>,
                                        int> = 0>
    FmtArg(T v) : value_(static_cast<std::uint64_t>(v)) {}
    template <class T>
    FmtArg(const std::optional<T>& o) : FmtArg(o ? FmtArg(*o) : FmtArg()) {}

    // A value whose plain text and representation are given as they are (maps, lists, objects).
    static FmtArg text(std::string display, std::string repr);

    std::string str() const;
    std::string repr() const;
    // Applies a format spec such as ".2f" or ">8"; throws std::runtime_error when it does not fit.
    std::string with_spec(const std::string& spec, bool use_repr) const;

    const std::string& name() const { return name_; }
    FmtArg& named(std::string n) {
        name_ = std::move(n);
        return *this;
    }

private:
    static std::string utf8_of(const std::filesystem::path& p) {
        const std::u8string text = p.u8string();
        return std::string(text.begin(), text.end());
    }
    Value value_;
    std::optional<std::pair<std::string, std::string>> fixed_;
    std::string name_;
};

// A named argument: arg("name", value).
inline FmtArg arg(std::string name, FmtArg value) { return value.named(std::move(name)); }

// Quoted representation of a text: single quotes, backslash escapes for quotes, backslashes and
// control characters.
std::string quote(std::string_view s);

// Formats `tmpl` with `args` (named ones carry a name). Throws std::runtime_error on any failure.
std::string format_strict(std::string_view tmpl, const std::vector<FmtArg>& args);

// Formats `tmpl`; on failure returns the template followed by ": unable to format: " and the reason.
std::string safe_format_list(std::string_view tmpl, const std::vector<FmtArg>& args);

template <class... A>
std::string safe_format(std::string_view tmpl, A&&... a) {
    return safe_format_list(tmpl, std::vector<FmtArg>{FmtArg(std::forward<A>(a))...});
}

}  // namespace quillet::log
