// vim in a pseudo-terminal, for the tests of editors that read a file and close it.
#pragma once
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillet::testing {

// vim in a pseudo-terminal, with neither a vimrc nor a viminfo file. Its screen output is read
// and dropped so that it never blocks on a full terminal.
class VimSession {
  public:
    explicit VimSession(const std::string& file) {
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 80;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            ::setenv("TERM", "xterm", 1);
            ::execlp("vim", "vim", "-u", "NONE", "-i", "NONE", "-N", file.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~VimSession() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) ::close(master_);
    }
    VimSession(const VimSession&) = delete;
    VimSession& operator=(const VimSession&) = delete;

    bool started() const { return pid_ > 0 && master_ >= 0; }
    pid_t pid() const { return pid_; }

    void type(const std::string& keys) {
        ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // Reads the screen output until `done` holds or `timeout` passes; the last value of `done`.
    // The default is generous: the wait ends as soon as `done` holds, and a loaded machine can
    // take many seconds to start vim.
    bool pump_until(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char buf[4096];
                if (::read(master_, buf, sizeof buf) <= 0) ::poll(nullptr, 0, 20);
            }
        }
        return done();
    }

    // Waits for vim to end and reaps it; its wait status, or none after `timeout`.
    std::optional<int> reap(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        int status = 0;
        const bool ended = pump_until(
            [&] {
                if (reaped_) return true;
                reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
                return reaped_;
            },
            timeout);
        if (!ended) return std::nullopt;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
};

}  // namespace quillet::testing
