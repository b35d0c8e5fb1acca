// Stop requests on Linux and macOS: the signals are blocked in every thread and one watcher
// thread takes them with sigwait().
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "client/stop_signals.hpp"
#include "util/async.hpp"

namespace quillet {

struct StopSignals::State {
    sigset_t set;
    std::thread watcher;
    std::atomic<bool> closing{false};
};

StopSignals::StopSignals() : state_(std::make_unique<State>()) {
    sigemptyset(&state_->set);
    sigaddset(&state_->set, SIGTERM);
    sigaddset(&state_->set, SIGINT);
    sigaddset(&state_->set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &state_->set, nullptr);
}

StopSignals::~StopSignals() {
    unwatch();
}

void StopSignals::watch(Handler on_stop) {
    if (state_->watcher.joinable()) return;
    state_->closing = false;
    State* state = state_.get();
    state_->watcher = std::thread([state, on_stop = std::move(on_stop)] {
        set_current_thread_name("signals");
        int sig = 0;
        if (sigwait(&state->set, &sig) == 0 && !state->closing)
            on_stop("Signal " + std::to_string(sig));
    });
}

void StopSignals::unwatch() {
    if (!state_->watcher.joinable()) return;
    // Wakes the watcher with a signal of its set, sent to it alone; it sees `closing` and ends.
    // Once it has ended the signal is dropped with it.
    state_->closing = true;
    pthread_kill(state_->watcher.native_handle(), SIGTERM);
    state_->watcher.join();
}

}  // namespace quillet
