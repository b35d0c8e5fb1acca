/*
 * Starts a program with a chosen environment, collects its exit status and output, and turns
 * sanitizer reports it leaves behind into failures of the running test. The constructor prepares
 * everything before it forks; wait() and the destructor are the two places that reap the child,
 * and whichever does so runs check_reports(). A set status_ marks a child already reaped, which
 * later calls must not signal or wait for again. port_open() stands apart and probes a loopback
 * port by connecting to it.
 */
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/test_support.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace quillet::testing {

namespace {

const char* const kSanitizerOptionVars[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

// A new folder for one child's sanitizer reports under the build folder, which outlives the test.
std::string make_report_dir() {
    std::error_code ec;
    fs::path base = fs::path(QUILLET_BINARY_DIR) / "sanitizer-reports";
    fs::create_directories(base, ec);
    // Reports go to the system temporary folder when the one in the build tree cannot be created.
    if (ec) base = fs::temp_directory_path();
    std::string tmpl = (base / "child-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl then holds the name of the new folder.
    if (!::mkdtemp(tmpl.data()))
        throw std::runtime_error("cannot create a sanitizer report folder");
    return tmpl;
}

// Points each sanitizer's reports at files "<prefix>.<pid>"; a later log_path overrides an earlier
// one, so the options already set stay as they are.
void set_report_prefix(std::map<std::string, std::string>& vars, const std::string& prefix) {
    for (const char* name : kSanitizerOptionVars) {
        std::string& v = vars[name];
        // Options are separated by colons: detect_leaks=0 with prefix /r/report becomes
        // detect_leaks=0:log_path=/r/report, and an unset variable becomes just
        // log_path=/r/report.
        if (!v.empty() && v.back() != ':') v += ':';
        v += "log_path=" + prefix;
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::optional<std::string>>& env,
                           const std::string& capture_dir) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v)
            vars[k] = *v;
        else
            vars.erase(k);
    }
    report_dir_ = make_report_dir();
    // Comes after the caller's env is merged, so that a log_path given there cannot send reports
    // away from the folder check_reports() reads.
    set_report_prefix(vars, report_dir_ + "/report");
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    // These arrays point into env_strings and argv_copy, which must stay unchanged until execve.
    // They are built before the fork because the child of a process with several threads may only
    // call async-signal-safe functions, which rules out allocating memory.
    std::vector<char*> envp, args;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);
    if (!capture_dir.empty()) {
        out_path_ = capture_dir + "/child.stdout";
        err_path_ = capture_dir + "/child.stderr";
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        // The signal mask survives execve, so without this the program would start with the
        // signals blocked that the calling thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (!out_path_.empty()) {
            int o = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
        }
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        check_reports();
    }
}

void ChildProcess::check_reports() {
    std::error_code ec;
    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(report_dir_, ec)) reports.push_back(e.path());
    if (reports.empty()) {
        fs::remove(report_dir_, ec);
        return;
    }
    for (const auto& r : reports) {
        std::string text = read_file(r);
        constexpr size_t kShown = 64 * 1024;
        if (text.size() > kShown) text = text.substr(0, kShown) + "\n[...]";
        ADD_FAILURE() << "Sanitizer report of child process " << pid_ << " (kept in " << r.string()
                      << "):\n"
                      << text;
    }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // An exit code of 3 gives 3 and death by SIGKILL (9) gives 137; 127 is also what the
            // child returns when execve fails.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            check_reports();
            return status_;
        }
        // Tested after the poll, so a zero timeout still notices a child that has already ended.
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void ChildProcess::signal(int sig) {
    // After reaping, the system may give the process id to an unrelated process.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string ChildProcess::stdout_text() const {
    return out_path_.empty() ? "" : read_file(out_path_);
}
std::string ChildProcess::stderr_text() const {
    return err_path_.empty() ? "" : read_file(err_path_);
}

std::string quillet_binary() {
    return std::string(QUILLET_BINARY_DIR) + "/quillet";
}

bool port_open(int port, std::chrono::milliseconds timeout) {
    return eventually(
        [port] {
            // Each try takes a new socket, since the state of one whose connect failed is
            // unspecified.
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            return ok;
        },
        timeout);
}

}  // namespace quillet::testing
