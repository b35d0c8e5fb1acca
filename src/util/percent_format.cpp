/*
 * Expands named fields in a template, copying ordinary text as it goes and raising an error at the
 * first malformed or unknown field.
 */
#include "util/percent_format.hpp"

#include <stdexcept>

namespace quillet {

std::string fill_named(std::string_view tmpl, const std::map<std::string, std::string>& values) {
    std::string out;
    out.reserve(tmpl.size());
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] != '%') {
            out += tmpl[i];
            continue;
        }
        if (i + 1 < tmpl.size() && tmpl[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // When "%" is the last character, i + 2 lies past the end and find gives npos instead of
        // failing.
        const auto close = tmpl.find(')', i + 2);
        if (i + 1 >= tmpl.size() || tmpl[i + 1] != '(' || close == std::string_view::npos ||
            close + 1 >= tmpl.size() || tmpl[close + 1] != 's')
            throw std::invalid_argument("malformed template: " + std::string(tmpl));
        const std::string name(tmpl.substr(i + 2, close - i - 2));
        auto it = values.find(name);
        if (it == values.end()) throw std::invalid_argument("no value for field '" + name + "'");
        out += it->second;
        // For "%(a)s" at 0, close is 3, so i becomes 4, the "s", and the loop steps past it.
        i = close + 1;
    }
    return out;
}

}  // namespace quillet
