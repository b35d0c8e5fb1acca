// Program version. The packaging step generates the version module; a build without it reports
// version "0.0.0" and build "0".
#pragma once
#include <string>

#if __has_include("const/version_module.hpp")
#include "const/version_module.hpp"
#endif

namespace quillet {

#ifdef QUILLET_VERSION_TEXT
inline constexpr const char* VERSION = QUILLET_VERSION_TEXT;
inline constexpr const char* BUILD = QUILLET_BUILD_TEXT;
#else
inline constexpr const char* VERSION = "0.0.0";
inline constexpr const char* BUILD = "0";
#endif

struct VersionDetails {
    int major = 0;
    int minor = 0;
    int patch = 0;
    std::string build;
};

// Splits VERSION at its first two dots.
VersionDetails get_version_details();
// "major.minor.patch.build", e.g. 2.4.9.67.
std::string get_version_display();
// BUILD with any "M" removed from both ends.
std::string revision();

}  // namespace quillet
