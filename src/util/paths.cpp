#include "util/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <botan/system_rng.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "const/client_const.hpp"
#include "db/db_const.hpp"
#include "log/log.hpp"

namespace fs = std::filesystem;

namespace quillet {

namespace {
const std::string kConfigFolderName = "BrovalQuillet";  // APP_NAME without blanks

// Creates `dir` owner-only (its missing parents with the default mode) when asked and missing.
std::string ensure(const std::string& dir, bool create) {
    if (!create || fs::is_directory(dir)) return dir;
    const fs::path path(dir);
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    if (::mkdir(dir.c_str(), PRIVATE_FOLDER_MODE) == 0) return dir;
    const int error = errno;
    if (error == EEXIST && fs::is_directory(dir)) return dir;  // made meanwhile by another thread
    throw fs::filesystem_error("cannot create directory", path,
                               std::error_code(error, std::generic_category()));
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// Bytes from the operating system's random source: no generator state in the process, so no two
// processes (or installations, or a process and its fork) can share a sequence.
void random_bytes(std::uint8_t* out, std::size_t n) {
    Botan::system_rng().randomize(out, n);
}

// A uniform index below `n` (n > 0), without modulo bias.
std::size_t random_index(std::size_t n) {
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
        std::uint64_t v = 0;
        random_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
        if (v < limit) return static_cast<std::size_t>(v % n);
    }
}
}  // namespace

OsKind current_os() {
#if defined(_WIN32)
    return OsKind::Windows;
#elif defined(__APPLE__)
    return OsKind::Mac;
#else
    return OsKind::Other;
#endif
}

FolderLayout folder_layout(OsKind os, const std::string& home, const std::string& profile,
                           bool local_appdata_exists) {
    FolderLayout l;
    switch (os) {
        case OsKind::Windows:
            l.config_dir = local_appdata_exists
                               ? (fs::path(profile) / "AppData" / "Local" / kConfigFolderName).string()
                               : (fs::path(profile) / "Application Data" / kConfigFolderName).string();
            l.temp_dir = (fs::path(l.config_dir) / "temp").string();
            break;
        case OsKind::Mac:
            l.config_dir = (fs::path(home) / "Library" / kConfigFolderName).string();
            l.temp_dir = (fs::path(home) / ".quillet").string();
            break;
        case OsKind::Other:
            l.config_dir = (fs::path(home) / kConfigFolderName).string();
            l.temp_dir = (fs::path(l.config_dir) / "temp").string();
            break;
    }
    l.rescue_dir = (fs::path(home) / "Desktop" / "Broval Quillet Failed Uploads").string();
    return l;
}

std::string home_dir() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

namespace {
FolderLayout layout() {
    const std::string home = home_dir();
    const OsKind os = current_os();
    std::string profile = home;
    bool local = false;
    if (os == OsKind::Windows) {
        profile = env_or("USERPROFILE", home);
        local = fs::is_directory(fs::path(profile) / "AppData" / "Local");
    }
    return folder_layout(os, home, profile, local);
}
}  // namespace

std::string get_config_dir(bool create_if_not_exists) {
    return ensure(layout().config_dir, create_if_not_exists);
}

std::string get_log_folder(bool create_if_not_exists) {
    return ensure((fs::path(get_config_dir()) / "logs").string(), create_if_not_exists);
}

std::string get_temp_folder(bool create_if_not_exists) {
    return ensure(layout().temp_dir, create_if_not_exists);
}

std::string get_db_path() { return (fs::path(get_config_dir()) / DBNAME).string(); }

std::string get_config_file_path() {
    return (fs::path(get_config_dir()) / CONFIG_FNAME).string();
}

std::string get_rescue_folder() { return layout().rescue_dir; }

bool restrict_folder(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && (st.st_mode & 077) != 0) ok = ::fchmod(fd, st.st_mode & 07700) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

void restrict_private_folders() {
    const FolderLayout l = layout();
    for (const std::string& dir :
         {l.config_dir, (fs::path(l.config_dir) / "logs").string(), l.temp_dir}) {
        if (!restrict_folder(dir))
            log::warn("Cannot make {!r} private: {}", CTX_UTIL, dir, std::strerror(errno));
    }
}

bool is_done_installation() {
    const fs::path marker = fs::path(get_config_dir()) / FNAME_DONE_INSTALL;
    std::error_code ec;
    if (!fs::is_regular_file(marker, ec)) return false;
    fs::remove(marker, ec);  // a failure to remove is ignored
    return true;
}

std::string get_random_string(int size, const std::string& chars) {
    const std::string pool = chars.empty() ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" : chars;
    std::string out;
    for (int i = 0; i < size; ++i) out += pool[random_index(pool.size())];
    return out;
}

std::string generate_uuid() {
    std::uint8_t b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 15];
    }
    return s;
}

}  // namespace quillet
