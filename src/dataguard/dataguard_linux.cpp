// Linux back ends of the temporary-file guard and the desktop rescue.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "dataguard/dataguard.hpp"
#include "dataguard/dataguard_posix.hpp"
#include "util/paths.hpp"
#include "util/unique_fd.hpp"

namespace quillet::dataguard::detail {

namespace {

// The part of user-dirs.dirs that names the Desktop: the last line XDG_DESKTOP_DIR="..." whose
// value is "$HOME", "$HOME/..." or an absolute path, with backslash escapes; a value that the shell
// would expand further (an unescaped "$" or "`" elsewhere) is not used.
std::optional<std::string> parse_desktop_dir(std::string_view text, const std::string& home) {
    static constexpr std::string_view key = "XDG_DESKTOP_DIR";
    std::optional<std::string> found;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

        auto skip_blanks = [&line] {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                line.remove_prefix(1);
            }
        };
        skip_blanks();
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        skip_blanks();
        if (line.empty() || line.front() != '=') continue;
        line.remove_prefix(1);
        skip_blanks();
        if (line.empty() || line.front() != '"') continue;
        line.remove_prefix(1);

        std::string value;
        if (line.substr(0, 5) == "$HOME") {
            line.remove_prefix(5);
            if (!line.empty() && line.front() != '/' && line.front() != '"') continue;
            value = home;
        } else if (line.empty() || line.front() != '/') {
            continue;
        }
        bool closed = false;
        bool valid = true;
        while (!line.empty()) {
            char c = line.front();
            line.remove_prefix(1);
            if (c == '"') {
                closed = true;
                break;
            }
            if (c == '$' || c == '`' || c == '\0') {
                valid = false;
                break;
            }
            if (c == '\\') {
                if (line.empty()) break;
                c = line.front();
                line.remove_prefix(1);
            }
            value += c;
        }
        if (!closed || !valid) continue;
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        if (value.empty() || value.front() != '/') continue;
        found = std::move(value);
    }
    return found;
}

// The text of a small regular file, or nothing when it is missing, not a regular file, or larger
// than `limit` bytes.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        if (text.size() > limit) return std::nullopt;
    }
    return text;
}

}  // namespace

PlatformVerdict platform_temporary_reason(const std::string& path, const std::string& base_name) {
    // The counterpart of the hidden attribute: editors' lock and swap files are hidden this way.
    if (!base_name.empty() && base_name.front() == '.') return {std::string("File is hidden"), {}};
    if (path.find('\0') != std::string::npos) return {};
    if (is_symlink(path.c_str())) return {std::string("File is symlink"), {}};
    return {};
}

std::optional<std::string> configured_desktop_folder() {
    const std::string home = home_dir();
    std::string config_home = home + "/.config";
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') config_home = x;
    static constexpr std::size_t limit = 64 * 1024;
    if (const auto text = read_small_file(config_home + "/user-dirs.dirs", limit)) {
        return parse_desktop_dir(*text, home);
    }
    return std::nullopt;
}

}  // namespace quillet::dataguard::detail
