// Stop requests on Windows: a console-control handler. The system calls it on a thread of its
// own; for a close or a shut-down it ends the process as soon as the handler returns, so the
// handler then waits until the service has finished stopping.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "client/stop_signals.hpp"
#include "client/stop_signals_win.hpp"

namespace quillet {

namespace {

// The handler routine cannot carry a pointer: what it serves is process-wide, and at most one
// StopSignals watches at a time.
std::mutex g_m;
std::condition_variable g_cv;
StopSignals::Handler g_on_stop;  // set while watching
bool g_watching = false;
bool g_fired = false;
int g_busy = 0;  // handler calls in progress

constexpr auto kEndingWait = std::chrono::seconds(60);

BOOL WINAPI console_handler(DWORD event) {
    return detail::handle_console_event(event) ? TRUE : FALSE;
}

}  // namespace

namespace detail {

std::optional<std::string> console_stop_event(unsigned long event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "CTRL_C_EVENT";
        case CTRL_BREAK_EVENT:
            return "CTRL_BREAK_EVENT";
        case CTRL_CLOSE_EVENT:
            return "CTRL_CLOSE_EVENT";
        case CTRL_SHUTDOWN_EVENT:
            return "CTRL_SHUTDOWN_EVENT";
        default:
            return std::nullopt;
    }
}

bool handle_console_event(unsigned long event) {
    const auto name = console_stop_event(event);
    if (!name) return false;
    std::unique_lock lock(g_m);
    if (!g_watching) return false;
    ++g_busy;
    const bool first = !g_fired;
    g_fired = true;
    if (first) {
        const StopSignals::Handler on_stop = g_on_stop;
        lock.unlock();
        try {
            on_stop("Console event " + *name);
        } catch (...) {
            // The service's own stop reports its failures; the handler must return.
        }
        lock.lock();
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_SHUTDOWN_EVENT)
        g_cv.wait_for(lock, kEndingWait, [] { return !g_watching; });
    --g_busy;
    g_cv.notify_all();
    return true;
}

}  // namespace detail

struct StopSignals::State {
    bool installed = false;
};

StopSignals::StopSignals() : state_(std::make_unique<State>()) {}

StopSignals::~StopSignals() {
    unwatch();
}

void StopSignals::watch(Handler on_stop) {
    if (state_->installed) return;
    {
        std::lock_guard lock(g_m);
        g_on_stop = std::move(on_stop);
        g_watching = true;
        g_fired = false;
    }
    state_->installed = ::SetConsoleCtrlHandler(console_handler, TRUE) != 0;
    if (!state_->installed) {
        std::lock_guard lock(g_m);
        g_watching = false;
        g_on_stop = nullptr;
    }
}

void StopSignals::unwatch() {
    if (!state_->installed) return;
    ::SetConsoleCtrlHandler(console_handler, FALSE);
    std::unique_lock lock(g_m);
    g_watching = false;
    g_cv.notify_all();
    g_cv.wait(lock, [] { return g_busy == 0; });
    g_on_stop = nullptr;
    state_->installed = false;
}

}  // namespace quillet
