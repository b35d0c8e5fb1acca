// A small disk for the free-space rules: a fresh tmpfs mounted on a folder in a mount namespace of
// one thread's own, so that nothing else on the machine sees it.
#pragma once
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace quillet::testing {

// Runs `body` on a new thread that sees a tmpfs of `bytes` bytes (whole pages) at `dir`; the mount
// goes with the thread. Returns the reason when the system does not allow it (the process is not
// root or has no mount namespaces), in which case `body` did not run; empty otherwise.
inline std::string on_small_disk(const std::filesystem::path& dir, std::size_t bytes,
                                 const std::function<void()>& body) {
    std::string refused;
    std::thread thread([&] {
        const auto fail = [&](const char* what) {
            refused = std::string(what) + ": " + std::strerror(errno);
        };
        // The namespace is this thread's alone; its mounts are made private so that none of them
        // reaches the namespace the rest of the machine uses.
        if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return fail("mount --make-rprivate /");
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            return fail("mount tmpfs");
        body();
        ::umount2(dir.c_str(), MNT_DETACH);
    });
    thread.join();
    return refused;
}

}  // namespace quillet::testing
