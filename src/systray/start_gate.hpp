// Pop-ups of a tray whose start() may come after the first pop-up: each one that arrives before
// the start waits up to STARTUP_WAIT seconds (on the process clock) for it, and is dropped with a
// warning when the tray has still not started.
#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

namespace quillet {

class StartGate {
  public:
    using Show = std::function<void(const std::string& title, const std::string& message)>;

    explicit StartGate(Show show, double wait_seconds);

    // The tray has started: pop-ups waiting now and later go through.
    void open();
    bool is_open() const;
    // Shows the pop-up once the gate is open; true when it was shown, false when it was dropped.
    bool show_popup(const std::string& title, const std::string& message);

  private:
    Show show_;
    double wait_seconds_;
    mutable std::mutex m_;
    std::condition_variable_any cv_;
    bool open_ = false;
};

}  // namespace quillet
