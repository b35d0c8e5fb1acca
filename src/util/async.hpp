// Background calls with a future, and two function wrappers: one that serialises calls under a
// lock and one that keeps the first successful result.
#pragma once
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/clock.hpp"

namespace quillet {

// Raised by AsyncResult::get() when the call was cancelled before it began.
class CancelledError : public std::runtime_error {
  public:
    CancelledError() : std::runtime_error("the call was cancelled before it started") {}
};

namespace detail {
template <class T>
struct AsyncState {
    enum class Phase { Pending, Running, Finished, Cancelled };
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::mutex m;
    std::condition_variable_any cv;
    Phase phase = Phase::Pending;
    std::optional<Stored> value;
    std::exception_ptr error;
};
}  // namespace detail

// The outcome of a background call: the result, the failure it raised, or its cancellation.
// Copies share the same outcome. Dropping every copy neither waits for nor stops the call.
template <class T>
class AsyncResult {
  public:
    using State = detail::AsyncState<T>;
    using Phase = typename State::Phase;

    explicit AsyncResult(std::shared_ptr<State> s) : s_(std::move(s)) {}

    // Cancels the call if it has not begun; true when it will now never run.
    bool cancel() {
        std::lock_guard g(s_->m);
        if (s_->phase == Phase::Pending) {
            s_->phase = Phase::Cancelled;
            s_->cv.notify_all();
        }
        return s_->phase == Phase::Cancelled;
    }
    bool cancelled() const { return phase() == Phase::Cancelled; }
    bool running() const { return phase() == Phase::Running; }
    // True once the call finished (with a result or a failure) or was cancelled.
    bool done() const {
        const Phase p = phase();
        return p == Phase::Finished || p == Phase::Cancelled;
    }

    // Waits up to `seconds` on the process clock (negative: without limit); true when done.
    bool wait_for(double seconds) const {
        std::unique_lock l(s_->m);
        return get_clock().wait_for(s_->cv, LockRef(l), seconds, [this] {
            return s_->phase == Phase::Finished || s_->phase == Phase::Cancelled;
        });
    }
    void wait() const { wait_for(-1); }

    // Waits for the call and returns its result; rethrows its failure; CancelledError when it
    // was cancelled.
    decltype(auto) get() const {
        wait();
        std::lock_guard g(s_->m);
        if (s_->phase == Phase::Cancelled) throw CancelledError();
        if (s_->error) std::rethrow_exception(s_->error);
        if constexpr (std::is_void_v<T>)
            return;
        else
            return static_cast<const T&>(*s_->value);
    }
    // The failure the call raised, or null.
    std::exception_ptr exception() const {
        wait();
        std::lock_guard g(s_->m);
        return s_->error;
    }

  private:
    Phase phase() const {
        std::lock_guard g(s_->m);
        return s_->phase;
    }
    std::shared_ptr<State> s_;
};

// Sets the calling thread's name, as debuggers and the system's process tools show it. Linux keeps
// at most 15 bytes of it, macOS 63; Windows keeps it whole.
void set_current_thread_name(const std::string& name);
// The calling thread's name (UTF-8), or the empty text when it has none or it cannot be read.
std::string current_thread_name();

// A prepared call: `body` runs `func(args...)` unless the future was cancelled first, and stores
// the outcome in it. run_async() runs the body on a new thread; tests may run it themselves.
template <class R>
struct AsyncTask {
    AsyncResult<R> future;
    std::function<void()> body;
};

template <class F, class... A>
auto make_async_task(F&& func, A&&... args) {
    using R = std::invoke_result_t<std::decay_t<F>, std::decay_t<A>...>;
    auto state = std::make_shared<detail::AsyncState<R>>();
    auto body = [state, f = std::forward<F>(func),
                 tup = std::make_tuple(std::forward<A>(args)...)]() mutable {
        using Phase = typename detail::AsyncState<R>::Phase;
        {
            std::lock_guard g(state->m);
            if (state->phase != Phase::Pending) return;
            state->phase = Phase::Running;
        }
        std::optional<typename detail::AsyncState<R>::Stored> value;
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<R>) {
                std::apply(f, std::move(tup));
                value.emplace();
            } else {
                value.emplace(std::apply(f, std::move(tup)));
            }
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard g(state->m);
        state->value = std::move(value);
        state->error = error;
        state->phase = Phase::Finished;
        state->cv.notify_all();
    };
    return AsyncTask<R>{AsyncResult<R>(state), std::function<void()>(std::move(body))};
}

// Starts `func(args...)` on a new detached thread named `thread_name` and returns at once. The
// thread does not keep the process alive at exit.
template <class F, class... A>
auto run_async(const std::string& thread_name, F&& func, A&&... args) {
    auto task = make_async_task(std::forward<F>(func), std::forward<A>(args)...);
    std::thread([name = thread_name, body = std::move(task.body)] {
        set_current_thread_name(name);
        body();
    }).detach();
    return task.future;
}

// Wraps `fn` so that every call runs while holding `lock` (which must outlive the wrapper).
template <class Lock, class F>
auto synchronized(Lock& lock, F fn) {
    return [&lock, fn = std::move(fn)](auto&&... args) -> decltype(auto) {
        std::lock_guard<Lock> g(lock);
        return fn(std::forward<decltype(args)>(args)...);
    };
}

// Wraps a function without arguments so that its first successful result is kept and returned by
// every later call; a failure is not kept, the next call computes again. Two first calls at the
// same time may both compute; the first to finish is kept. Copies share the kept result.
template <class F>
auto cached(F fn) {
    using R = std::decay_t<std::invoke_result_t<F&>>;
    struct Shared {
        std::mutex m;
        std::optional<R> value;
    };
    auto shared = std::make_shared<Shared>();
    return [shared, fn = std::move(fn)]() mutable -> R {
        {
            std::lock_guard g(shared->m);
            if (shared->value) return *shared->value;
        }
        R computed = fn();
        std::lock_guard g(shared->m);
        if (!shared->value) shared->value = std::move(computed);
        return *shared->value;
    };
}

}  // namespace quillet
