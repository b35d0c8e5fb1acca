// Templates with named "%(name)s" fields, as used by URL templates and message texts.
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace quillet {

// Replaces every "%(name)s" with values[name] and "%%" with "%", in one pass (values are not
// scanned again). Throws std::invalid_argument for a name without a value and for a "%" that
// starts neither.
std::string fill_named(std::string_view tmpl, const std::map<std::string, std::string>& values);

}  // namespace quillet
