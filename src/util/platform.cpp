#include "util/platform.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "const/client_const.hpp"
#include "const/version.hpp"
#include "log/log.hpp"
#include "util/clock.hpp"
#include "util/editor_locks.hpp"
#include "util/paths.hpp"
#include "util/platform_native.hpp"

namespace fs = std::filesystem;

namespace quillet {

namespace {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string bytewise_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// True when canonical_path(path) starts with `canonical_prefix`, without building the canonical
// form for the common case of a plain ASCII path.
bool canonical_starts_with(std::string_view path, const std::string& canonical_prefix) {
    if (is_ascii(path)) {
        // Lower-casing ASCII keeps the length, so the bytes can be compared in place. A prefix
        // with a non-ASCII byte can never match here.
        if (path.size() < canonical_prefix.size()) return false;
        for (size_t i = 0; i < canonical_prefix.size(); ++i)
            if (ascii_lower(path[i]) != canonical_prefix[i]) return false;
        return true;
    }
    return canonical_path(path).starts_with(canonical_prefix);
}

// The path with its links resolved where it exists, so that it reads as the open-file lister
// reports it; unchanged when it cannot be resolved.
std::string resolved(const std::string& path) {
    if (path.empty()) return path;
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(path), ec);
    return ec ? path : p.string();
}

// Guards g_open_command, where no value means the system's own opener.
std::mutex g_open_command_mutex;
std::optional<std::string> g_open_command;

}  // namespace

// ASCII text is already in composed form, so the system conversion is skipped for it. When that
// conversion gives nothing, only "A" to "Z" change and all other bytes stay as they are.
std::string canonical_path(std::string_view path) {
    if (is_ascii(path)) return bytewise_lower(path);
    if (auto c = detail::native_canonical_path(path)) return *c;
    return bytewise_lower(path);
}

// ---- Platform ----

Platform& Platform::instance() {
    // A local static is built once even when several threads ask first at the same time.
    static Platform shared;
    return shared;
}

Platform::Platform(std::shared_ptr<OpenFileLister> lister, std::function<std::string()> temp_folder)
    : lister_(std::move(lister)), temp_folder_(std::move(temp_folder)) {}

double Platform::timeout() const {
    std::lock_guard g(m_);
    return timeout_;
}

void Platform::set_timeout(double seconds) {
    std::lock_guard g(m_);
    timeout_ = seconds;
}

std::optional<double> Platform::last_load() const {
    std::lock_guard g(m_);
    return last_load_;
}

std::set<std::string> Platform::lsof() const {
    std::lock_guard g(m_);
    return lsof_;
}

// The set and its load time are dropped with the old lister; otherwise its results would go on
// answering until the timeout ran out.
void Platform::set_lister(std::shared_ptr<OpenFileLister> lister) {
    std::lock_guard g(m_);
    lister_ = std::move(lister);
    last_load_.reset();
    lsof_.clear();
}

void Platform::set_temp_folder(std::function<std::string()> temp_folder) {
    std::lock_guard g(m_);
    temp_folder_ = std::move(temp_folder);
    last_load_.reset();
    lsof_.clear();
}

void Platform::reset() {
    std::lock_guard g(m_);
    last_load_.reset();
    lsof_.clear();
}

// The caller must hold m_, which is not recursive: neither this method nor the lister and folder
// callbacks it runs may call a locking method of the same Platform. A failure is logged and still
// stores a set and a new load time, so it is not retried until the timeout has passed.
void Platform::refresh_locked() {
    std::string folder;
    try {
        folder = temp_folder_ ? temp_folder_() : get_temp_folder(false);
    } catch (const std::exception& e) {
        log::info("Cannot tell the temporary folder: {}", CTX_UTIL, e.what());
    }
    std::set<std::string> found;
    if (!folder.empty() && lister_) {
        // The listed paths have their links resolved, so the folder must be resolved too or
        // nothing below a linked folder would match.
        const std::string prefix = canonical_path(resolved(folder));
        try {
            const auto listing = lister_->list_open_files(
                [&prefix](std::string_view p) { return canonical_starts_with(p, prefix); });
            for (const auto& proc : listing) {
                if (proc.error != 0) {
                    // Errors that count as skippable pass without a log line; in both cases the
                    // process adds no paths.
                    if (!is_skippable_process_error(proc.error)) {
                        const std::string err =
                            std::system_error(proc.error, std::generic_category(),
                                              "pid " + std::to_string(proc.pid))
                                .what();
                        log::info("{}", CTX_UTIL,
                                  "OSError occured while listing open files. Original "
                                  "exception: " +
                                      err);
                    }
                    continue;
                }
                for (const auto& p : proc.paths) {
                    std::string c = canonical_path(p);
                    // Checked again on the full canonical form, so the set stays right even if a
                    // lister ignores the filter it was given.
                    if (c.starts_with(prefix)) found.insert(std::move(c));
                }
            }
        } catch (const std::exception& e) {
            // The process table itself could not be read: no process is known to hold a file.
            log::info("{}", CTX_UTIL,
                      std::string("OSError occured while listing open files. Original "
                                  "exception: ") +
                          e.what());
        }
    }
    lsof_ = std::move(found);
    // Taken after the listing, so the time a slow listing needs does not count towards the age of
    // its result.
    last_load_ = get_clock().monotonic();
}

bool Platform::is_file_open(const std::string& path) {
    // Where the system can tell for one file cheaply (Windows), it is asked every time.
    const detail::DirectLockCheck direct = detail::native_direct_lock_check(path);
    if (direct.checked) {
        if (!direct.error.empty()) {
            log::warn(
                "{}", CTX_UTIL,
                "_if_file_locked -> False. Cache dir for " + path + " not found: " + direct.error);
        }
        return direct.held;
    }
    {
        std::lock_guard g(m_);
        // With the default of 10 seconds, a set loaded at 100.0 still answers at 110.0 and is
        // listed again just after that.
        if (!last_load_ || get_clock().monotonic() - *last_load_ > timeout_) refresh_locked();
        // Most of the time no application holds any copy: then no path needs resolving.
        if (lsof_.empty()) return false;
    }
    // Resolving reads the file system, so it runs without the lock. Another thread may replace the
    // set meanwhile; the lookup then uses the newer one.
    const std::string wanted = canonical_path(resolved(path));
    std::lock_guard g(m_);
    return lsof_.count(wanted) > 0;
}

std::string Platform::get_bitness() {
    return sizeof(void*) >= 8 ? "64bit" : "32bit";
}

std::string Platform::get_os_version() {
    // The system is asked once and the answer kept for the life of the process.
    static const std::string version = detail::native_os_version();
    return version;
}

std::string Platform::get_name() {
    return detail::native_platform_name();
}

bool is_held_by_application(const std::string& path) {
    // Editors that read the file and close it leave a swap file or lock beside it instead.
    return Platform::instance().is_file_open(path) || editor_holds(path);
}

std::string get_platform_name() {
    Platform::instance();  // the shared instance exists from the first question on
    return Platform::get_name();
}

// ---- Opening files ----

void set_open_command(std::optional<std::string> command) {
    std::lock_guard g(g_open_command_mutex);
    g_open_command = std::move(command);
}

void open_file(const std::string& path, const OpenFailureHandler& on_late_failure) {
    std::optional<std::string> command;
    {
        std::lock_guard g(g_open_command_mutex);
        command = g_open_command;
    }
    detail::native_open_file(path, command, on_late_failure);
}

// ---- Identification ----

std::string build_user_agent(const UserAgentParts& p) {
    // An empty field keeps its place between the separators: with no distribution, the end reads
    // "Linux; ; 64bit; )".
    return "Broval/" + p.version + " (Quillet; " + p.revision + "; " + p.locale + "; " +
           p.platform + "; " + p.distribution + "; " + p.bitness + "; )";
}

std::string user_agent_locale(std::string_view lc_all, std::string_view lc_messages,
                              std::string_view lang) {
    static const std::string fallback = "en_ZZ";
    // The first non-empty variable decides alone: LC_ALL set to "C" gives the fallback even when
    // LANG names a language.
    std::string_view name = !lc_all.empty() ? lc_all : !lc_messages.empty() ? lc_messages : lang;
    // Without an "@" or "." the search gives npos and substr keeps the whole name.
    // "de_DE.UTF-8@euro" becomes "de_DE.UTF-8" here and "de_DE" on the next line.
    name = name.substr(0, name.find('@'));
    name = name.substr(0, name.find('.'));
    if (name.empty() || name == "C" || name == "POSIX") return fallback;
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && c != '_') return fallback;
    }
    // A name made only of underscores passes the loop above but names no language.
    if (name.find_first_not_of('_') == std::string_view::npos) return fallback;
    return std::string(name);
}

namespace {
std::mutex g_user_agent_mutex;
std::optional<std::string> g_user_agent;

// An unset variable reads as empty, so user_agent_locale passes over both alike.
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}
}  // namespace

std::string get_user_agent_string() {
    // Held during the whole build, so callers arriving together wait for one result and it is
    // logged once.
    std::lock_guard g(g_user_agent_mutex);
    if (!g_user_agent) {
        UserAgentParts parts;
        parts.version = get_version_display();
        parts.revision = revision();
        parts.locale =
            user_agent_locale(env_text("LC_ALL"), env_text("LC_MESSAGES"), env_text("LANG"));
        parts.platform = detail::native_platform_label();
        parts.distribution = detail::native_distribution();
        parts.bitness = Platform::get_bitness();
        g_user_agent = build_user_agent(parts);
        log::info("{}", CTX_UTIL, "User-Agent: " + *g_user_agent);
    }
    return *g_user_agent;
}

void reset_user_agent_for_tests() {
    std::lock_guard g(g_user_agent_mutex);
    g_user_agent.reset();
}

HostInfo get_host_info() {
    return HostInfo{detail::native_node_name(), _SHORT_APP_NAME, detail::native_host_os_text()};
}

std::string get_client_revision() {
    return std::string(_SHORT_APP_NAME) + "/" + revision();
}

bool is_64bits() {
    return sizeof(std::size_t) > 4;
}

std::optional<std::string> get_broval_domain(std::string_view url) {
    // Scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
    const size_t colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        auto scheme_char = [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '+' || c == '-' || c == '.';
        };
        const char first = url[0];
        bool scheme = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
        for (size_t i = 0; scheme && i < colon; ++i) scheme = scheme_char(url[i]);
        // Text before the colon that is no scheme stays: in "//docs:80/x" the first character is
        // "/", so the colon belongs to the port and the "//" test below still succeeds.
        if (scheme) url.remove_prefix(colon + 1);
    }
    if (!url.starts_with("//")) return std::nullopt;
    url.remove_prefix(2);
    std::string_view netloc = url.substr(0, url.find_first_of("/?#"));
    // The last "@" ends the credentials, so an earlier one inside a password does not cut them
    // short.
    if (const size_t at = netloc.rfind('@'); at != std::string_view::npos)
        netloc.remove_prefix(at + 1);
    if (netloc.empty()) return std::nullopt;
    // Without a dot the whole location is returned, port included: "docs:80" stays "docs:80",
    // while "docs.host:80" gives "docs".
    return std::string(netloc.substr(0, netloc.find('.')));
}

}  // namespace quillet
