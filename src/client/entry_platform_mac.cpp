#include <sys/utsname.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "client/entry_platform.hpp"
#include "util/platform.hpp"
#include "util/platform_posix.hpp"

namespace quillet {

using detail::uname_or_empty;

namespace {

// The processor family as the system's "uname -p" names it.
std::string processor_of(const std::string& machine) {
    // rfind at position 0 is a prefix test, so "armv7" also gives "arm".
    if (machine == "arm64" || machine.rfind("arm", 0) == 0) return "arm";
    // Both Intel names give the 32-bit family name: "x86_64" becomes "i386".
    if (machine == "x86_64" || machine == "i386") return "i386";
    return machine;
}

}  // namespace

OsIdentity os_identity() {
    const utsname u = uname_or_empty();
    return {u.sysname, u.nodename, u.release, u.version, u.machine, processor_of(u.machine)};
}

std::string platform_description() {
    const utsname u = uname_or_empty();
    return fmt::format("macOS-{}-{}-{}-{}", Platform::get_os_version(), u.machine,
                       processor_of(u.machine), Platform::get_bitness());
}

std::optional<int> run_as_helper(const std::vector<std::string>&) {
    return std::nullopt;
}

void prepare_process() {
    ::setenv(kSecretPoolVariable, kSecretPoolKiB, 0);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

std::optional<PortListener> find_port_listener(int) {
    // Not looked up here: the message about a taken port then names no process.
    return std::nullopt;
}

}  // namespace quillet
