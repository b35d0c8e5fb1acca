// macOS back ends of the platform helpers.
#include <CoreFoundation/CoreFoundation.h>
#include <malloc/malloc.h>
#include <sys/sysctl.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "const/client_const.hpp"
#include "util/platform_native.hpp"
#include "util/platform_posix.hpp"

namespace quillet::detail {

namespace {

std::string product_version() {
    char buf[64] = {};
    size_t size = sizeof(buf);
    // On failure the version is empty, and native_host_os_text then ends after "Mac OS X ".
    if (::sysctlbyname("kern.osproductversion", buf, &size, nullptr, 0) != 0) return "";
    return std::string(buf);
}

// A Core Foundation object released with the owner.
template <class T>
class CfRef {
  public:
    // Takes over one reference, as returned by the Create and Copy functions, and gives it up in
    // the destructor.
    explicit CfRef(T ref) : ref_(ref) {}
    ~CfRef() {
        // CFRelease must not be given null, which a failed creation leaves here.
        if (ref_) CFRelease(ref_);
    }
    // A copy would release the same reference twice.
    CfRef(const CfRef&) = delete;
    CfRef& operator=(const CfRef&) = delete;
    T get() const { return ref_; }

  private:
    T ref_;
};

}  // namespace

std::string native_os_version() {
    return product_version();
}

std::string native_distribution() {
    return uname_or_empty().release;
}

std::string native_host_os_text() {
    return "Mac OS X " + product_version();
}

std::string native_node_name() {
    return uname_or_empty().nodename;
}

std::string native_platform_name() {
    return MAC;
}

std::string native_platform_label() {
    return MAC;
}

std::optional<std::string> native_canonical_path(std::string_view utf8) {
    // File names of the system come in decomposed form, the store's in composed form.
    CfRef<CFStringRef> text(
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
                                static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false));
    if (!text.get()) return std::nullopt;  // not valid UTF-8
    // Normalizing and lower-casing work in place, so they need a mutable copy; the 0 sets no
    // length limit.
    CfRef<CFMutableStringRef> work(CFStringCreateMutableCopy(kCFAllocatorDefault, 0, text.get()));
    if (!work.get()) return std::nullopt;
    CFStringNormalize(work.get(), kCFStringNormalizationFormC);
    CFStringLowercase(work.get(), nullptr);
    const CFIndex length = CFStringGetLength(work.get());
    CFIndex bytes = 0;
    // With no buffer this call only measures. The length counts UTF-16 units, which cannot size
    // the output: "é" is one unit but two bytes in UTF-8. The second call fills the string.
    CFStringGetBytes(work.get(), CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, nullptr,
                     0, &bytes);
    std::string out(static_cast<size_t>(bytes), '\0');
    CFStringGetBytes(work.get(), CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                     reinterpret_cast<UInt8*>(out.data()), bytes, nullptr);
    return out;
}

void native_open_file(const std::string& path, const std::optional<std::string>& command,
                      const OpenFailureHandler& /*on_late_failure*/) {
    // "open" returns once the application has been asked to open the file.
    const int status = spawn_and_wait({command.value_or("open"), path});
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        // Reveal the file in the Finder instead; that outcome is not reported.
        try {
            spawn_and_wait({"open", "-R", path});
        } catch (const std::exception&) {
        }
    }
}

}  // namespace quillet::detail

namespace quillet {

void release_free_memory() {
    // Every malloc zone gives back what it can.
    ::malloc_zone_pressure_relief(nullptr, 0);
}

}  // namespace quillet
