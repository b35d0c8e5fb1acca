/*
 * Turns the VERSION and BUILD constants into numbers and display text; get_version_display()
 * builds on get_version_details(), while revision() reads BUILD alone.
 */
#include "const/version.hpp"

#include <fmt/format.h>

namespace quillet {

namespace {
int to_int(const std::string& s) {
    try {
        return std::stoi(s);
    } catch (...) {
        // Reached when the text has no leading number or one too large for int; trailing text is
        // no error, so "9.67" gives 9.
        return 0;
    }
}
}  // namespace

VersionDetails get_version_details() {
    std::string v = VERSION;
    VersionDetails d;
    auto p1 = v.find('.');
    auto p2 = p1 == std::string::npos ? std::string::npos : v.find('.', p1 + 1);
    d.major = to_int(v.substr(0, p1));
    if (p1 != std::string::npos)
        d.minor = to_int(v.substr(p1 + 1, p2 == std::string::npos ? std::string::npos : p2 - p1 - 1));
    if (p2 != std::string::npos) d.patch = to_int(v.substr(p2 + 1));
    d.build = BUILD;
    return d;
}

std::string get_version_display() {
    auto d = get_version_details();
    return fmt::format("{}.{}.{}.{}", d.major, d.minor, d.patch, d.build);
}

std::string revision() {
    std::string b = BUILD;
    auto first = b.find_first_not_of('M');
    if (first == std::string::npos) return "";
    auto last = b.find_last_not_of('M');
    // "M67M" has first = 1 and last = 2, which gives "67"; an "M" between other characters stays.
    return b.substr(first, last - first + 1);
}

}  // namespace quillet
