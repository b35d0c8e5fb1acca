#include "task/task.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

#include "log/format.hpp"
#include "log/log.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"

namespace quillet {

namespace {

// The task whose worker runs on this thread, if any.
thread_local BackgroundTask* t_current_task = nullptr;

double uniform01() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    // Some library versions can round up to the upper bound; U stays below 1.
    return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

// How long the worker sleeps for a delay: not at all for a negative one, without limit (until it
// is woken) for NaN, and never longer than a clock can count.
double sleep_limit(double wait) {
    if (std::isnan(wait)) return -1;
    return std::clamp(wait, 0.0, MAX_WAIT_SECONDS);
}

double cap(double value, const std::optional<double>& stop) {
    return stop ? std::min(value, *stop) : value;
}

}  // namespace

// ---- Schedules ----

Schedule periodic(double wait, double delay, double jitter) {
    return [=](int attempt) {
        const double jit = uniform01() * jitter;
        return (attempt <= 0 ? delay : wait) + jit;
    };
}

Schedule incremental(double start, double step, std::optional<double> stop, double jitter) {
    return [=](int attempt) {
        const double value = start + std::max(0, attempt - 1) * step + uniform01() * jitter;
        return cap(value, stop);
    };
}

Schedule exponential(double multiplier, std::optional<double> stop, double jitter) {
    return [=](int attempt) {
        const double value =
            std::ldexp(multiplier, std::max(0, attempt - 1)) + uniform01() * jitter;
        return cap(value, stop);
    };
}

// ---- States ----

const char* to_string(TaskState s) {
    switch (s) {
        case TaskState::Void:
            return "void";
        case TaskState::Startup:
            return "startup";
        case TaskState::Active:
            return "active";
        case TaskState::Passive:
            return "passive";
        case TaskState::Shutdown:
            return "shutdown";
    }
    return "?";
}

const char* to_string(TaskEvent e) {
    switch (e) {
        case TaskEvent::Start:
            return "start";
        case TaskEvent::Ready:
            return "ready";
        case TaskEvent::Stop:
            return "stop";
        case TaskEvent::Pause:
            return "pause";
        case TaskEvent::Resume:
            return "resume";
        case TaskEvent::Gone:
            return "gone";
    }
    return "?";
}

std::optional<TaskState> next_task_state(TaskState state, TaskEvent event) {
    using S = TaskState;
    using E = TaskEvent;
    switch (state) {
        case S::Void:
            if (event == E::Start) return S::Startup;
            break;
        case S::Startup:
            if (event == E::Ready) return S::Active;
            if (event == E::Stop) return S::Void;
            break;
        case S::Active:
            if (event == E::Stop) return S::Shutdown;
            if (event == E::Pause) return S::Passive;
            break;
        case S::Passive:
            if (event == E::Resume) return S::Active;
            if (event == E::Stop) return S::Shutdown;
            break;
        case S::Shutdown:
            if (event == E::Gone) return S::Void;
            if (event == E::Start) return S::Active;
            break;
    }
    return std::nullopt;
}

// ---- Handler ----

bool TaskHandler::transition(TaskState, TaskState) {
    return false;
}

void TaskHandler::request_tick() {
    std::function<void()> wake;
    {
        std::lock_guard g(tick_request_m_);
        if (!tick_request_) return;
        wake = tick_request_;
        ++tick_requests_;
    }
    try {
        wake();
    } catch (...) {
    }
    std::lock_guard g(tick_request_m_);
    if (--tick_requests_ == 0) tick_requests_done_.notify_all();
}

void TaskHandler::tick(TaskState state, bool timeout) {
    if (!timeout) return;
    if (state == TaskState::Active)
        tick_active();
    else if (state == TaskState::Passive)
        tick_passive();
}

// ---- Publishing from a tick ----

void publish_from_tick(EngineBus& bus, const std::string& channel) {
    BackgroundTask* cur = t_current_task;
    if (cur && cur->lock_.held_by_me()) {
        cur->defer([&bus, channel] { bus.publish(channel); });
        return;
    }
    bus.publish(channel);
}

// ---- Lock ----

void BackgroundTask::TaskLock::lock() {
    m_.lock();
    owner_.store(std::this_thread::get_id());
    ++depth_;
}

void BackgroundTask::TaskLock::unlock() {
    if (--depth_ == 0) owner_.store(std::thread::id{});
    m_.unlock();
}

bool BackgroundTask::TaskLock::held_by_me() const {
    return owner_.load() == std::this_thread::get_id();
}

void BackgroundTask::FullRelease::unlock() {
    depth_ = l_.held_by_me() ? l_.depth() : 0;
    for (int i = 0; i < depth_; ++i) l_.unlock();
}

void BackgroundTask::FullRelease::lock() {
    for (int i = 0; i < depth_; ++i) l_.lock();
}

// ---- Task ----

BackgroundTask::BackgroundTask(EngineBus& bus, std::shared_ptr<TaskHandler> handler,
                               Schedule schedule, Schedule retry, std::string name)
    : bus_(bus),
      handler_(std::move(handler)),
      schedule_(std::move(schedule)),
      retry_(retry ? std::move(retry) : schedule_),
      name_(name.empty() ? "BackgroundTask" : std::move(name)) {
    if (!handler_) return;
    std::lock_guard g(handler_->tick_request_m_);
    handler_->tick_request_ = [this] { tick_soon(); };
}

BackgroundTask::~BackgroundTask() {
    if (handler_) {
        // No new request reaches this task; those being handed over end first.
        std::unique_lock g(handler_->tick_request_m_);
        handler_->tick_request_ = nullptr;
        handler_->tick_requests_done_.wait(g, [this] { return handler_->tick_requests_ == 0; });
    }
    unsubscribe();
    stop();
    std::thread worker;
    std::vector<std::thread> retired;
    {
        Guard g(lock_);
        worker = std::move(worker_);
        retired = std::move(retired_);
    }
    if (worker.joinable()) worker.join();
    for (auto& t : retired)
        if (t.joinable()) t.join();
}

void BackgroundTask::subscribe() {
    auto add = [this](const char* channel, void (BackgroundTask::*op)()) {
        subscriptions_.push_back(
            bus_.subscribe(channel, std::function<void()>([this, op] { on_bus(op); })));
    };
    add("start", &BackgroundTask::start);
    add("stop", &BackgroundTask::stop);
    add("graceful", &BackgroundTask::graceful);
    add("pause", &BackgroundTask::pause);
    add("resume", &BackgroundTask::resume);
}

void BackgroundTask::unsubscribe() {
    for (auto id : subscriptions_) bus_.unsubscribe(id);
    subscriptions_.clear();
}

void BackgroundTask::on_bus(void (BackgroundTask::*op)()) {
    BackgroundTask* cur = t_current_task;
    if (cur && cur != this && cur->lock_.held_by_me()) {
        // Another task's worker publishes while it holds its own lock. Waiting here for this
        // task's lock could dead-lock with this task's worker publishing towards that task at
        // the same moment; the publishing worker runs the listener right after it releases its
        // lock, still before its own next tick.
        cur->defer([this, op] { (this->*op)(); });
        return;
    }
    (this->*op)();
}

void BackgroundTask::defer(std::function<void()> fn) {
    deferred_.push_back(std::move(fn));
}

bool BackgroundTask::on_worker() const {
    return worker_id_.load() == std::this_thread::get_id();
}

void BackgroundTask::log(const std::string& text, int level, bool traceback) {
    // The once-a-tick debug line would otherwise go through the bus for nothing.
    if (!log::enabled(level)) return;
    bus_.log(text, level, traceback);
}

void BackgroundTask::start() {
    Guard g(lock_);
    post(TaskEvent::Start);
    if (on_worker()) return;
    FullRelease rel(lock_);
    get_clock().wait_for(ready_cv_, LockRef(rel), -1,
                         [this] { return state_ != TaskState::Startup; });
}

void BackgroundTask::stop() {
    Guard g(lock_);
    post(TaskEvent::Stop);
    if (on_worker()) return;
    FullRelease rel(lock_);
    get_clock().wait_for(ready_cv_, LockRef(rel), -1,
                         [this] { return state_ != TaskState::Shutdown; });
}

void BackgroundTask::pause() {
    Guard g(lock_);
    post(TaskEvent::Pause);
}

void BackgroundTask::resume() {
    Guard g(lock_);
    post(TaskEvent::Resume);
}

void BackgroundTask::graceful() {
    Guard g(lock_);
    signal_pause();
}

void BackgroundTask::tick_soon() {
    Guard g(lock_);
    tick_requested_ = true;
    // Also from the worker itself: its next sleep then ends at once.
    pause_signalled_ = true;
    pause_cv_.notify_all();
}

bool BackgroundTask::join(std::optional<double> timeout) {
    Guard g(lock_);
    if (on_worker()) return state_ == TaskState::Void;
    FullRelease rel(lock_);
    return get_clock().wait_for(ready_cv_, LockRef(rel), timeout ? std::max(0.0, *timeout) : -1,
                                [this] { return state_ == TaskState::Void; });
}

TaskState BackgroundTask::state() {
    Guard g(lock_);
    return state_;
}

void BackgroundTask::post(TaskEvent event) {
    const auto next = next_task_state(state_, event);
    if (!next) return;
    if (event == TaskEvent::Start) start_worker();
    if (event == TaskEvent::Stop) stop_worker();
    if (*next == state_) return;
    ready_cv_.notify_all();
    try {
        if (handler_->transition(state_, *next)) signal_pause();
    } catch (...) {
        log(log::safe_format("Encountered error in {} state transition callback", name_),
            log::ERROR, true);
    }
    // Waiters woken above re-check only after this thread releases the lock, so they see this.
    state_ = *next;
}

void BackgroundTask::start_worker() {
    running_ = true;
    // A worker still in its loop (a start during shutdown) simply carries on.
    if (!on_worker() && !worker_alive_) {
        if (worker_.joinable()) retired_.push_back(std::move(worker_));
        pause_signalled_ = false;
        worker_alive_ = true;
        worker_ = std::thread([this] { run(); });
        worker_id_.store(worker_.get_id());
    }
    log(log::safe_format("Started {} task", name_), log::INFO);
}

void BackgroundTask::stop_worker() {
    running_ = false;
    if (!on_worker()) signal_pause();
    log(log::safe_format("Stopped {} task", name_), log::INFO);
}

void BackgroundTask::signal_pause() {
    // The worker itself never sleeps while it runs code, so a wake-up it asks for has nobody to
    // wake. From any other thread the flag stays set until the worker's next sleep, which then
    // ends at once; only this flag ends a sleep early, never a spurious wake-up.
    if (on_worker()) return;
    pause_signalled_ = true;
    pause_cv_.notify_all();
}

void BackgroundTask::run_deferred() {
    if (deferred_.empty()) return;
    FullRelease rel(lock_);
    rel.unlock();
    while (!deferred_.empty()) {
        auto fn = std::move(deferred_.front());
        deferred_.pop_front();
        try {
            fn();
        } catch (const ChannelFailures&) {
            // The bus has already logged the failing listener.
        } catch (...) {
            log(log::safe_format("Encountered error in {} deferred publication", name_), log::ERROR,
                true);
        }
    }
    rel.lock();
}

void BackgroundTask::run() {
    set_current_thread_name(name_);
    t_current_task = this;
    {
        Guard g(lock_);
        post(TaskEvent::Ready);
        run_deferred();
        int attempt = 1;
        double wait = schedule_(0);
        while (running_) {
            log(log::safe_format("Scheduling next {name} tick after {wait} seconds",
                                 log::arg("name", name_), log::arg("wait", wait)),
                log::DEBUG);
            // Monotonic, so that a change of the wall clock cannot stretch the realigned wait.
            const double sleep_start = get_clock().monotonic();
            FullRelease rel(lock_);
            const bool woken = get_clock().wait_for(pause_cv_, LockRef(rel), sleep_limit(wait),
                                                    [this] { return pause_signalled_; });
            pause_signalled_ = false;
            const bool requested = std::exchange(tick_requested_, false);
            const bool timeout = running_ && (!woken || attempt > 1 || requested);
            bool normal = true;
            try {
                handler_->tick(state_, timeout);
            } catch (const TaskRetry& r) {
                normal = false;
                log(log::safe_format("Retrying {} tick because of {}", name_, r.reason()),
                    log::DEBUG);
                wait = retry_(attempt);
                ++attempt;
            } catch (const TaskExit& e) {
                normal = false;
                log(log::safe_format("Stopping {} tick because of {}", name_, e.reason()),
                    log::INFO);
                post(TaskEvent::Stop);
            } catch (...) {
                log(log::safe_format("Encountered error in {} tick callback", name_), log::ERROR,
                    true);
            }
            if (normal) {
                wait = schedule_(1);
                if (woken && attempt == 1 && !std::isnan(wait))
                    wait = std::max(0.0, sleep_start + wait - get_clock().monotonic());
                attempt = 1;
            }
            run_deferred();
        }
        post(TaskEvent::Gone);
        worker_alive_ = false;
    }
    // Publications of the last tick or of the final transition, now that the lock is free.
    run_deferred();
    t_current_task = nullptr;
}

}  // namespace quillet
