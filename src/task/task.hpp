// Background tasks: one worker thread per periodic service, driven by a schedule, started and
// stopped through the process bus and switched between active and passive with the network.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/bus.hpp"

namespace quillet {

// ---- Schedules ----

// Turns an attempt number (0, 1, 2, ...) into a delay in seconds. Every call draws a fresh
// uniform random number U in [0, 1) for the jitter term.
using Schedule = std::function<double(int attempt)>;

// a = 0: delay + U*jitter; a >= 1: wait + U*jitter.
Schedule periodic(double wait = 0, double delay = 0, double jitter = 0);
// min(start + max(0, a-1)*step + U*jitter, stop); no cap when stop is absent.
Schedule incremental(double start = 0, double step = 1, std::optional<double> stop = std::nullopt,
                     double jitter = 0);
// min(multiplier * 2^max(0, a-1) + U*jitter, stop); no cap when stop is absent.
Schedule exponential(double multiplier = 1, std::optional<double> stop = std::nullopt,
                     double jitter = 0);

// ---- Control signals ----

// Raised by a tick to steer its task. Deliberately not derived from std::exception, so that a
// handler's catch-all for ordinary errors (catch (const std::exception&)) lets them through to
// the task loop. Handlers must not swallow them with catch (...).
class TaskSignal {
  public:
    explicit TaskSignal(std::string reason = "") : reason_(std::move(reason)) {}
    const std::string& reason() const { return reason_; }

  private:
    std::string reason_;
};

// The tick failed in a way that should be retried on the retry schedule.
class TaskRetry : public TaskSignal {
  public:
    using TaskSignal::TaskSignal;
};

// The task has nothing more to do; its worker stops.
class TaskExit : public TaskSignal {
  public:
    using TaskSignal::TaskSignal;
};

// ---- States ----

enum class TaskState { Void, Startup, Active, Passive, Shutdown };
enum class TaskEvent { Start, Ready, Stop, Pause, Resume, Gone };

// "void", "startup", "active", "passive", "shutdown".
const char* to_string(TaskState s);
// "start", "ready", "stop", "pause", "resume", "gone".
const char* to_string(TaskEvent e);

// The state-machine table: the next state for (state, event), or nothing when the pair has no
// effect.
std::optional<TaskState> next_task_state(TaskState state, TaskEvent event);

// ---- Handlers ----

// Base of every periodic service. The task calls transition() on every state change and tick()
// after every sleep, always with the task's lock held.
class TaskHandler {
  public:
    explicit TaskHandler(EngineBus& bus) : bus(bus) {}
    virtual ~TaskHandler() = default;
    TaskHandler(const TaskHandler&) = delete;
    TaskHandler& operator=(const TaskHandler&) = delete;

    // Called when the task's state changes; true wakes the worker at once for an early tick.
    virtual bool transition(TaskState state, TaskState next_state);
    // One tick: tick_active() on a regular tick while active, tick_passive() on a regular tick
    // while passive, nothing when `timeout` is false (early wake-up or last tick before stop).
    virtual void tick(TaskState state, bool timeout);
    virtual void tick_active() = 0;
    virtual void tick_passive() {}

    // Asks the task that runs this handler for a regular tick as soon as its worker is free, from
    // any thread (from a tick of its own: right after it). The regular ticks keep their cadence.
    // Does nothing while no task runs the handler.
    void request_tick();

    EngineBus& bus;

  private:
    friend class BackgroundTask;
    // The task's way to wake up, and the requests being handed to it (none is held while one is
    // made, so that a request may wait for the task's lock whoever holds it).
    std::mutex tick_request_m_;
    std::condition_variable tick_requests_done_;
    std::function<void()> tick_request_;
    int tick_requests_ = 0;
};

// ---- Publishing from a tick ----

// Publishes `channel` on `bus`. Called on a task's worker thread while the task holds its lock
// (inside a tick or a transition callback), the publication is queued and made by the worker as
// soon as the tick has returned and the lock is released, before the worker computes its next
// delay; anywhere else it is made at once. Ticks that publish should use this.
void publish_from_tick(EngineBus& bus, const std::string& channel);

// ---- The task ----

class BackgroundTask {
  public:
    BackgroundTask(EngineBus& bus, std::shared_ptr<TaskHandler> handler, Schedule schedule,
                   Schedule retry = {}, std::string name = "");
    // Unsubscribes, stops the worker and joins it.
    ~BackgroundTask();
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // "start", "stop" and "graceful" to the same-named channels, "pause" and "resume" likewise;
    // all at the bus's default priority.
    void subscribe();
    void unsubscribe();

    // Posts start and waits until the worker has entered its loop.
    void start();
    // Posts stop and waits until the worker has left its loop.
    void stop();
    void pause();
    void resume();
    // Wakes the worker for an early tick; the state does not change.
    void graceful();
    // Wakes the worker for a regular tick (tick_active() or tick_passive() as the state says);
    // the next regular tick still comes on the schedule.
    void tick_soon();
    // Waits until the state is void, or `timeout` seconds; true when void.
    bool join(std::optional<double> timeout = std::nullopt);

    TaskState state();
    const std::string& name() const { return name_; }
    EngineBus& bus() { return bus_; }
    const std::shared_ptr<TaskHandler>& handler() const { return handler_; }

    // Queues `fn` to run on this task's worker once its lock is released (see publish_from_tick).
    // Only valid on this task's worker thread.
    void defer(std::function<void()> fn);

  private:
    friend void publish_from_tick(EngineBus& bus, const std::string& channel);

    // A recursive mutex that knows its owner and depth, so that a wait can release every level.
    class TaskLock {
      public:
        void lock();
        void unlock();
        bool held_by_me() const;
        int depth() const { return depth_; }

      private:
        std::recursive_mutex m_;
        std::atomic<std::thread::id> owner_{};
        int depth_ = 0;
    };
    // Lockable view of the task lock that releases it entirely (at any depth) and restores the
    // same depth afterwards.
    class FullRelease {
      public:
        explicit FullRelease(TaskLock& l) : l_(l) {}
        void unlock();
        void lock();

      private:
        TaskLock& l_;
        int depth_ = 0;
    };
    class Guard {
      public:
        explicit Guard(TaskLock& l) : l_(l) { l_.lock(); }
        ~Guard() { l_.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

      private:
        TaskLock& l_;
    };

    bool on_worker() const;
    void post(TaskEvent event);
    void start_worker();
    void stop_worker();
    void signal_pause();
    void run();
    void run_deferred();
    // Runs a bus listener: deferred to the publishing worker when another task's worker publishes
    // while it holds its own lock, so that two workers never wait for each other's lock.
    void on_bus(void (BackgroundTask::*op)());
    void log(const std::string& text, int level, bool traceback = false);

    EngineBus& bus_;
    std::shared_ptr<TaskHandler> handler_;
    Schedule schedule_;
    Schedule retry_;
    std::string name_;

    TaskLock lock_;
    std::condition_variable_any ready_cv_;
    std::condition_variable_any pause_cv_;
    TaskState state_ = TaskState::Void;
    bool running_ = false;
    bool pause_signalled_ = false;
    bool tick_requested_ = false;
    bool worker_alive_ = false;
    std::thread worker_;
    std::atomic<std::thread::id> worker_id_{};
    std::vector<std::thread> retired_;
    std::deque<std::function<void()>> deferred_;  // touched by the worker thread only
    std::vector<EngineBus::SubscriptionId> subscriptions_;
};

}  // namespace quillet
