// A small composable schema facility over JSON values.
//
// A `Check` is anything with `validate(value) -> value`: it returns the value, possibly converted,
// or throws `Invalid` with a message meant for the client. Checks compose: `all_of` runs its
// members in order, each receiving the previous one's result, and the first refusal ends the run;
// `keys` checks the members of a map. Any object with a const `validate(const nlohmann::json&)`
// that returns something convertible to JSON can stand where a check is expected; an exception
// other than `Invalid` thrown by it becomes an `Invalid` carrying its text.
#pragma once
#include <concepts>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillet::validator {

using Json = nlohmann::json;

// A refused value. `what()` is the message alone; `key_path()` names the map keys that led to the
// refused value ("cfs_url", "a.b"), empty at the top level.
class Invalid : public std::runtime_error {
  public:
    explicit Invalid(const std::string& message, std::string key_path = {})
        : std::runtime_error(message), key_path_(std::move(key_path)) {}
    const std::string& key_path() const { return key_path_; }

  private:
    std::string key_path_;
};

class Check;

template <class T>
concept ValidatorLike = !std::same_as<std::remove_cvref_t<T>, Check> &&
                        requires(const std::remove_cvref_t<T>& t, const Json& v) {
    { t.validate(v) } -> std::convertible_to<Json>;
};

// A shared, immutable check.
class Check {
  public:
    template <ValidatorLike T>
    Check(T v)  // NOLINT(google-explicit-constructor): any validator stands in a description
        : self_(std::make_shared<Model<std::remove_cvref_t<T>>>(std::move(v))) {}

    Json validate(const Json& value) const;

  private:
    struct Concept {
        virtual ~Concept() = default;
        virtual Json run(const Json& value) const = 0;
    };
    template <class T>
    struct Model final : Concept {
        explicit Model(T v) : v(std::move(v)) {}
        Json run(const Json& value) const override { return v.validate(value); }
        T v;
    };
    std::shared_ptr<const Concept> self_;
};

// Type checks. `text` accepts a JSON string, `integer` a whole number (not a boolean or a
// fraction), `map` an object, `list_of` an array whose every item passes `item`.
Check text();
Check integer();
Check map();
Check list_of(Check item);
// The value must equal `expected`.
Check literal(Json expected);
// Each check in order on the previous one's result.
Check all_of(std::vector<Check> checks);
// Conversions of a text: blanks (Unicode white space) removed from both ends; ASCII letters
// upper-cased.
Check strip();
Check upper();

struct Key {
    std::string name;
    Check check;
    bool required = true;
};
inline Key required(std::string name, Check check) {
    return {std::move(name), std::move(check), true};
}
inline Key optional(std::string name, Check check) {
    return {std::move(name), std::move(check), false};
}

enum class Extra {
    ignore,  // keys the description does not name are left out of the result
    refuse,  // such keys refuse the map
};
// A map with the named keys, each checked by its check; the result holds the checked values.
Check keys(std::vector<Key> members, Extra extra = Extra::ignore);

}  // namespace quillet::validator
