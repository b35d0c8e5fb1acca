/*
 * Adds or removes a host name in the system hosts file and holds the command-line entry point for
 * it. An edit reads the whole file, parses it into classified lines, changes that list in memory
 * and writes the rendered text back through a temporary file renamed over the original. An edit
 * that changes nothing skips the write. The path comes from the override if one is set, otherwise
 * from the operating system's name, and must lead to a regular file. Failures go to the given
 * error stream and come back as a code.
 */
#include "utils/update_hosts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
// The socket headers must come before <windows.h>, which would pull in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <io.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <sys/utsname.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "const/provisioned.hpp"

namespace fs = std::filesystem;

namespace quillet {

// The entry functions take only the first name, so the list must not be empty.
const HostsEntry QL_HOSTS_ENTRY{"127.0.0.1", {provisioned::LOCAL_HOSTNAME}};

namespace {

// The newline is not in the set because parse_hosts has already split on it.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r';
}

bool is_ip_address(const std::string& s) {
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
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
            // Tested only at the start of a token, so "a#b" stays one name while "a #b" is a name
            // and a comment.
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
        if (tokens.size() >= 2 && is_ip_address(tokens[0])) {
            out.kind = HostsLine::Kind::Address;
            out.address = tokens[0];
            out.names.assign(tokens.begin() + 1, tokens.end());
            out.trailing_comment = std::move(comment);
        }
    }
    // Kept for every kind, because comments and unrecognised lines are rendered from this text.
    // The move comes last since the branches above still read the line.
    out.text = std::move(line);
    return out;
}

// Guards g_override_path, which one thread may set while another looks up the path.
std::mutex g_override_mutex;
std::optional<std::string> g_override_path;

// Call it directly after the failing call, before another one can change errno. In a return
// statement the text is built before the local destructors run, so their close and unlink do not
// disturb it.
std::string os_error() {
    return std::strerror(errno);
}

// ---- whole-file reading and atomic replacement ----

struct Fd {
    // Code that closes the descriptor itself resets this to -1, or the destructor would close it a
    // second time.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads the regular file at `path`; an error text on failure.
std::optional<std::string> read_whole(const std::string& path, std::string& text) {
    Fd f;
#ifdef _WIN32
    // Binary mode stops the runtime from translating line ends, so the parser gets the bytes as
    // stored.
    f.fd = ::_open(path.c_str(), _O_RDONLY | _O_BINARY);
#else
    // Non-blocking, so that a pipe put at the path cannot hang the command.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
#endif
    if (f.fd < 0) return os_error();
    struct stat st {};
    // Asks the open descriptor, not the path, so the file tested is the one that is read.
    if (::fstat(f.fd, &st) != 0) return os_error();
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    char buf[65536];
    for (;;) {
        const auto r = ::read(f.fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (r == 0) break;
        // After a later read error the text holds only part of the file, so callers must look at
        // the result first.
        text.append(buf, static_cast<size_t>(r));
    }
    return std::nullopt;
}

// Replaces the file at `path` with `content`: a temporary file in the same folder, flushed to
// disk, given the original's permission bits, then renamed over the original. On failure the
// temporary file is removed and the original is untouched; returns the error text.
std::optional<std::string> replace_whole(const std::string& path, const std::string& content) {
    std::error_code ec;
    // Write through a symbolic link to the file it names, so the link itself survives.
    fs::path target = fs::canonical(path, ec);
    // An unresolvable path is used as given, and the stat below decides whether it will do.
    if (ec) target = path;
    struct stat st {};
    if (::stat(target.string().c_str(), &st) != 0) return os_error();

    // A rename cannot cross file systems, hence the same folder. For /etc/hosts the template is
    // /etc/.hosts.XXXXXX, whose X characters are replaced in place.
    std::string tmp =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    Fd f;
#ifdef _WIN32
    if (::_mktemp_s(tmp.data(), tmp.size() + 1) != 0) return os_error();
    f.fd = ::_open(tmp.c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
#else
    f.fd = ::mkostemp(tmp.data(), O_CLOEXEC);
#endif
    if (f.fd < 0) return os_error();

    // Armed from the creation of the file until the rename has succeeded, so each early return in
    // between passes through the unlink.
    struct Cleanup {
        const std::string& tmp;
        bool armed = true;
        ~Cleanup() {
            if (armed) ::unlink(tmp.c_str());
        }
    } cleanup{tmp};

    // A write may take fewer bytes than offered, so the loop goes on from what was accepted. Each
    // call offers at most 1 MiB, so 2.5 MiB needs at least three calls.
    size_t done = 0;
    while (done < content.size()) {
        const auto w =
            ::write(f.fd, content.data() + done,
                    static_cast<unsigned>(std::min<size_t>(content.size() - done, 1 << 20)));
        if (w < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        done += static_cast<size_t>(w);
    }
#ifdef _WIN32
    if (::_commit(f.fd) != 0) return os_error();
    // The file has to be closed before it can be moved; the reset on failure keeps the destructor
    // from closing it again.
    if (::_close(f.fd) != 0) {
        f.fd = -1;
        return os_error();
    }
    f.fd = -1;
    if (!::MoveFileExA(tmp.c_str(), target.string().c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return "cannot replace the file (error " + std::to_string(::GetLastError()) + ")";
#else
    // mkostemp creates the file for its owner alone; without the original mode, other users could
    // no longer read the hosts file.
    if (::fchmod(f.fd, st.st_mode & 07777) != 0) return os_error();
    // A process without the privilege to change ownership gets EPERM; the edit then goes on with
    // the owner the new file already has.
    if (::fchown(f.fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) return os_error();
    // Must come before the rename, or a crash could leave the real name pointing at incomplete
    // data.
    if (::fsync(f.fd) != 0) return os_error();
    const int fd = f.fd;
    f.fd = -1;
    if (::close(fd) != 0) return os_error();
    if (::rename(tmp.c_str(), target.c_str()) != 0) return os_error();
    // Make the rename itself durable; a failure here no longer affects the result.
    Fd dir;
    dir.fd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd >= 0) ::fsync(dir.fd);
#endif
    cleanup.armed = false;
    return std::nullopt;
}

// The sequence shared by adding and removing. The edit changes the list in place and returns
// whether it did. A write renders the whole list, so untouched address lines are normalised too: a
// tab after the address, single spaces between names and the platform's line ends.
template <class Edit>
int edit_hosts(const std::string& path, std::ostream& err, Edit edit) {
    std::string text;
    if (auto why = read_whole(path, text)) {
        err << "Cannot read hosts file " << path << ": " << *why << std::endl;
        return HOSTS_READ_FAILED;
    }
    std::vector<HostsLine> lines = parse_hosts(text);
    if (!edit(lines)) return HOSTS_OK;  // entries unchanged: the file is left byte for byte
    if (auto why = replace_whole(path, render_hosts(lines, hosts_eol()))) {
        err << "Cannot write hosts file " << path << ": " << *why << std::endl;
        return HOSTS_WRITE_FAILED;
    }
    return HOSTS_OK;
}

std::string system_name() {
#ifdef _WIN32
    return "Windows";
#else
    struct utsname u {};
    // hosts_path_for_system does not accept "unknown", so a failed call ends in its message about
    // an unsupported system.
    if (::uname(&u) != 0) return "unknown";
    return u.sysname;
#endif
}

const char* const kUsage = "usage: quillet-hosts [-h] [--add_quillet] [--rm_quillet]\n";
const char* const kHelp =
    "\n"
    "Manage platform etc/hosts file - only one parameter per call\n"
    "\n"
    "options:\n"
    "  -h, --help     show this help message and exit\n"
    "  --add_quillet  add the local service's host name to the hosts file\n"
    "  --rm_quillet   remove the local service's host name from the hosts file\n";

}  // namespace

// A final newline does not open another line: "a\n" gives one line, "a\n\nb" gives three and empty
// content none.
std::vector<HostsLine> parse_hosts(std::string_view content) {
    std::vector<HostsLine> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        // Without another newline this is the content size, which ends the loop; npos + 1 would
        // wrap to zero and start over.
        const size_t next = end == std::string_view::npos ? content.size() : end + 1;
        if (end == std::string_view::npos) end = content.size();
        std::string line(content.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(classify(std::move(line)));
        start = next;
    }
    return lines;
}

// Every line gets a line end, so a file whose last line had none gains one.
std::string render_hosts(const std::vector<HostsLine>& lines, std::string_view eol) {
    std::string out;
    for (const auto& l : lines) {
        switch (l.kind) {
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
#ifdef _WIN32
    return "\r\n";
#else
    return "\n";
#endif
}

// The comparison is exact, letter case included, and looks only at Address lines: a name in a
// commented-out entry does not count.
bool hosts_has_name(const std::vector<HostsLine>& lines, std::string_view name) {
    for (const auto& l : lines)
        if (l.kind == HostsLine::Kind::Address)
            for (const auto& n : l.names)
                if (n == name) return true;
    return false;
}

// A name already present under any address counts as there, and its line is left as it is.
bool hosts_add_name(std::vector<HostsLine>& lines, std::string_view name) {
    if (hosts_has_name(lines, name)) return false;
    HostsLine l;
    l.kind = HostsLine::Kind::Address;
    l.address = QL_HOSTS_ENTRY.address;
    l.names = {std::string(name)};
    l.text = l.address + "\t" + std::string(name);
    lines.push_back(std::move(l));
    return true;
}

// A matching line goes as a whole, with its other names and its comment. False tells edit_hosts
// that there is nothing to write.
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
        // A missing or empty root falls back to the usual folder, and trailing separators are cut:
        // "D:\Win\" leads to "D:\Win\System32\drivers\etc\hosts".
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
        std::lock_guard g(g_override_mutex);
        path = g_override_path;
    }
    if (!path) {
        const char* root = std::getenv("SystemRoot");
        path = hosts_path_for_system(system_name(),
                                     root ? std::optional<std::string>(root) : std::nullopt, err);
        if (!path) return std::nullopt;
    }
    // With an error code the test does not throw; a path that cannot be examined is reported as
    // missing.
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) {
        err << "Hosts file does not exist: " << *path << std::endl;
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> etc_hosts_path() {
    return etc_hosts_path(std::cerr);
}

// Passing an empty optional brings back the lookup by operating system.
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

int add_ql_hosts_entry(std::ostream& err) {
    const auto path = etc_hosts_path(err);
    if (!path) return HOSTS_NO_FILE;
    return add_hosts_entry(*path, QL_HOSTS_ENTRY.names.front(), err);
}

int add_ql_hosts_entry() {
    return add_ql_hosts_entry(std::cerr);
}

int remove_ql_hosts_entry(std::ostream& err) {
    const auto path = etc_hosts_path(err);
    if (!path) return HOSTS_NO_FILE;
    return remove_hosts_entry(*path, QL_HOSTS_ENTRY.names.front(), err);
}

int remove_ql_hosts_entry() {
    return remove_ql_hosts_entry(std::cerr);
}

// Arguments are handled in order, so "-h" followed by an unknown word prints the help and returns
// 0, while the reverse order returns 2.
int hosts_tool_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    bool add = false, remove = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--add_quillet") {
            add = true;
        } else if (a == "--rm_quillet") {
            remove = true;
        } else if (a == "-h" || a == "--help") {
            out << kUsage << kHelp;
            return 0;
        } else {
            err << kUsage << "quillet-hosts: error: unrecognized arguments: " << a << std::endl;
            return 2;
        }
    }
    // Equal flags mean that neither action or both were asked for; exactly one is required.
    if (add == remove) {
        err << kUsage << kHelp;
        return 1;
    }
    return add ? add_ql_hosts_entry(err) : remove_ql_hosts_entry(err);
}

}  // namespace quillet
