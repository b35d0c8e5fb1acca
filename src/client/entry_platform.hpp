// What the program's entry needs from the system: the identification in the start-up lines, and
// the process-wide settings made before anything else runs.
#pragma once
#include <string>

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

// Process-wide settings made first thing at start-up: a write to a connection the peer closed, or
// past the user's file-size limit, fails with an error instead of ending the service (Linux and
// macOS); the memory allocator keeps few arenas (Linux).
void prepare_process();

}  // namespace quillet
