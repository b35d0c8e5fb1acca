// Runs a program as a child process for end-to-end tests.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillet::testing {

// A child of a sanitizer build writes its reports into a folder of its own under the build folder
// (they would otherwise end up in its standard error, or in a log under a HOME that the test
// deletes); once the child has ended, a report there fails the running test and is printed. The
// folder is removed when it holds none and kept for a look afterwards when it does. The sanitizer
// options the child inherits or is given are kept, with log_path=<folder>/report after them.
class ChildProcess {
  public:
    // Starts `argv` with the current environment plus `env` (a value of nullopt removes the
    // variable). Standard output and error are collected into files under `capture_dir` when given.
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::optional<std::string>>& env = {},
                 const std::string& capture_dir = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits up to `timeout` for the exit; the exit status (128 + signal when killed), or nullopt.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void signal(int sig);
    std::string stdout_text() const;
    std::string stderr_text() const;

    // The folder that receives the child's sanitizer reports.
    const std::string& report_dir() const { return report_dir_; }

  private:
    void check_reports();

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_, err_path_;
    std::string report_dir_;
};

// Path of the built service program.
std::string quillet_binary();

// The longest wait for a child program to start serving, to do what it was started for or to end.
// Each wait ends as soon as that happens, so the limit only bounds a failing test: on a loaded
// machine a sanitizer build can take many seconds to start, and checks for leaks at its exit.
inline constexpr std::chrono::seconds kChildPatience{60};

// True once a TCP connection to 127.0.0.1:`port` succeeds within `timeout`.
bool port_open(int port, std::chrono::milliseconds timeout = kChildPatience);

}  // namespace quillet::testing
