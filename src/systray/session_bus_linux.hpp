// The session D-Bus connection of the Linux tray and the one thread that uses it.
//
// Everything the tray does on the bus runs on that thread, in its own main context: pop-ups, the
// status icon's objects, the signals it listens to. Other threads hand it work with post(). The
// connection is made when first asked for, with a time limit, and made again after the bus went
// away; a session bus that goes away never ends the process.
#pragma once
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/gio_linux.hpp"

namespace quillet {

class SessionBus {
  public:
    struct Options {
        // Longest wait for the session bus to accept the connection and its greeting.
        std::chrono::milliseconds connect_timeout{2000};
    };

    // Told on the bus thread when a connection opens, and when it closes (before it is let go).
    class Listener {
      public:
        virtual ~Listener() = default;
        virtual void connection_opened(GDBusConnection* connection) = 0;
        virtual void connection_lost(GDBusConnection* connection) = 0;
    };

    using Connected = std::function<void(GDBusConnection* connection, const std::string& why)>;
    using Reply = std::function<void(GVariant* reply, const GError* error)>;

    // Starts nothing: the thread starts with the first job.
    explicit SessionBus(Options options);
    // stop() without a last job.
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Runs `job` on the bus thread, in posting order. Any thread; dropped once stop() has begun.
    void post(std::function<void()> job);
    // Cancels the calls under way, runs `last` on the bus thread (when the thread ever started),
    // waits for every call, registration and subscription made through this object to be let go,
    // closes the connection and ends the thread. Not from the bus thread; later calls do nothing.
    void stop(std::function<void()> last = {});

    // ---- Bus thread only ----

    // The open connection, or null.
    GDBusConnection* connection() const { return connection_.get(); }
    // Calls `done` with the open connection, first connecting when there is none; with null and
    // the reason when no connection can be made.
    void connect(Connected done);
    // Also from any thread before the first job is posted.
    void add_listener(Listener* listener) { listeners_.push_back(listener); }
    // A method call on the connection with a time limit; `done` gets the reply or the error, also
    // when the call is cancelled by stop().
    void call(const char* destination, const char* path, const char* interface, const char* method,
              GVariant* parameters, const GVariantType* reply_type,
              std::chrono::milliseconds timeout, Reply done);
    // Count a registration or subscription from its making until its GDestroyNotify runs, so
    // that stop() waits for it.
    void held() { ++held_; }
    void let_go() { --held_; }
    // Cancelled once stop() has begun: pass it to calls; work that sees it cancelled ends.
    bool stopping() const { return g_cancellable_is_cancelled(stopping_.get()); }
    GMainContext* context() const { return context_.get(); }

  private:
    struct ConnectAttempt;

    void run();
    void drain();
    // Has the bus thread run the queued jobs soon, unless it is already asked to (under mutex_).
    void schedule_drain_locked();
    void finish_connect(GDBusConnection* connection, const std::string& why);
    void on_closed();

    const Options options_;
    gio::MainContextPtr context_;
    gio::ObjectPtr<GCancellable> stopping_;

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool scheduled_ = false;
    bool stopping_started_ = false;
    std::thread thread_;

    // Bus thread only.
    gio::MainLoopPtr loop_;
    gio::ObjectPtr<GDBusConnection> connection_;
    gulong closed_handler_ = 0;
    bool connecting_ = false;
    std::vector<Connected> waiting_;
    std::vector<Listener*> listeners_;
    int held_ = 0;
};

}  // namespace quillet
