// Helpers of the Windows back ends: UTF-8 <-> UTF-16 and the long-path form of a name.
#pragma once
#include <string>
#include <string_view>
#include <system_error>

#include "util/utf16_win.hpp"

namespace quillet::native_fs::win {

using utf16::narrow;
using utf16::widen;

// The name in UTF-16 with "/" turned into "\"; a name of MAX_PATH (260) characters or more is made
// absolute and clean (no "." or "..") and gets the "\\?\" prefix ("\\?\UNC\" for a share) that
// lifts the limit. Shorter names and names that already have the prefix are left as they are.
std::wstring long_path(std::string_view utf8);

// A Windows error code as std::error_code: the usual conditions in the generic category (so that
// callers compare them with std::errc), the others in the system category.
std::error_code error_from(unsigned long code);

}  // namespace quillet::native_fs::win
