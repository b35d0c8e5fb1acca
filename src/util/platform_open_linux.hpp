// Opening files in their desktop application on Linux: the desktop portal when one is on the
// session bus, else the opener command. open_file uses one process-wide DesktopOpener; tests make
// their own with the bus and the command they want.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "util/platform.hpp"

namespace quillet {

// One worker thread ("Opener"), started at the first open, talks to the session bus and waits for
// the opener programs it started, so that none is left as a zombie and a quick failure of one is
// still heard of. The object may be used from any thread.
class DesktopOpener {
  public:
    struct Options {
        // Run when no portal opens the file; searched on PATH.
        std::string command = "xdg-open";
        // The bus to look for the portal on ("": none); none given: session_bus_address(),
        // asked at each open so that a bus that comes or goes later is seen.
        std::function<std::string()> bus_address;
        // Longest wait for the bus to accept the connection, and for each answer on it.
        std::chrono::milliseconds bus_timeout{3000};
        // See OPENER_FAILURE_WINDOW.
        double failure_window = OPENER_FAILURE_WINDOW;
    };

    enum class Way { portal, command };

    struct Request {
        std::string path;
        std::optional<std::string> command;  // replaces Options::command for this open
        OpenFailureHandler on_late_failure;  // may be empty
    };

    DesktopOpener();
    explicit DesktopOpener(Options options);
    // Stops the worker. Opener programs still running go on (they are the user's applications)
    // and are no longer waited for.
    ~DesktopOpener();
    DesktopOpener(const DesktopOpener&) = delete;
    DesktopOpener& operator=(const DesktopOpener&) = delete;

    // Asks the desktop to open `request.path` and returns how, once it has been asked: the portal
    // has taken the request, or the opener command has started. Raises std::system_error when
    // the command cannot be started either.
    Way open(const Request& request);

    // Opener programs started and not yet ended.
    std::size_t running() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillet
