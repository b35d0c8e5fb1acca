// What the program's entry needs from the system: the identification in the start-up lines, the
// process-wide settings made before anything else runs, the terminal it was started from, and who
// holds its port when it is taken.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

// The operating system's identification, as the "Uname" start-up line shows it.
struct OsIdentity {
    std::string system;     // "Linux", "Darwin", "Windows"
    std::string node;       // the computer's network name
    std::string release;    // kernel release; on Windows the release ("10", "11")
    std::string version;    // kernel version; on Windows major.minor.build ("10.0.19045")
    std::string machine;    // "x86_64", "arm64", "AMD64"
    std::string processor;  // the processor family ("x86_64", "arm", "i386", or the CPU text)
};
OsIdentity os_identity();

// The one-line platform description of the "Platform" start-up line, for example
// "Linux-6.1.0-18-amd64-x86_64-with-glibc2.36", "macOS-13.4-arm64-arm-64bit" or
// "Windows-10-10.0.19045-SP0".
std::string platform_description();

// Process-wide settings made first thing at start-up, before any other thread runs: a write to a
// connection the peer closed, or past the user's file-size limit, fails with an error instead of
// ending the service (Linux and macOS); the memory allocator keeps few arenas (Linux); the crypto
// library's pool of locked memory is sized for the service (below); the keyring is asked through
// a helper copy of this program (Linux).
void prepare_process();

// The exit status of a helper role this program was started in by a copy of itself (Linux: a
// Secret Service call); none for every other start.
std::optional<int> run_as_helper(const std::vector<std::string>& words);

// The crypto library keeps secrets in a pool of pages locked in memory, so that they are never
// swapped out. Each pool page sits between two guard pages that are resident as well, so its
// default pool of 512 KiB costs an idle service 1.5 MB. The service holds a few keys at a time:
// 64 KiB (16 pages) keeps them all locked; a larger need falls back to the heap, which the library
// still wipes on release. A size set in the environment by whoever starts the program is kept.
inline constexpr const char* kSecretPoolVariable = "BOTAN_MLOCK_POOL_SIZE";
inline constexpr const char* kSecretPoolKiB = "64";

// The standard error the program was started with, taken before the logging routes standard error
// into system.log, so that a start-up problem reaches whoever started the program (a terminal, or
// the file a script sends it to). Writes nothing where the program has none.
class Terminal {
  public:
    Terminal();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Writes `line` and a line end at once; never fails.
    void print_line(const std::string& line);

  private:
    std::intptr_t handle_ = -1;  // a descriptor of its own, or -1
};

// The process that listens on TCP port `port` (on the loopback or any address of this machine),
// as far as the system lets this user see.
struct PortListener {
    enum class Owner { this_user, other_user, unknown };
    long pid = 0;         // 0: not known (another user's process may not be visible)
    std::string program;  // the program's name; empty when not known
    Owner owner = Owner::unknown;
    std::string owner_id;  // "uid 1001", or the account's name; empty when not known
};
// None when no listener is found (or the system is not asked: macOS).
std::optional<PortListener> find_port_listener(int port);

// The command that stops the process `pid` the way it stops on the user's request ("kill 1234",
// "taskkill /PID 1234").
std::string stop_command(long pid);

}  // namespace quillet
