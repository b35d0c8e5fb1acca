/*
 * Runs posted jobs and the D-Bus traffic of its users on one thread with its own GLib main
 * context. Jobs from post() are fetched by an idle source; connect() shares one connection attempt
 * among its callers and answers them through finish_connect(), listeners first. mutex_ guards the
 * job queue, its flags and the thread's start, while the connection state belongs to the bus
 * thread and needs no lock. stop() queues the final job, cancels what is under way and joins;
 * run() then iterates until held_ is zero and no attempt is pending, so registrations must be
 * released by the last job at the latest.
 */
#include "systray/session_bus_linux.hpp"

#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace quillet {

namespace {

// At least 1 ms: -1 would ask a D-Bus call for its default time limit and, cast to guint for the
// connect timer, would wait about 49 days. Both 0 and -1 become 1.
int timeout_ms(std::chrono::milliseconds t) {
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, t.count()));
}

}  // namespace

// State of one asynchronous attempt, owned by the pending GIO operation: connect() releases it
// into the call and the completion callback takes it back. Its own cancellable lets the time limit
// end this attempt without cancelling stopping_, which would end all other calls too.
struct SessionBus::ConnectAttempt {
    SessionBus* bus = nullptr;
    gio::ObjectPtr<GCancellable> cancel;
    gio::SourcePtr timer;
    gulong on_stop = 0;
    // The timer and stop() both end the attempt by cancelling, so the error alone cannot tell them
    // apart; this flag does.
    bool timed_out = false;
    std::string address;
};

SessionBus::SessionBus(Options options)
    : options_(options), context_(g_main_context_new()), stopping_(g_cancellable_new()) {}

SessionBus::~SessionBus() {
    stop();
}

void SessionBus::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    // Tested under the lock that stop() holds while queuing its last job, so no job can land
    // behind that one.
    if (stopping_started_) return;
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    schedule_drain_locked();
}

void SessionBus::schedule_drain_locked() {
    // Several posts before the next drain share one idle source, since drain() takes the whole
    // queue at once.
    if (scheduled_) return;
    scheduled_ = true;
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        +[](gpointer self) -> gboolean {
            static_cast<SessionBus*>(self)->drain();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(idle, context_.get());
    // The context keeps its own reference until the callback returns G_SOURCE_REMOVE.
    g_source_unref(idle);
}

void SessionBus::stop(std::function<void()> last) {
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (stopping_started_) return;
        started = thread_.joinable();
        if (started) {
            // Queued behind the jobs already posted, so that they run first.
            jobs_.push_back([this, last = std::move(last)] {
                if (last) last();
                g_main_loop_quit(loop_.get());
            });
            schedule_drain_locked();
        }
        stopping_started_ = true;
    }
    // Calls and connection attempts under way end now instead of at their time limits.
    g_cancellable_cancel(stopping_.get());
    // Joined without holding mutex_, which drain() needs in order to fetch the last job.
    if (started) thread_.join();
}

// The queue is swapped out under the lock and run without it, so a job may call post() itself;
// what it posts goes into the fresh queue with an idle source of its own.
void SessionBus::drain() {
    std::deque<std::function<void()>> jobs;
    {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
        scheduled_ = false;
    }
    for (auto& job : jobs) job();
}

void SessionBus::run() {
    pthread_setname_np(pthread_self(), "TrayBus");
    // GDBus delivers replies and signals to the context that is the thread's default when the call
    // or subscription is made, so this must come before any job runs.
    gio::ThreadDefaultContext as_default(context_.get());
    loop_.reset(g_main_loop_new(context_.get(), FALSE));
    g_main_loop_run(loop_.get());
    // Every callback that holds a pointer into this object or its users runs before they go.
    while (held_ > 0 || connecting_) g_main_context_iteration(context_.get(), TRUE);
    if (connection_) {
        // Disconnected first, so that letting go of the connection cannot lead back into
        // on_closed().
        g_signal_handler_disconnect(connection_.get(), closed_handler_);
        connection_.reset();
    }
    // Runs what the connection left for this thread (its "closed" notice holds a reference).
    while (g_main_context_iteration(context_.get(), FALSE)) {
    }
}

void SessionBus::connect(Connected done) {
    // The connection may have closed while its "closed" signal still waits in the context.
    // Handling it here tells the listeners before a new connection is made.
    if (connection_ && g_dbus_connection_is_closed(connection_.get())) on_closed();
    if (connection_) {
        done(connection_.get(), "");
        return;
    }
    // Queued before the checks below, so that an early failure also answers through
    // finish_connect(); `done` may therefore run before connect() returns.
    waiting_.push_back(std::move(done));
    if (connecting_) return;
    if (g_cancellable_is_cancelled(stopping_.get())) {
        finish_connect(nullptr, "the tray is stopping");
        return;
    }
    const std::string address = session_bus_address();
    if (address.empty()) {
        finish_connect(nullptr, "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
        return;
    }
    connecting_ = true;
    auto attempt = std::make_unique<ConnectAttempt>();
    attempt->bus = this;
    attempt->address = address;
    attempt->cancel.reset(g_cancellable_new());
    // If stop() cancels between the check above and this line, GIO runs the handler at once, so
    // the cancellation is not missed.
    attempt->on_stop = g_cancellable_connect(
        stopping_.get(),
        G_CALLBACK(+[](GCancellable*, gpointer c) { g_cancellable_cancel(G_CANCELLABLE(c)); }),
        attempt->cancel.get(), nullptr);
    attempt->timer.reset(
        g_timeout_source_new(static_cast<guint>(timeout_ms(options_.connect_timeout))));
    g_source_set_callback(
        attempt->timer.get(),
        +[](gpointer a) -> gboolean {
            auto* at = static_cast<ConnectAttempt*>(a);
            at->timed_out = true;
            g_cancellable_cancel(at->cancel.get());
            return G_SOURCE_REMOVE;
        },
        attempt.get(), nullptr);
    g_source_attach(attempt->timer.get(), context_.get());

    GCancellable* cancel = attempt->cancel.get();
    g_dbus_connection_new_for_address(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        +[](GObject*, GAsyncResult* result, gpointer a) {
            std::unique_ptr<ConnectAttempt> at(static_cast<ConnectAttempt*>(a));
            gio::ErrorOut error;
            GDBusConnection* connection =
                g_dbus_connection_new_for_address_finish(result, error.out());
            at->timer.reset();
            SessionBus* bus = at->bus;
            // Waits for a handler still running in the thread that called stop(), so the attempt's
            // cancellable is not freed under it.
            g_cancellable_disconnect(bus->stopping_.get(), at->on_stop);
            // Cleared before the waiters are told: one that calls connect() again then starts a
            // new attempt instead of joining a list that nobody serves.
            bus->connecting_ = false;
            std::string why;
            if (!connection) {
                why = "cannot connect to the session bus at " + at->address + ": " +
                      (at->timed_out
                           ? "no answer within " +
                                 std::to_string(bus->options_.connect_timeout.count()) + " ms"
                           : error.message());
            }
            bus->finish_connect(connection, why);
        },
        attempt.release());
}

void SessionBus::finish_connect(GDBusConnection* connection, const std::string& why) {
    if (connection) {
        connection_.reset(connection);
        // A session bus that goes away must not end the service.
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        closed_handler_ =
            g_signal_connect(connection, "closed",
                             G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer self) {
                                 static_cast<SessionBus*>(self)->on_closed();
                             }),
                             this);
        // Listeners come before the waiting callers, who can thus rely on the listeners having set
        // up their objects on this connection.
        for (Listener* listener : listeners_) listener->connection_opened(connection);
    }
    std::vector<Connected> waiting;
    // Swapped out first, because a callback may call connect() and append to waiting_ during the
    // loop.
    waiting.swap(waiting_);
    for (auto& done : waiting) done(connection_.get(), connection_ ? std::string() : why);
}

void SessionBus::on_closed() {
    // Reached from the "closed" signal and from connect(), so a second call finds no connection
    // and does nothing.
    if (!connection_) return;
    GDBusConnection* connection = connection_.get();
    for (Listener* listener : listeners_) listener->connection_lost(connection);
    g_signal_handler_disconnect(connection, closed_handler_);
    closed_handler_ = 0;
    connection_.reset();
}

void SessionBus::call(const char* destination, const char* path, const char* interface,
                      const char* method, GVariant* parameters, const GVariantType* reply_type,
                      std::chrono::milliseconds timeout, Reply done) {
    if (!connection_ || g_cancellable_is_cancelled(stopping_.get())) {
        // The caller hands over a floating variant, which the call would have consumed; sinking
        // and dropping it here frees it on this path too. `done` then runs before call() returns.
        if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
        gio::ErrorOut error;
        g_set_error_literal(
            error.out(), G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED,
            connection_ ? "the tray is stopping" : "not connected to the session bus");
        done(nullptr, error.get());
        return;
    }
    struct CallState {
        SessionBus* bus;
        Reply done;
    };
    ++held_;
    g_dbus_connection_call(
        connection_.get(), destination, path, interface, method, parameters, reply_type,
        G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeout), stopping_.get(),
        +[](GObject* source, GAsyncResult* result, gpointer s) {
            std::unique_ptr<CallState> state(static_cast<CallState*>(s));
            gio::ErrorOut error;
            gio::VariantPtr reply(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
            // Lowered before `done` runs, yet run() tests the count between iterations, so `done`
            // has finished by then and calls it makes are counted anew.
            --state->bus->held_;
            state->done(reply.get(), reply ? nullptr : error.get());
        },
        std::make_unique<CallState>(CallState{this, std::move(done)}).release());
}

}  // namespace quillet
