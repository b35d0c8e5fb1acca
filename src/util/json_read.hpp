// The one reader of JSON documents that come from outside the process: file-server answers,
// domain records, certificate, settings and error-report answers, and the bodies pages send.
// Nesting is bounded (64 levels unless the caller asks for less), so a hostile document cannot
// exhaust the stack of the reader or of the code that walks the value afterwards.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillet::json_read {

inline constexpr std::size_t MAX_DEPTH = 64;

// The document is not JSON, or nests deeper than allowed (then `too_deep` is true).
class Error : public std::runtime_error {
  public:
    Error(const std::string& message, bool too_deep)
        : std::runtime_error(message), too_deep(too_deep) {}
    bool too_deep;
};

// The value of `text`; Error when it is not one JSON document or nests deeper than `max_depth`
// (an array or object counts one level: `[[1]]` has depth 2).
nlohmann::json parse(std::string_view text, std::size_t max_depth = MAX_DEPTH);
// The same, keeping the order of object keys.
nlohmann::ordered_json parse_ordered(std::string_view text, std::size_t max_depth = MAX_DEPTH);

}  // namespace quillet::json_read
