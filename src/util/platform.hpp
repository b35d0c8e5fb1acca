// Operating-system helpers: open-file detection, opening a file in its desktop application, and
// the identification strings the service sends to servers.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/proc_lister.hpp"
#include "util/winver.hpp"

namespace quillet {

// Answers whether some application has a file open. Where listing open files is expensive
// (everywhere but Windows) the set of open files below the temporary folder is kept for
// `timeout()` seconds of the process clock.
class Platform {
  public:
    static constexpr double DEFAULT_TIMEOUT = 10;

    // The one instance of the process, created at first use.
    static Platform& instance();

    // `lister` lists the open files of every process (null: nothing is ever open);
    // `temp_folder` gives the folder whose files are watched (default: the service's temporary
    // folder, never created here).
    explicit Platform(std::shared_ptr<OpenFileLister> lister = make_default_open_file_lister(),
                      std::function<std::string()> temp_folder = {});
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // True when some process has `path` open. Never fails: listing errors are logged and the
    // processes concerned skipped.
    bool is_file_open(const std::string& path);

    double timeout() const;
    void set_timeout(double seconds);
    // Monotonic time at which the open-file set was last built; none before the first listing.
    std::optional<double> last_load() const;
    // Canonical paths of the open files below the temporary folder, as last listed.
    std::set<std::string> lsof() const;
    // Replaces the lister and forgets the current set (tests).
    void set_lister(std::shared_ptr<OpenFileLister> lister);
    void set_temp_folder(std::function<std::string()> temp_folder);
    // Forgets the current set so that the next question lists again.
    void reset();

    // "64bit" or "32bit": the bitness of the running process.
    static std::string get_bitness();
    // Windows: the release ("10"); macOS: the product version ("13.4"); elsewhere the kernel
    // release.
    static std::string get_os_version();
    // "Windows", "Mac" or the empty text.
    static std::string get_name();

  private:
    void refresh_locked();

    mutable std::mutex m_;
    std::shared_ptr<OpenFileLister> lister_;
    std::function<std::string()> temp_folder_;
    double timeout_ = DEFAULT_TIMEOUT;
    std::optional<double> last_load_;
    std::set<std::string> lsof_;
};

// True when some application holds the edited copy at `path`: has it open (the shared
// Platform's open-file check) or keeps an editor's swap file or lock beside it.
bool is_held_by_application(const std::string& path);

// `path` in Unicode composed normal form (NFC), then lower-cased; text that is not valid UTF-8 is
// lower-cased byte by byte. Every comparison of paths from different sources uses it.
std::string canonical_path(std::string_view path);

// "Windows", "Mac" or the empty text.
std::string get_platform_name();

// Told when opening a file fails after open_file has returned; `why` says how, for the log.
using OpenFailureHandler = std::function<void(const std::string& path, const std::string& why)>;

// An opener program that ends with a failure within this many seconds of the process clock after
// it was started failed to open the file; a later end is the application's own (a desktop that
// runs the application in the opener's place) and only logged.
inline constexpr double OPENER_FAILURE_WINDOW = 15;

// Opens `path` in the application the desktop associates with it, and returns as soon as the
// desktop has been asked to: it never waits for the application.
//
// Linux asks the desktop portal (org.freedesktop.portal.OpenURI.OpenFile, with a descriptor of
// the file) when one is on the session bus, as sandboxed and Wayland desktops expect, and runs
// the opener command ("xdg-open") otherwise or when the portal refuses; the command is run
// directly, with the path as its one argument, never through a shell. Its end is waited for on a
// thread of the opener's own, so that no process is left behind. A command that cannot be started
// (missing, not executable) raises std::system_error. A command that ends with a failure within
// OPENER_FAILURE_WINDOW, or a portal that answers later that it could not open the file, is
// logged and told to `on_late_failure` on the opener's thread.
// macOS runs "open" the same way and waits for it (it returns once the application is asked);
// when it fails, reveals the file in the Finder. Windows hands the path to the shell's "open"
// action and raises std::system_error (a Windows error code, such as ERROR_NO_ASSOCIATION) when
// the shell cannot open it.
void open_file(const std::string& path, const OpenFailureHandler& on_late_failure = {});
// Replaces the opener command of Linux (none: "xdg-open"). For tests and packaging.
void set_open_command(std::optional<std::string> command);

// On Windows the long-path form of `path` (force_unc_windows); elsewhere `path` unchanged.
std::string force_unc(const std::string& path);
// The Windows long-path rule, on any system. An absolute path (C:\dir\name) gets the
// extended-length prefix \\?\ in front (\\?\C:\dir\name); a network path (\\server\share\name)
// becomes \\?\UNC\server\share\name. The system takes a prefixed path literally, so "/" becomes
// "\" and "." and ".." components are resolved first. A path that has a prefix already (\\?\ or
// \\.\), a relative path and the empty text are returned unchanged.
std::string force_unc_windows(const std::string& path);

// ---- Identification ----

struct UserAgentParts {
    std::string version;       // display version, e.g. 2.4.9.67
    std::string revision;      // e.g. 67
    std::string locale;        // language_TERRITORY
    std::string platform;      // "Windows", "Mac" or "Linux"
    std::string distribution;  // Windows release texts, macOS kernel release, or empty
    std::string bitness;       // "64bit" or "32bit"
};
// "Broval/<version> (Quillet; <revision>; <locale>; <platform>; <distribution>; <bitness>; )".
std::string build_user_agent(const UserAgentParts& parts);

// The locale for the user agent from the POSIX variables that choose the language of messages,
// in their order of precedence (LC_ALL, LC_MESSAGES, LANG; the first non-empty one counts).
// Encoding (".UTF-8") and modifier ("@euro") are dropped; none, "C", "POSIX" or anything but
// letters once the underscores are removed give "en_ZZ".
std::string user_agent_locale(std::string_view lc_all, std::string_view lc_messages,
                              std::string_view lang);

// The User-Agent of every request to the file and update servers: built at the first call from
// this process's environment, logged once and then kept.
std::string get_user_agent_string();
// Forgets the kept user agent so that the next call builds and logs it again (tests).
void reset_user_agent_for_tests();

struct HostInfo {
    std::string node_name;  // the computer's network node name
    std::string app;        // _SHORT_APP_NAME, "BQT"
    std::string os;         // e.g. "Linux 6.1.0-18-amd64", "Windows 10", "Mac OS X 13.4"
};
HostInfo get_host_info();

// "BQT/" followed by the revision.
std::string get_client_revision();

// True when the running process is 64-bit.
bool is_64bits();

// Hands the memory that the allocator holds free back to the system, so that after a burst of
// work an idle service keeps only what it uses. Costs well under a millisecond with the service's
// heap; never fails.
void release_free_memory();

// The first label of the URL's network location (host with any port, up to its first "."); none
// when the URL has no network location. Credentials before an "@" are not part of it.
std::optional<std::string> get_broval_domain(std::string_view cfs_url);

}  // namespace quillet
