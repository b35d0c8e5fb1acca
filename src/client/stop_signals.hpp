// Requests from the system to end the service: SIGTERM, SIGINT and SIGHUP on Linux and macOS;
// Ctrl+C, Ctrl+Break, the closing of the console window and the system's shut-down on Windows.
#pragma once
#include <functional>
#include <memory>
#include <string>

namespace quillet {

class StopSignals {
  public:
    // Receives a description of the request ("Signal 15", "Console event CTRL_C_EVENT").
    using Handler = std::function<void(const std::string& what)>;

    // On Linux and macOS the signals are blocked from here on in the calling thread and in every
    // thread it starts later, so that only the watcher receives them: make this before any
    // other thread exists. A signal that arrives before watch() waits for it.
    StopSignals();
    ~StopSignals();  // unwatch()
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Calls `on_stop` once, at the first request, on a thread that is not the caller's. On
    // Windows, a request to close the console or to shut down is held until unwatch() (the
    // system ends the process as soon as the request is answered), for at most a minute.
    void watch(Handler on_stop);
    // Stops watching: once it returns, `on_stop` is not running and will not be called.
    void unwatch();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quillet
