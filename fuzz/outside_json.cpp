// Fuzzes the reader of JSON documents from outside (file-server answers, domain records, page
// bodies) as a file server's answer would reach it.
//
// Input: one control byte (the nesting limit, 1 to 64), then the document.
//
// Beyond crashes and sanitizer reports, the harness checks that an accepted value never nests
// deeper than the limit, that the reader accepts exactly what a plain parse accepts within the
// limit and reads the same value, and that the value can be copied and written out again, as the
// code that uses an answer does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_read.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// Deepest nesting of `value`, walked without recursion.
std::size_t depth_of(const nlohmann::json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&value, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) todo.emplace_back(&child, d + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = 1 + data[0] % quillet::json_read::MAX_DEPTH;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    bool accepted = false;
    nlohmann::json value;
    try {
        value = quillet::json_read::parse(text, limit);
        accepted = true;
    } catch (const quillet::json_read::Error& e) {
        // A refusal for depth comes as soon as one level too many opens, whatever follows it:
        // the text opened more arrays and objects than the limit allows.
        if (e.too_deep) {
            std::size_t opened = 0;
            for (const char c : text) opened += (c == '[' || c == '{') ? 1 : 0;
            check(opened > limit);
        }
    }
    if (accepted) {
        check(depth_of(value) <= limit);
        const nlohmann::json copy = value;
        check(copy == value);
        const nlohmann::json plain = nlohmann::json::parse(text.begin(), text.end());
        check(plain == value);
        (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if (nlohmann::json::accept(text.begin(), text.end())) {
        // Refused though valid: only when too deep.
        check(depth_of(nlohmann::json::parse(text.begin(), text.end())) > limit);
    }
    return 0;
}
