/*
 * Gives tests temporary folders and a replaced HOME that are undone by destructors, plus helpers
 * for files, repeatable test data, polling and shell commands. ScopedHome builds on TempDir: its
 * destructor body puts HOME back before the member folder is deleted.
 */
#include "support/test_support.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace quillet::testing {

TempDir::TempDir() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto p = fs::temp_directory_path() /
                 ("quillet-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        // False means the name already exists, so another random one is tried; other errors throw.
        if (fs::create_directory(p)) {
            path_ = p;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away its own rights to the folder, and removing entries needs them.
    // Errors go to ec because a destructor must not throw.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

ScopedHome::ScopedHome() {
    if (const char* h = std::getenv("HOME")) {
        // Copied, since the setenv below can invalidate the pointer; had_old_ tells an empty HOME
        // from an unset one.
        old_ = h;
        had_old_ = true;
    }
    ::setenv("HOME", dir_.str().c_str(), 1);
}

ScopedHome::~ScopedHome() {
    if (had_old_) ::setenv("HOME", old_.c_str(), 1);
    else ::unsetenv("HOME");
}

std::string read_file(const fs::path& p) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string varied_bytes(std::size_t n) {
    std::string s(n, '\0');
    // The fixed seed makes every run produce the same bytes; it must not be zero, which these
    // shifts and xors would never leave.
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xff);
    }
    return s;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check after the deadline, so a zero timeout still evaluates the condition once.
    return cond();
}

std::string test_pki(const std::string& file) { return std::string(QUILLET_TEST_PKI) + "/" + file; }

std::string command_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

std::string served_fingerprint(int port) {
    // Input from /dev/null makes s_client end after the handshake instead of waiting for more.
    return command_output("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                          " -servername localhost </dev/null 2>/dev/null | openssl x509 "
                          "-noout -fingerprint -sha256 2>/dev/null");
}

}  // namespace quillet::testing
