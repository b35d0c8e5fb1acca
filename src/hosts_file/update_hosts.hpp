// Adding and removing the local service's host name in the operating system's hosts file.
//
// These are one-shot commands run before logging is set up: warnings and errors go to the given
// error stream (standard error by default) and each operation returns an exit status.
#pragma once
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// Exit statuses of the hosts-file operations.
inline constexpr int HOSTS_OK = 0;
inline constexpr int HOSTS_NO_FILE = 1;       // unsupported system or no hosts file
inline constexpr int HOSTS_READ_FAILED = 2;   // the file exists but cannot be read
inline constexpr int HOSTS_WRITE_FAILED = 3;  // the new content could not replace the file

// The largest hosts file that is read: long block lists stay far below it. A larger file is
// refused as unreadable and left as it is.
inline constexpr std::size_t HOSTS_FILE_MAX_BYTES = 32 * 1024 * 1024;

// The address of the service's entry.
inline constexpr const char* QL_HOSTS_ADDRESS = "127.0.0.1";

// An address with its host names, as one line of the hosts file.
struct HostsEntry {
    std::string address;
    std::vector<std::string> names;
};

// The service's entry: 127.0.0.1 and the provisioned local host name (update_hosts_commands.cpp,
// with the commands that use it).
extern const HostsEntry QL_HOSTS_ENTRY;

// One line of a hosts file.
struct HostsLine {
    enum class Kind { Blank, Comment, Address, Unknown };
    Kind kind = Kind::Unknown;
    std::string text;                // the line as read, without its line end
    std::string address;             // Address lines: the IPv4 or IPv6 address
    std::vector<std::string> names;  // Address lines: the host names
    std::string trailing_comment;    // Address lines: a "#..." after the names, kept on rewrite
};

// Splits `content` into classified lines (line ends "\n" or "\r\n").
std::vector<HostsLine> parse_hosts(std::string_view content);
// The file text of `lines`, each followed by `eol`.
std::string render_hosts(const std::vector<HostsLine>& lines, std::string_view eol);
// The system's line end for the hosts file ("\r\n" on Windows, "\n" elsewhere).
std::string_view hosts_eol();

// True when an address line carries `name` (exact comparison).
bool hosts_has_name(const std::vector<HostsLine>& lines, std::string_view name);
// Appends "127.0.0.1 <name>" unless an address line carries the name; true when it appended.
bool hosts_add_name(std::vector<HostsLine>& lines, std::string_view name);
// Drops every address line carrying `name`; true when it dropped any.
bool hosts_remove_name(std::vector<HostsLine>& lines, std::string_view name);

// The hosts file location of the system named `system` ("Windows", "Darwin", "Linux", ...),
// given the value of SystemRoot; nullopt, with the warning "OS <name> not supported" on `err`,
// for any other system. Does not look at the file.
std::optional<std::string> hosts_path_for_system(const std::string& system,
                                                 const std::optional<std::string>& system_root,
                                                 std::ostream& err);

// The hosts file of this machine (or the test override), when it is an existing regular file;
// else nullopt after a warning on `err`.
std::optional<std::string> etc_hosts_path(std::ostream& err);
std::optional<std::string> etc_hosts_path();

// Tests only: use `path` instead of the system's hosts file (nullopt restores it).
void set_hosts_path_for_tests(std::optional<std::string> path);

// Add or remove `name` in the hosts file at `path`. The file is rewritten only when its entries
// change, and then atomically: on any failure the original stays as it was. Returns HOSTS_OK,
// HOSTS_READ_FAILED (also for a file larger than HOSTS_FILE_MAX_BYTES) or HOSTS_WRITE_FAILED
// (with an error on `err`).
int add_hosts_entry(const std::string& path, const std::string& name, std::ostream& err);
int remove_hosts_entry(const std::string& path, const std::string& name, std::ostream& err);

// The commands: the service's entry in this machine's hosts file. HOSTS_NO_FILE when there is
// none. The caller decides to exit with the status.
int add_ql_hosts_entry(std::ostream& err);
int add_ql_hosts_entry();
int remove_ql_hosts_entry(std::ostream& err);
int remove_ql_hosts_entry();

// The stand-alone tool: "--add_quillet" or "--rm_quillet", exactly one. Returns the exit status:
// 1 with the usage text when not exactly one is given, 2 for an unknown argument, 0 after "-h".
int hosts_tool_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

namespace detail {

// The back end of each system (update_hosts_posix.cpp, update_hosts_win.cpp). Paths are UTF-8.

// The system's name as the hosts-file table knows it: "Windows", "Darwin", "Linux", ...
std::string system_name();
// The value of the environment variable SystemRoot, when set.
std::optional<std::string> system_root();
// True when `text` is an IPv4 address in dotted-decimal form or an IPv6 address.
bool is_ip_address(const std::string& text);
// True when `path` names an existing regular file (links followed).
bool is_regular_file(const std::string& path);
// Reads the regular file at `path` into `text`; the error text when it cannot, or when it holds
// more than `limit` bytes.
std::optional<std::string> read_whole(const std::string& path, std::size_t limit,
                                      std::string& text);
// Replaces the file at `path` with `content` through a new file in the same folder, flushed to
// disk and then renamed over it; on failure the new file is removed, the original is untouched,
// and the error text is returned.
std::optional<std::string> replace_whole(const std::string& path, const std::string& content);
// The system's line end ("\r\n" on Windows, "\n" elsewhere).
std::string_view line_end();

}  // namespace detail

}  // namespace quillet
