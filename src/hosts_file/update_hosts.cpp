/*
 * Edits a hosts file by turning its text into classified lines, changing that list and writing the
 * whole file back. Adding and removing share one path: read, parse, apply the edit, then render
 * and replace only if the edit reports a change. Address lines are rebuilt from their fields,
 * while comments and unrecognised lines keep their text. The file's location comes from a
 * mutex-guarded override or, without one, from the system's name. Failures come back as exit
 * statuses or an empty path, with a message on the caller's stream.
 */
#include "hosts_file/update_hosts.hpp"

#include <iostream>
#include <mutex>

namespace quillet {

namespace {

// '\n' is left out because parse_hosts has already split the text there.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r';
}

HostsLine classify(std::string line) {
    HostsLine out;
    size_t i = 0;
    while (i < line.size() && is_space(line[i])) ++i;
    if (i == line.size()) {
        out.kind = HostsLine::Kind::Blank;
    } else if (line[i] == '#') {
        out.kind = HostsLine::Kind::Comment;
    } else {
        // Tokens separated by blanks; names end where a "#" comment starts.
        std::vector<std::string> tokens;
        std::string comment;
        while (i < line.size()) {
            if (line[i] == '#' && !tokens.empty()) {
                size_t e = line.size();
                while (e > i && is_space(line[e - 1])) --e;
                comment = line.substr(i, e - i);
                break;
            }
            size_t j = i;
            while (j < line.size() && !is_space(line[j])) ++j;
            tokens.push_back(line.substr(i, j - i));
            i = j;
            while (i < line.size() && is_space(line[i])) ++i;
        }
        if (tokens.size() >= 2 && detail::is_ip_address(tokens[0])) {
            out.kind = HostsLine::Kind::Address;
            out.address = tokens[0];
            out.names.assign(tokens.begin() + 1, tokens.end());
            out.trailing_comment = std::move(comment);
        }
    }
    // The move comes last because the scan above reads `line`; the tokens and the comment are
    // copies, so they outlive it.
    out.text = std::move(line);
    return out;
}

std::mutex g_override_mutex;
std::optional<std::string> g_override_path;

// `edit` changes the lines in place and returns whether it changed them; a false return skips the
// write, so a true change must never be reported as false.
template <class Edit>
int edit_hosts(const std::string& path, std::ostream& err, Edit edit) {
    std::string text;
    if (auto why = detail::read_whole(path, HOSTS_FILE_MAX_BYTES, text)) {
        err << "Cannot read hosts file " << path << ": " << *why << std::endl;
        return HOSTS_READ_FAILED;
    }
    std::vector<HostsLine> lines = parse_hosts(text);
    if (!edit(lines)) return HOSTS_OK;  // entries unchanged: the file is left byte for byte
    // A rewrite touches more than the edited entry: each line gets the system's line end,
    // including a last line that had none, and the spacing in address lines becomes one tab and
    // single spaces.
    if (auto why = detail::replace_whole(path, render_hosts(lines, hosts_eol()))) {
        err << "Cannot write hosts file " << path << ": " << *why << std::endl;
        return HOSTS_WRITE_FAILED;
    }
    return HOSTS_OK;
}

}  // namespace

std::vector<HostsLine> parse_hosts(std::string_view content) {
    std::vector<HostsLine> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        // A final line end adds no extra blank line: for "a\n", `next` is 2, the size of the text,
        // and the loop stops after one line. A last line without a line end is still taken.
        const size_t next = end == std::string_view::npos ? content.size() : end + 1;
        if (end == std::string_view::npos) end = content.size();
        std::string line(content.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(classify(std::move(line)));
        start = next;
    }
    return lines;
}

std::string render_hosts(const std::vector<HostsLine>& lines, std::string_view eol) {
    std::string out;
    for (const auto& l : lines) {
        switch (l.kind) {
            // A line of only spaces or tabs comes out empty.
            case HostsLine::Kind::Blank:
                break;
            case HostsLine::Kind::Address:
                out += l.address;
                out += '\t';
                for (size_t i = 0; i < l.names.size(); ++i) {
                    if (i) out += ' ';
                    out += l.names[i];
                }
                if (!l.trailing_comment.empty()) out += " " + l.trailing_comment;
                break;
            case HostsLine::Kind::Comment:
            case HostsLine::Kind::Unknown:
                out += l.text;
                break;
        }
        out += eol;
    }
    return out;
}

std::string_view hosts_eol() {
    return detail::line_end();
}

bool hosts_has_name(const std::vector<HostsLine>& lines, std::string_view name) {
    for (const auto& l : lines)
        if (l.kind == HostsLine::Kind::Address)
            for (const auto& n : l.names)
                if (n == name) return true;
    return false;
}

bool hosts_add_name(std::vector<HostsLine>& lines, std::string_view name) {
    // The address is not compared, so a name already mapped to another address also counts as
    // present and that mapping stays.
    if (hosts_has_name(lines, name)) return false;
    HostsLine l;
    l.kind = HostsLine::Kind::Address;
    l.address = QL_HOSTS_ADDRESS;
    l.names = {std::string(name)};
    l.text = l.address + "\t" + std::string(name);
    lines.push_back(std::move(l));
    return true;
}

bool hosts_remove_name(std::vector<HostsLine>& lines, std::string_view name) {
    const auto before = lines.size();
    std::erase_if(lines, [&](const HostsLine& l) {
        if (l.kind != HostsLine::Kind::Address) return false;
        for (const auto& n : l.names)
            if (n == name) return true;
        return false;
    });
    return lines.size() != before;
}

std::optional<std::string> hosts_path_for_system(const std::string& system,
                                                 const std::optional<std::string>& system_root,
                                                 std::ostream& err) {
    if (system == "Windows") {
        // An unset or empty SystemRoot falls back to the usual folder. Trailing separators are cut
        // so that "D:\Win\" does not yield a doubled backslash; the size check keeps at least one
        // character.
        std::string root = system_root && !system_root->empty() ? *system_root : "C:\\Windows";
        while (root.size() > 1 && (root.back() == '\\' || root.back() == '/')) root.pop_back();
        return root + "\\System32\\drivers\\etc\\hosts";
    }
    // Linux is handled as macOS: both keep the file at /etc/hosts.
    if (system == "Darwin" || system == "Linux") return std::string("/etc/hosts");
    err << "OS " << system << " not supported" << std::endl;
    return std::nullopt;
}

std::optional<std::string> etc_hosts_path(std::ostream& err) {
    std::optional<std::string> path;
    {
        // The lock covers only the copy, so the file check and the warnings below run without it.
        std::lock_guard g(g_override_mutex);
        path = g_override_path;
    }
    if (!path) {
        path = hosts_path_for_system(detail::system_name(), detail::system_root(), err);
        if (!path) return std::nullopt;
    }
    // An override passes through this check too, so it must name an existing file.
    if (!detail::is_regular_file(*path)) {
        err << "Hosts file does not exist: " << *path << std::endl;
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> etc_hosts_path() {
    return etc_hosts_path(std::cerr);
}

void set_hosts_path_for_tests(std::optional<std::string> path) {
    std::lock_guard g(g_override_mutex);
    g_override_path = std::move(path);
}

int add_hosts_entry(const std::string& path, const std::string& name, std::ostream& err) {
    return edit_hosts(path, err,
                      [&](std::vector<HostsLine>& l) { return hosts_add_name(l, name); });
}

int remove_hosts_entry(const std::string& path, const std::string& name, std::ostream& err) {
    return edit_hosts(path, err,
                      [&](std::vector<HostsLine>& l) { return hosts_remove_name(l, name); });
}

}  // namespace quillet
