// The Windows long-path rule. Plain text work, the same on every system, so that it is tested
// everywhere.
#include <string>
#include <string_view>
#include <vector>

#include "util/platform.hpp"

namespace quillet {

namespace {

constexpr std::string_view EXTENDED_PREFIX = "\\\\?\\";
constexpr std::string_view DEVICE_PREFIX = "\\\\.\\";
constexpr std::string_view UNC_PREFIX = "\\\\?\\UNC\\";

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The components of `rest` (separated by "\") with empty and "." components dropped and each
// ".." taking the one before it away (never one of the first `fixed` components).
std::vector<std::string_view> resolve(std::string_view rest, std::size_t fixed) {
    std::vector<std::string_view> parts;
    while (!rest.empty()) {
        const std::size_t sep = rest.find('\\');
        const std::string_view part = rest.substr(0, sep);
        rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
        if (parts.size() < fixed) {
            parts.push_back(part);
        } else if (part.empty() || part == ".") {
            continue;
        } else if (part == "..") {
            if (parts.size() > fixed) parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    return parts;
}

std::string join(std::string out, const std::vector<std::string_view>& parts) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\\';
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string force_unc_windows(const std::string& path) {
    if (path.starts_with(EXTENDED_PREFIX) || path.starts_with(DEVICE_PREFIX)) return path;
    std::string p = path;
    for (char& c : p)
        if (c == '/') c = '\\';
    if (p.size() >= 3 && is_letter(p[0]) && p[1] == ':' && p[2] == '\\') {
        // A drive path: the root "C:\" stays, the rest is resolved below it.
        return join(std::string(EXTENDED_PREFIX) + p.substr(0, 3),
                    resolve(std::string_view(p).substr(3), 0));
    }
    if (p.starts_with("\\\\")) {
        // A network path: server and share are its root.
        const auto parts = resolve(std::string_view(p).substr(2), 2);
        if (parts.size() < 2 || parts[0].empty() || parts[1].empty()) return path;
        return join(std::string(UNC_PREFIX), parts);
    }
    return path;
}

}  // namespace quillet
