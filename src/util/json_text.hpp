// JSON text in the form the service's peers expect: ", " between members, ": " after names, and
// every character outside ASCII written as a \u escape (surrogate pairs beyond the BMP).
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace quillet {

std::string json_text(const nlohmann::ordered_json& value);
std::string json_text(const nlohmann::json& value);

}  // namespace quillet
