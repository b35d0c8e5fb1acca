#include "util/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "const/client_const.hpp"
#include "db/db_const.hpp"

namespace fs = std::filesystem;

namespace quillet {

namespace {
const std::string kConfigFolderName = "BrovalQuillet";  // APP_NAME without blanks

std::string ensure(const std::string& dir, bool create) {
    if (create && !fs::is_directory(dir)) fs::create_directories(dir);
    return dir;
}

std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

std::mt19937_64& rng() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return gen;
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

bool is_done_installation() {
    const fs::path marker = fs::path(get_config_dir()) / FNAME_DONE_INSTALL;
    std::error_code ec;
    if (!fs::is_regular_file(marker, ec)) return false;
    fs::remove(marker, ec);  // a failure to remove is ignored
    return true;
}

std::string get_random_string(int size, const std::string& chars) {
    const std::string pool = chars.empty() ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789" : chars;
    std::uniform_int_distribution<size_t> pick(0, pool.size() - 1);
    std::string out;
    for (int i = 0; i < size; ++i) out += pool[pick(rng())];
    return out;
}

std::string generate_uuid() {
    std::uniform_int_distribution<unsigned> byte(0, 255);
    unsigned char b[16];
    for (auto& x : b) x = static_cast<unsigned char>(byte(rng()));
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
