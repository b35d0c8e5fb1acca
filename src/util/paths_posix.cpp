// The home folder on POSIX systems.
#include "util/fs_native.hpp"
#include "util/paths.hpp"

namespace quillet {

std::string home_dir() {
    if (auto home = native_fs::env("HOME")) return *home;
    if (auto home = native_fs::account_home()) return *home;
    return ".";
}

}  // namespace quillet
