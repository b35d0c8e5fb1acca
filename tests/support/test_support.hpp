// Helpers shared by the test programs.
#pragma once
#include <sys/resource.h>

#include <csignal>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace quillet::testing {

// A fresh folder under the system temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Points HOME at a temporary folder for the life of the object (and restores it).
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    const TempDir& dir() const { return dir_; }
    std::string str() const { return dir_.str(); }

private:
    TempDir dir_;
    std::string old_;
    bool had_old_ = false;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// `n` bytes that vary with their position and do not compress, so that a shifted, repeated or
// truncated piece shows.
std::string varied_bytes(std::size_t n);

// Polls `cond` every millisecond until it holds or `timeout` passes; returns its last value.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

// Limits the size of files this process may write (root is bound by it too), with SIGXFSZ
// ignored so that a write past it fails with EFBIG instead of ending the process: a stand-in for
// a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

// What a shell command writes to its standard output.
std::string command_output(const std::string& cmd);

// SHA-256 fingerprint line of the certificate that the TLS server on 127.0.0.1:`port` presents.
std::string served_fingerprint(int port);

// Paths of the test certificate material made at configure time.
std::string test_pki(const std::string& file);

}  // namespace quillet::testing
