// A file descriptor owned by one object and closed with it.
#pragma once
#include <utility>

#include "util/fs_native.hpp"

namespace quillet {

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Closes the descriptor now: the result of close (0, or -1 with errno set); 0 when none.
    int reset() noexcept {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 ? 0 : native_fs::fd_close(fd);
    }
    // Closes now; false (errno set) when the system reports an error, such as one of the last
    // writes.
    bool close() noexcept { return reset() == 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace quillet
