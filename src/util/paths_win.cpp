// The home folder on Windows: the profile folder, read in UTF-16 so that a user name outside the
// ANSI code page arrives whole.
#include "util/fs_native.hpp"
#include "util/paths.hpp"

namespace quillet {

OsKind current_os() {
    return OsKind::Windows;
}

std::string home_dir() {
    if (auto home = native_fs::env("USERPROFILE")) return *home;
    if (auto home = native_fs::env("HOME")) return *home;
    if (auto home = native_fs::account_home()) return *home;
    return ".";
}

}  // namespace quillet
