// Fuzzes the hosts-file parser and editor: parse, add, remove and render a file's text.
//
// Input: one control byte, then an optional host name, then the file's text. The control byte's
// low bit picks the line end of the rewrite ("\n" or "\r\n"); the next five bits give the length of
// the host name taken from the bytes that follow (0: the service's own name).
//
// Beyond crashes and sanitizer reports, the harness checks what a rewrite must keep: the rewritten
// text reads back as the same entries, an added name is found after the rewrite, a removed one is
// gone, and a repeated edit changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "hosts_file/update_hosts.hpp"

namespace {

using quillet::HostsLine;

void check(bool ok) {
    if (!ok) std::abort();
}

// A name that reads back as one host name: one token, not a comment.
bool single_token(std::string_view name) {
    if (name.empty() || name.front() == '#') return false;
    return name.find_first_of(" \t\f\v\r\n") == std::string_view::npos;
}

// The entries of `lines` as they must survive a rewrite (the text of a comment or unknown line may
// lose a stray carriage return at its end, which is not an entry).
bool same_entries(const std::vector<HostsLine>& a, const std::vector<HostsLine>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].address != b[i].address || a[i].names != b[i].names ||
            a[i].trailing_comment != b[i].trailing_comment)
            return false;
    }
    return true;
}

std::vector<HostsLine> round_trip(const std::vector<HostsLine>& lines, std::string_view eol) {
    return quillet::parse_hosts(quillet::render_hosts(lines, eol));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const unsigned control = static_cast<unsigned char>(input[0]);
    const std::string_view eol = (control & 1) ? "\r\n" : "\n";
    const size_t name_len = std::min<size_t>((control >> 1) & 31, size - 1);
    const std::string name =
        name_len ? std::string(input.substr(1, name_len)) : quillet::QL_HOSTS_ENTRY.names.front();
    const std::string_view content = input.substr(1 + name_len);

    const auto lines = quillet::parse_hosts(content);
    check(same_entries(lines, round_trip(lines, eol)));
    const bool had = quillet::hosts_has_name(lines, name);

    auto added = lines;
    check(quillet::hosts_add_name(added, name) == !had);
    check(!quillet::hosts_add_name(added, name));
    check(quillet::hosts_has_name(added, name));
    if (single_token(name)) check(quillet::hosts_has_name(round_trip(added, eol), name));

    auto removed = lines;
    check(quillet::hosts_remove_name(removed, name) == had);
    check(!quillet::hosts_remove_name(removed, name));
    check(!quillet::hosts_has_name(removed, name));
    check(!quillet::hosts_has_name(round_trip(removed, eol), name));
    check(same_entries(removed, round_trip(removed, eol)));
    return 0;
}
