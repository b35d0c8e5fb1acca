// The console-control side of StopSignals on Windows, open to tests.
#pragma once
#include <optional>
#include <string>

namespace quillet::detail {

// The name of a console control event that ends the service ("CTRL_C_EVENT",
// "CTRL_BREAK_EVENT", "CTRL_CLOSE_EVENT", "CTRL_SHUTDOWN_EVENT"); none for the others, which
// are left to the system.
std::optional<std::string> console_stop_event(unsigned long event);

// What the installed console-control handler does with `event`: true when it took the event
// (the watcher's handler was called for the first request; for a close or shut-down it also
// waited for unwatch()), false when it left it to the system (not an ending event, or nothing
// watching).
bool handle_console_event(unsigned long event);

}  // namespace quillet::detail
