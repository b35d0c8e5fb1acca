// Fuzzes the brace-template formatting helpers: format_strict, safe_format_list and quote.
//
// Input: the template, then (after a NUL byte, when there is one) the arguments, each a type byte
// followed by its value:
//   0 None   1 text (length byte, bytes)   2 signed and 3 unsigned integer (8 bytes)
//   4 floating point (8 bytes)   5 true/false (1 byte)   6 fixed display and representation
//   (two texts)   7 a name (a text) for the argument that follows
// Missing bytes read as zeros, so every input is a valid call.
//
// Beyond crashes and sanitizer reports, the harness checks the contracts callers rely on:
// format_strict fails only with std::runtime_error, safe_format_list never throws and gives the
// strict result or the template with the reason, and quote's result is one quoted line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log/format.hpp"

namespace {

using quillet::log::FmtArg;

void check(bool ok) {
    if (!ok) std::abort();
}

class Reader {
  public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool done() const { return pos_ >= in_.size(); }
    uint8_t byte() { return pos_ < in_.size() ? static_cast<uint8_t>(in_[pos_++]) : 0; }
    template <class T>
    T number() {
        unsigned char b[sizeof(T)] = {};
        for (auto& c : b) c = byte();
        T v;
        std::memcpy(&v, b, sizeof v);
        return v;
    }
    std::string text() {
        const size_t n = std::min<size_t>(byte(), in_.size() - std::min(pos_, in_.size()));
        std::string s(in_.substr(pos_, n));
        pos_ += n;
        return s;
    }

  private:
    std::string_view in_;
    size_t pos_ = 0;
};

FmtArg read_arg(Reader& r) {
    switch (r.byte() % 8) {
        case 1:
            return FmtArg(r.text());
        case 2:
            return FmtArg(r.number<int64_t>());
        case 3:
            return FmtArg(r.number<uint64_t>());
        case 4:
            return FmtArg(r.number<double>());
        case 5:
            return FmtArg(r.byte() % 2 == 1);
        case 6: {
            std::string display = r.text();
            return FmtArg::text(std::move(display), r.text());
        }
        case 7: {
            std::string name = r.text();
            return quillet::log::arg(std::move(name), read_arg(r));
        }
        default:
            return FmtArg();
    }
}

void check_quoted(std::string_view s, const std::string& q) {
    check(q.size() >= 2 + s.size() && q.front() == '\'' && q.back() == '\'');
    for (unsigned char c : q) check(c >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string_view tmpl = input.substr(0, nul);
    std::vector<FmtArg> args;
    if (nul != std::string_view::npos) {
        Reader r(input.substr(nul + 1));
        while (!r.done() && args.size() < 16) args.push_back(read_arg(r));
    }

    check_quoted(tmpl, quillet::log::quote(tmpl));

    std::string strict;
    std::optional<std::string> failure;
    try {
        strict = quillet::log::format_strict(tmpl, args);
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    const std::string safe = quillet::log::safe_format_list(tmpl, args);
    if (failure)
        check(safe == std::string(tmpl) + ": unable to format: " + *failure);
    else
        check(safe == strict);
    return 0;
}
