/*
 * Turns text into an nlohmann value through an event-driven parse, so nesting is checked while the
 * value is being built. Both public functions go to `read`, which gives the parser a builder that
 * counts open containers and passes events on to the library's own DOM builder. Syntax errors and
 * excess depth both leave as `Error`.
 */
#include "util/json_read.hpp"

#include <string>

namespace quillet::json_read {

namespace {

// Builds the value as nlohmann's own reader does, and stops the parse at the first array or
// object that would open one level too many. The parse is iterative, so stopping early is all
// the protection the stack needs.
template <class Json>
class BoundedBuilder {
  public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    // `true` makes the DOM builder throw on a parse error, and `read` catches that to keep the
    // library's message. `dom_` writes straight into `result`, which must outlive the builder.
    BoundedBuilder(Json& result, std::size_t max_depth) : dom_(result, true), max_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
    bool string(string_t& v) { return dom_.string(v); }
    bool binary(binary_t& v) { return dom_.binary(v); }
    // `open` runs first: when it refuses, the DOM builder never sees the container and the false
    // result ends the parse.
    bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
    bool key(string_t& v) { return dom_.key(v); }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
        return dom_.parse_error(position, token, e);
    }

    bool too_deep() const { return too_deep_; }

  private:
    // Compares before counting, so `max_` is the deepest level allowed. With `max_` 1, the outer
    // array of `[[1]]` opens at depth 0 and the inner one is refused at depth 1; with `max_` 0
    // only a bare scalar passes.
    bool open() {
        if (depth_ >= max_) {
            too_deep_ = true;
            return false;
        }
        ++depth_;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    std::size_t max_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

template <class Json>
Json read(std::string_view text, std::size_t max_depth) {
    Json result;
    BoundedBuilder<Json> builder(result, max_depth);
    bool complete = false;
    try {
        complete = Json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const nlohmann::json::exception& e) {
        throw Error(e.what(), false);
    }
    // Tested before `complete`, because a refused container also makes `sax_parse` return false
    // and would otherwise be reported as not JSON.
    if (builder.too_deep())
        throw Error("JSON document nests deeper than " + std::to_string(max_depth) + " levels",
                    true);
    if (!complete) throw Error("not a JSON document", false);
    return result;
}

}  // namespace

nlohmann::json parse(std::string_view text, std::size_t max_depth) {
    return read<nlohmann::json>(text, max_depth);
}

nlohmann::ordered_json parse_ordered(std::string_view text, std::size_t max_depth) {
    return read<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace quillet::json_read
