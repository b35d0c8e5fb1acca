// Linux back ends of the platform helpers.
#include <glib.h>
#include <malloc.h>
#include <sys/utsname.h>

#include <memory>

#include "util/platform_native.hpp"
#include "util/platform_posix.hpp"

namespace quillet::detail {

namespace {

// Strings that GLib allocates must go back through g_free, so this deleter covers the early
// returns too.
struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

}  // namespace

std::string native_os_version() {
    return uname_or_empty().release;
}

std::string native_distribution() {
    return "";
}

std::string native_host_os_text() {
    const utsname u = uname_or_empty();
    // The std::string wrapper is needed: adding a literal to the raw char array would not compile.
    return std::string(u.sysname) + " " + u.release;
}

std::string native_node_name() {
    return uname_or_empty().nodename;
}

std::string native_platform_name() {
    return "";
}

std::string native_platform_label() {
    return "Linux";
}

std::optional<std::string> native_canonical_path(std::string_view utf8) {
    // Normalizing requires valid UTF-8. The explicit length is needed because a string_view may
    // lack a terminator, and with it an embedded NUL is rejected as well.
    if (!g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr))
        return std::nullopt;
    GCharPtr nfc(g_utf8_normalize(utf8.data(), static_cast<gssize>(utf8.size()), G_NORMALIZE_NFC));
    if (!nfc) return std::nullopt;
    // The normalized copy is NUL-terminated, so -1 lets GLib find its end.
    GCharPtr lower(g_utf8_strdown(nfc.get(), -1));
    if (!lower) return std::nullopt;
    return std::string(lower.get());
}

}  // namespace quillet::detail

namespace quillet {

// The 0 asks for no spare room to be kept at the heap's top.
void release_free_memory() {
    // Free pages inside the heap too, not only at its end.
    ::malloc_trim(0);
}

}  // namespace quillet
