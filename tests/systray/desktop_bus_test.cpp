// The Linux tray on a private session bus that the test starts, against a notification service,
// a status-notifier watcher and a menu reader that the test itself puts on that bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "const/client_const.hpp"
#include "engine/bus.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "systray/icon_pixmap.hpp"
#include "systray/notifications_linux.hpp"
#include "systray/quit_prompt.hpp"
#include "systray/status_icon_linux.hpp"
#include "systray/systray.hpp"
#include "systray/systray_const.hpp"
#include "systray/systray_linux.hpp"

using namespace quillet;
using namespace std::chrono_literals;
using quillet::testing::eventually;
using quillet::testing::LogCapture;
using quillet::testing::TempDir;

namespace {

// Fixed start of the warning for a lost pop-up. drop_warnings and last_drop_warning look for it as
// a substring, so the reason that follows may differ from case to case.
const std::string DROP_WARNING = std::string(CTX_SYSTRAY) + " Desktop notification not shown";
// The whole text after the log context, compared in full. The watcher test expects it once, even
// after a watcher has come and gone, so a changed wording in the tray must be changed here as
// well.
const std::string NO_WATCHER_LINE =
    "No tray icon: no status-notifier watcher on the session bus (the icon appears when one "
    "starts); pop-ups go on";

// The longest wait for something that is bound to happen (the test's bus daemon and peers getting
// ready, the tray handling its pop-ups): longer than any limit given to the tray. Each wait ends
// as soon as it happens; a loaded machine can take seconds.
constexpr auto kPatience = 60s;

// Sets (or with nullopt removes) an environment variable for the life of the object.
class ScopedEnv {
  public:
    // With nested objects for one variable, as env and env2 in the test with two buses, each saves
    // what the one before it set. They must therefore go in reverse order of creation, which local
    // variables do.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        // The value is copied into old_ before the change below, because setenv and unsetenv may
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    // An unset variable and one set to the empty string are told apart: without old_ the variable
    // is removed, while an old value of "" is put back as "".
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    // A copy would restore the variable a second time, at whatever moment the copy ended.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    // Empty when the variable did not exist at construction.
    std::optional<std::string> old_;
};

// A bus daemon of the test's own, listening on a socket in a temporary folder.
class PrivateBus {
  public:
    // Starting the process does not mean that its socket is there yet, so the constructor goes on
    // to connect as a client until that succeeds. Once it returns without a failure, peers and the
    // tray can connect at once.
    PrivateBus()
        : socket_(dir_ / "bus"),
          daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--address=unix:path=" + socket_.string()},
                  {}, dir_.str()) {
        // Each round is a complete connection that is closed again. The message-bus flag makes
        // GLib greet the bus as part of connecting, so success shows a daemon that answers and not
        // merely a socket that accepts. The probe leaves no connection behind that could disturb a
        // later count of the names on the bus.
        const bool up = eventually(
            [&] {
                GError* error = nullptr;
                // A private connection to an explicit address, not the shared one of
                // g_bus_get_sync: one process runs many of these buses one after another, and a
                // shared connection would belong to whichever came first.
                GDBusConnection* c = g_dbus_connection_new_for_address_sync(
                    address().c_str(),
                    static_cast<GDBusConnectionFlags>(
                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error);
                // Failed attempts are expected while the daemon starts, and each one allocates its
                // own error, so it is freed inside the loop.
                if (error) g_error_free(error);
                if (!c) return false;
                g_dbus_connection_close_sync(c, nullptr, nullptr);
                g_object_unref(c);
                return true;
            },
            kPatience);
        // ADD_FAILURE and not ASSERT_TRUE, because the fatal assertions of GoogleTest return from
        // the function and cannot be used in a constructor. The test is marked as failed but runs
        // on.
        if (!up) ADD_FAILURE() << "the test's bus daemon did not start: " << daemon_.stderr_text();
    }
    std::string address() const { return "unix:path=" + socket_.string(); }
    // SIGKILL gives the daemon no chance to say goodbye to its clients: they see their sockets
    // close. The wait, of at most five seconds, lets the process end before the test shows its
    // next pop-up.
    void kill() {
        daemon_.signal(SIGKILL);
        daemon_.wait(5s);
    }

  private:
    // Declaration order matters here: socket_ is built from dir_, and daemon_ from both.
    // Destruction runs the other way, so the daemon object goes before the folder that holds its
    // socket.
    TempDir dir_;
    std::filesystem::path socket_;
    quillet::testing::ChildProcess daemon_;
};

// A connection of the test's own to a bus, with a GMainLoop on a thread of its own where its
// objects answer and its signal subscriptions run.
class BusPeer {
  public:
    // Returns once the loop thread has either connected or given up, so that callers can use
    // connection() straight away. After a failure connection_ stays null and the test is already
    // marked as failed.
    explicit BusPeer(std::string address) : context_(g_main_context_new()) {
        // The address moves into the lambda, since the thread must have its own copy and not a
        // reference to a parameter that ends with the constructor.
        thread_ = std::thread([this, address = std::move(address)] { run(address); });
        if (!eventually([&] { return running_.load() || failed_.load(); }, kPatience) || failed_)
            ADD_FAILURE() << "the test's peer could not connect to its bus";
    }
    // The quit is sent as a job, so it runs inside g_main_loop_run and cannot come before the loop
    // has begun, when it would be lost. If the connection failed there is no loop to quit and the
    // thread ends by itself. The context is released after the join because the thread uses it to
    // its end.
    ~BusPeer() {
        if (running_) invoke([this] { g_main_loop_quit(loop_); });
        thread_.join();
        g_main_context_unref(context_);
    }
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    GDBusConnection* connection() const { return connection_; }
    // Runs `fn` on the peer's loop thread and waits for it. The job travels through a queue of
    // our own, so that its hand-over is seen by ThreadSanitizer (the main context's is not).
    void invoke(std::function<void()> fn) {
        // The job refers to fn and to this promise by reference. That holds because invoke does
        // not return before the job has run; a version that did not wait would need copies.
        std::promise<void> done;
        auto finished = done.get_future();
        {
            std::lock_guard lock(jobs_mutex_);
            jobs_.push_back([&] {
                fn();
                done.set_value();
            });
        }
        // The callback takes whatever is in the queue, so one callback may run the jobs of several
        // callers and a later one may find the queue empty. The jobs run after the lock is
        // released, which lets a job queue another one without a deadlock.
        g_main_context_invoke(
            context_,
            +[](gpointer p) -> gboolean {
                auto* self = static_cast<BusPeer*>(p);
                std::vector<std::function<void()>> jobs;
                {
                    std::lock_guard lock(self->jobs_mutex_);
                    jobs.swap(self->jobs_);
                }
                for (auto& job : jobs) job();
                return G_SOURCE_REMOVE;
            },
            this);
        finished.wait();
    }
    // A method call from the test's thread, with a generous limit; the reply, or null with
    // `error` set.
    GVariant* call(const std::string& name, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* params, std::string* error = nullptr) {
        // The call blocks the calling thread and needs no help from the peer's loop: GLib reads
        // the socket on a thread of its own. The caller must unref a non-null reply. A floating
        // `params`, as g_variant_new makes it, is taken over by the call.
        GError* e = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, name.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr,
            G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &e);
        if (!reply) {
            // For an error sent by the other side, GLib puts the D-Bus error name in front of the
            // message. Tests should therefore search this text for a part and not compare it
            // whole.
            if (error) *error = e->message;
            g_error_free(e);
        }
        return reply;
    }

  private:
    void run(const std::string& address) {
        // Objects, name ownership and signal subscriptions deliver their callbacks to the context
        // that is the thread default when they are registered. Pushing it here is what makes
        // everything set up through invoke answer on this thread.
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            g_error_free(error);
            failed_ = true;
        } else {
            // With exit-on-close on, GLib would raise SIGTERM in the whole test program when the
            // bus goes away, which one of the tests brings about on purpose.
            g_dbus_connection_set_exit_on_close(connection_, FALSE);
            loop_ = g_main_loop_new(context_, FALSE);
            // Set last, after connection_ and loop_: the constructor waits for this flag, and the
            // atomic store makes both pointers visible to the thread that sees it.
            running_ = true;
            g_main_loop_run(loop_);
            running_ = false;
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            // Runs the callbacks that are still waiting in the context, such as those that closing
            // the connection queued, before the loop and the connection are released. FALSE means
            // that it does not block, so it stops as soon as nothing is ready.
            while (g_main_context_iteration(context_, FALSE)) {
            }
            g_main_loop_unref(loop_);
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context_);
    }

    GMainContext* context_;
    // Guards jobs_, which the calling threads fill and the loop thread empties.
    std::mutex jobs_mutex_;
    std::vector<std::function<void()>> jobs_;
    std::thread thread_;
    // Both flags are false while the thread is still connecting; one of them then becomes true.
    // running_ turns false again after the loop has quit.
    std::atomic<bool> running_{false};
    std::atomic<bool> failed_{false};
    // Written by the loop thread before running_ is set and not changed after that, so other
    // threads read it without a lock.
    GDBusConnection* connection_ = nullptr;
    GMainLoop* loop_ = nullptr;
};

// Owns `name` on the peer's connection for as long as `owner_id` is not given back; `state` (1
// owned, -1 refused) must outlive the ownership. True once owned.
bool own_name(BusPeer& peer, const std::string& name, guint& owner_id, std::atomic<int>& state) {
    // Asking for the name inside invoke ties both callbacks to the peer's loop. DO_NOT_QUEUE makes
    // the bus refuse at once when another connection holds the name, where it would otherwise put
    // this one in a queue and leave the test waiting.
    peer.invoke([&] {
        owner_id = g_bus_own_name_on_connection(
            peer.connection(), name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            +[](GDBusConnection*, const gchar*, gpointer o) {
                static_cast<std::atomic<int>*>(o)->store(1);
            },
            +[](GDBusConnection*, const gchar*, gpointer o) {
                // GLib calls this both for a refusal and for a later loss. Only a state of 0
                // becomes -1, so losing a name that was owned leaves the 1 in place.
                auto* out = static_cast<std::atomic<int>*>(o);
                if (out->load() == 0) out->store(-1);
            },
            &state, nullptr);
    });
    // The wait stands outside invoke because the callbacks need the loop thread to be free.
    // Waiting inside the job would hold up the very callback that ends the wait.
    return eventually([&] { return state.load() != 0; }, kPatience) && state == 1;
}

// One Notify call, copied out of its D-Bus arguments so that it outlives the message. The defaults
// matter for what the call may leave out: urgency stays -1 when there is no such hint, and `hints`
// counts the entries of the hint table, known or not.
struct Received {
    guint32 id = 0;  // the id the service answered
    std::string app_name;
    guint32 replaces_id = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label, ...
    std::size_t hints = 0;
    int urgency = -1;  // the "urgency" hint, -1 without
    gint32 expire_timeout = 0;
};

// The argument types here, read in order, are the signature that on_call unpacks, so the two must
// change together. GLib checks incoming calls against this description and refuses other types
// itself, which is why on_call does not check them.
const char* const NOTIFICATIONS_XML_FULL = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)xml";

// Without GetCapabilities: the bus library answers that call with UnknownMethod.
const char* const NOTIFICATIONS_XML_NOTIFY_ONLY = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";

// The desktop's notification service as the test plays it: owns the well-known name on the given
// bus, records every Notify, answers ids (the replaced one when asked to replace) and emits the
// signals the test asks for.
struct ServiceOptions {
    bool answer = true;  // false: Notify calls are held and never answered
    // Tests fill this struct by position, for example {true, false, {}}, so swapping the two flags
    // would still compile and change what the cases mean. When this one is false, `capabilities`
    // is not used, as nothing can ask for it.
    bool has_capabilities_method = true;
    std::vector<std::string> capabilities;
};

// Calls arrive on the loop thread of peer_, while the test reads and emits signals from its own
// thread. `received_` is shared between the two under mutex_, and the counters that both use are
// atomic.
class FakeNotificationService {
  public:
    using Options = ServiceOptions;

    // The options type is declared outside the class because a nested struct with default member
    // initializers cannot yet be built in a default argument of the class around it.
    explicit FakeNotificationService(const std::string& address, Options options = ServiceOptions())
        : options_(std::move(options)), peer_(address) {
        // The object is registered before the name is asked for, so whoever finds the name on the
        // bus also finds something that answers there.
        peer_.invoke([&] {
            node_ = g_dbus_node_info_new_for_xml(options_.has_capabilities_method
                                                     ? NOTIFICATIONS_XML_FULL
                                                     : NOTIFICATIONS_XML_NOTIFY_ONLY,
                                                 nullptr);
            static const GDBusInterfaceVTable vtable = {
                &FakeNotificationService::on_call, nullptr, nullptr, {}};
            object_ = g_dbus_connection_register_object(
                peer_.connection(), "/org/freedesktop/Notifications", node_->interfaces[0], &vtable,
                this, nullptr, nullptr);
        });
        if (!own_name(peer_, "org.freedesktop.Notifications", owner_, name_state_))
            ADD_FAILURE() << "the test's notification service did not take its name";
    }
    ~FakeNotificationService() {
        // peer_ is declared before name_state_, mutex_ and received_, so it is destroyed after
        // them and its loop is still running while they go. Giving back the name and the object
        // here, on the loop thread, ends the callbacks that use them. Held calls are answered
        // first, because each invocation has to be finished once and the connection is still open.
        peer_.invoke([&] {
            for (GDBusMethodInvocation* held : held_)
                g_dbus_method_invocation_return_dbus_error(held, "org.test.Shutdown", "gone");
            held_.clear();
            g_bus_unown_name(owner_);
            g_dbus_connection_unregister_object(peer_.connection(), object_);
            g_dbus_node_info_unref(node_);
        });
    }
    FakeNotificationService(const FakeNotificationService&) = delete;
    FakeNotificationService& operator=(const FakeNotificationService&) = delete;

    // Returns a copy, since on_call may append to the list while the caller looks at it.
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int notify_calls() const { return notify_calls_.load(); }

    // What the user does with a pop-up: chooses one of its actions, or closes it.
    void emit_action(guint32 id, const std::string& action) {
        // No destination is named, so the signal goes to every connection that subscribed to it,
        // and the service need not know the tray's name. This only sends the signal: a test has to
        // wait for its effect, or for the answer to something sent later on the same connection.
        g_dbus_connection_emit_signal(peer_.connection(), nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "ActionInvoked",
                                      g_variant_new("(us)", id, action.c_str()), nullptr);
    }
    void emit_closed(guint32 id) {
        g_dbus_connection_emit_signal(peer_.connection(), nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", "NotificationClosed",
                                      g_variant_new("(uu)", id, 2u), nullptr);
    }

    // Unique connection names on the bus, the service's own among them.
    std::vector<std::string> unique_names() {
        std::vector<std::string> names;
        std::string error;
        GVariant* reply = peer_.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "ListNames", nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << "ListNames: " << error;
            return names;
        }
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(as)", &iter);
        const gchar* name = nullptr;
        // Names that begin with a colon are the ones the bus gives to each connection; the others
        // are well-known names that a connection may hold besides. Keeping only the former makes
        // the list a count of connections. "&s" points into the reply, so the name is copied
        // before the reply is released.
        while (g_variant_iter_next(iter, "&s", &name))
            if (name[0] == ':') names.emplace_back(name);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return names;
    }

  private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
        // Runs on the peer's loop thread, one call after another, which is why next_id_ and held_
        // need no lock.
        auto* self = static_cast<FakeNotificationService*>(self_ptr);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            for (const auto& c : self->options_.capabilities)
                g_variant_builder_add(&caps, "s", c.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
            return;
        }
        ++self->notify_calls_;
        Received r;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        // The "&s" strings point into `params` and are copied below. The action iterator and the
        // hint table are handed over to this function and must be released, as happens further
        // down.
        g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &r.replaces_id, &icon, &summary, &body,
                      &actions, &hints, &r.expire_timeout);
        r.app_name = app;
        r.icon = icon;
        r.summary = summary;
        r.body = body;
        const gchar* action = nullptr;
        while (g_variant_iter_next(actions, "&s", &action)) r.actions.emplace_back(action);
        r.hints = g_variant_n_children(hints);
        // The lookup matches the type as well as the key: an urgency sent as anything but a byte
        // counts as absent and leaves -1.
        guchar urgency = 0;
        if (g_variant_lookup(hints, "urgency", "y", &urgency)) r.urgency = urgency;
        g_variant_iter_free(actions);
        g_variant_unref(hints);
        // Ids start at 1, because 0 in replaces_id means that nothing is replaced. For instance,
        // calls with replaces_id 0, 1 and 0 are answered with 1, 1 and 2: a replacement keeps the
        // number and does not use up a new one.
        r.id = r.replaces_id ? r.replaces_id : ++self->next_id_;
        {
            // The call is recorded before it is answered. So once the tray counts a pop-up as
            // delivered, received() already holds it, and tests that wait for the count can read
            // the list without a second wait.
            std::lock_guard lock(self->mutex_);
            self->received_.push_back(r);
        }
        if (!self->options_.answer) {
            self->held_.push_back(invocation);  // answered with an error at shut-down
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", r.id));
    }

    Options options_;
    BusPeer peer_;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    std::atomic<int> name_state_{0};
    std::atomic<int> notify_calls_{0};
    std::vector<GDBusMethodInvocation*> held_;  // loop thread only
    guint32 next_id_ = 0;
    // Guards received_ alone; mutable so that the const reader can lock it.
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

const char* const WATCHER_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

// The panel's status-notifier watcher as the test plays it: records each item registered with it.
class FakeWatcher {
  public:
    // `sender` is the unique name of the calling connection, as the bus reports it; `service` is
    // the argument it passed, which is the name under which the tests then reach the item.
    struct Registration {
        std::string sender;
        std::string service;
    };

    explicit FakeWatcher(const std::string& address) : peer_(address) {
        // As with the notification service, the object stands before the name is taken. The tray
        // can react to the name as soon as it appears, and its registration must then find the
        // object.
        peer_.invoke([&] {
            node_ = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
            static const GDBusInterfaceVTable vtable = {
                &FakeWatcher::on_call, &FakeWatcher::on_property, nullptr, {}};
            object_ = g_dbus_connection_register_object(
                peer_.connection(), "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                nullptr, nullptr);
        });
        if (!own_name(peer_, "org.kde.StatusNotifierWatcher", owner_, name_state_))
            ADD_FAILURE() << "the test's watcher did not take its name";
    }
    ~FakeWatcher() {
        // Ends the callbacks on the loop thread while the members they use still exist. Giving up
        // the name is also how a test makes the watcher leave: the tray sees the name lose its
        // owner.
        peer_.invoke([&] {
            g_bus_unown_name(owner_);
            g_dbus_connection_unregister_object(peer_.connection(), object_);
            g_dbus_node_info_unref(node_);
        });
    }
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    std::vector<Registration> registrations() const {
        std::lock_guard lock(mutex_);
        return registrations_;
    }

  private:
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar*, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
        auto* self = static_cast<FakeWatcher*>(self_ptr);
        const gchar* service = nullptr;
        // The description of the interface has a single method, so the method name need not be
        // looked at. The string belongs to `params` and is copied into the registration.
        g_variant_get(params, "(&s)", &service);
        {
            std::lock_guard lock(self->mutex_);
            self->registrations_.push_back({sender, service});
        }
        // A null value is an empty reply, right for a method without results. The registration is
        // stored before it, so the list is filled by the time the tray learns that it was
        // accepted.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer) {
        // The interface has two properties, so everything other than ProtocolVersion is the
        // question whether a host is registered, answered with yes.
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        return g_variant_new_boolean(TRUE);
    }

    BusPeer peer_;
    GDBusNodeInfo* node_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
    std::atomic<int> name_state_{0};
    mutable std::mutex mutex_;
    std::vector<Registration> registrations_;
};

// One item of a menu as a panel reads it.
struct MenuEntry {
    // The defaults are those of a menu item whose properties are left out, as layout() overwrites
    // only what the reply contains. An item sent without "enabled" is an enabled one.
    int id = 0;
    std::string type;  // "" (standard) or "separator"
    std::string label;
    bool enabled = true;
    bool operator==(const MenuEntry&) const = default;
};
// GoogleTest uses this to print entries when a comparison of two menus fails; without it the
// message would show raw bytes.
std::ostream& operator<<(std::ostream& out, const MenuEntry& e) {
    return out << "{" << e.id << ", '" << e.type << "', '" << e.label << "', "
               << (e.enabled ? "enabled" : "disabled") << "}";
}

// A panel's side of the status item: reads its properties and menu, clicks, and counts the
// signals the item sends.
class TrayReader {
  public:
    TrayReader(const std::string& address, std::string item)
        : item_(std::move(item)), peer_(address) {
        peer_.invoke([&] {
            // The match rules go out on the connection that later asks for the layout, ahead of
            // that request. So a change made after the first layout() has been answered cannot
            // slip by without its signal being counted.
            for (const char* signal : {"LayoutUpdated", "NewToolTip"}) {
                // No interface and no object path are given: the two signals come from different
                // objects of the item, and the sender and the signal's name are enough to pick
                // them out.
                subscriptions_.push_back(g_dbus_connection_signal_subscribe(
                    peer_.connection(), item_.c_str(), nullptr, signal, nullptr, nullptr,
                    G_DBUS_SIGNAL_FLAGS_NONE,
                    +[](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* name, GVariant* params, gpointer self_ptr) {
                        auto* self = static_cast<TrayReader*>(self_ptr);
                        std::lock_guard lock(self->mutex_);
                        // The tooltip signal returns before the unpacking below, which is meant
                        // for the two arguments of LayoutUpdated.
                        if (g_strcmp0(name, "NewToolTip") == 0) {
                            ++self->tooltip_signals_;
                            return;
                        }
                        guint32 revision = 0;
                        gint32 parent = 0;
                        g_variant_get(params, "(ui)", &revision, &parent);
                        self->layout_revisions_.push_back(revision);
                    },
                    this, nullptr));
            }
        });
    }
    ~TrayReader() {
        // The callbacks run on this same thread, so none can be halfway through while its
        // subscription is removed, and the members they write to are destroyed only afterwards.
        peer_.invoke([&] {
            for (guint id : subscriptions_)
                g_dbus_connection_signal_unsubscribe(peer_.connection(), id);
        });
    }

    // The item's property; null (with a test failure) when it cannot be read.
    GVariant* item_property(const std::string& property) {
        return property_of(STATUS_ITEM_PATH, "org.kde.StatusNotifierItem", property);
    }
    GVariant* property_of(const std::string& path, const std::string& iface,
                          const std::string& property) {
        std::string error;
        GVariant* reply =
            peer_.call(item_, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", iface.c_str(), property.c_str()), &error);
        if (!reply) {
            ADD_FAILURE() << "Get " << property << ": " << error;
            return nullptr;
        }
        // Get wraps its result in a variant; this takes the inner value out. The value holds its
        // own reference, which the caller must release, so the reply can go at once.
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }
    std::string item_text(const std::string& property) {
        GVariant* v = item_property(property);
        if (!v) return "<unreadable>";
        // Strings and object paths, such as the menu's, are read alike. A value of another type
        // comes back as its type in angle brackets, a boolean as "<b>", so the failed comparison
        // tells what was sent instead.
        std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                                  g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                              ? g_variant_get_string(v, nullptr)
                              : "<" + std::string(g_variant_get_type_string(v)) + ">";
        g_variant_unref(v);
        return out;
    }

    // The menu (the items below the root) and its revision.
    std::pair<guint32, std::vector<MenuEntry>> layout() {
        std::string error;
        // Asks for the root item 0, to unlimited depth (-1), with an empty list of property names,
        // which stands for all properties. A failed call gives revision 0 and no entries, with the
        // test marked as failed.
        GVariant* reply =
            peer_.call(item_, STATUS_MENU_PATH, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
        if (!reply) {
            ADD_FAILURE() << "GetLayout: " << error;
            return {};
        }
        guint32 revision = 0;
        gint32 root_id = -1;
        GVariant* root_props = nullptr;
        GVariantIter* children = nullptr;
        g_variant_get(reply, "(u(i@a{sv}av))", &revision, &root_id, &root_props, &children);
        EXPECT_EQ(root_id, 0);
        // Starts as null so that a missing property makes the comparison below fail cleanly:
        // EXPECT_STREQ accepts null pointers.
        const gchar* display = nullptr;
        EXPECT_TRUE(g_variant_lookup(root_props, "children-display", "&s", &display));
        EXPECT_STREQ(display, "submenu");
        std::vector<MenuEntry> entries;
        GVariant* child = nullptr;
        // Each round hands over a new reference to the child, so it is released in the loop
        // together with the table and the iterator taken from it.
        while (g_variant_iter_next(children, "v", &child)) {
            MenuEntry e;
            GVariant* props = nullptr;
            GVariantIter* grandchildren = nullptr;
            g_variant_get(child, "(i@a{sv}av)", &e.id, &props, &grandchildren);
            // The tray's menu is flat; an entry with items below it would otherwise be read as if
            // they were not there.
            EXPECT_EQ(g_variant_iter_n_children(grandchildren), 0u);
            const gchar* text = nullptr;
            // `text` points into `props`, so the assignments must copy it before `props` is
            // released at the end of the round.
            if (g_variant_lookup(props, "type", "&s", &text)) e.type = text;
            if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
            gboolean enabled = TRUE;
            if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
            entries.push_back(e);
            g_variant_iter_free(grandchildren);
            g_variant_unref(props);
            g_variant_unref(child);
        }
        g_variant_iter_free(children);
        g_variant_unref(root_props);
        g_variant_unref(reply);
        return {revision, entries};
    }

    // What a panel sends when the user chooses a menu item; true when the item took it.
    bool click(int id, std::string* error = nullptr) {
        // The item refuses an unknown id with an error reply, which arrives here as null. A true
        // result says that the event was accepted, not that its effect has taken place: tests wait
        // for that separately.
        GVariant* reply =
            peer_.call(item_, STATUS_MENU_PATH, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

    std::vector<guint32> layout_revisions() const {
        std::lock_guard lock(mutex_);
        return layout_revisions_;
    }
    int tooltip_signals() const {
        std::lock_guard lock(mutex_);
        return tooltip_signals_;
    }

  private:
    std::string item_;
    BusPeer peer_;
    std::vector<guint> subscriptions_;
    mutable std::mutex mutex_;
    std::vector<guint32> layout_revisions_;
    int tooltip_signals_ = 0;
};

// A socket that accepts connections into its backlog and never says a word.
class SilentSocket {
  public:
    explicit SilentSocket(const std::filesystem::path& path) : path_(path) {
        // Nothing ever calls accept on this socket. The kernel completes a client's connect
        // through the backlog all the same, so the client gets past connecting and then waits for
        // an answer to its greeting. That is a different failure from a missing socket, which is
        // refused at once.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
    }
    ~SilentSocket() {
        // Closing leaves the socket file in place; it goes with the temporary folder that the test
        // put it in.
        if (fd_ >= 0) ::close(fd_);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    std::string address() const { return "unix:path=" + path_.string(); }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Lines begin with their level, so looking for "WARNING " at position 0 leaves out the same text
// logged at another level.
int drop_warnings(const LogCapture& logs) {
    int n = 0;
    for (const auto& line : logs.lines())
        if (line.rfind("WARNING ", 0) == 0 && line.find(DROP_WARNING) != std::string::npos) ++n;
    return n;
}

std::string last_drop_warning(const LogCapture& logs) {
    // Stays empty when there was no warning. That makes it usable in failure messages, and lets
    // the check for a reason fail when nothing was logged.
    std::string last;
    for (const auto& line : logs.lines())
        if (line.rfind("WARNING ", 0) == 0 && line.find(DROP_WARNING) != std::string::npos)
            last = line;
    return last;
}

// Names in `after` that are not in `before`.
std::vector<std::string> new_names(const std::vector<std::string>& before,
                                   const std::vector<std::string>& after) {
    // The bus does not hand out a unique name twice during its life, so each name in the result is
    // a connection made between the two listings, even if others closed meanwhile.
    std::vector<std::string> out;
    for (const auto& n : after)
        if (std::find(before.begin(), before.end(), n) == before.end()) out.push_back(n);
    return out;
}

// Short limits for the cases that wait them out.
DesktopNotifications::Options quick() {
    DesktopNotifications::Options o;
    // The text "no answer within 500 ms" expected by the silent-socket case comes from this value;
    // change both together.
    o.connect_timeout = 500ms;
    o.call_timeout = 1000ms;
    return o;
}

// Long limits for the steps that are meant to succeed, so that a loaded machine, slow to run the
// test's bus daemon and notification service, does not turn them into drops.
DesktopNotifications::Options patient() {
    DesktopNotifications::Options o;
    // Shorter than kPatience, so when one of these limits does run out, the drop shows in the
    // tray's counts and log before the test stops waiting.
    o.connect_timeout = 30s;
    o.call_timeout = 30s;
    return o;
}

TEST(DesktopNotifications, ConnectOnlyWhenTheFirstPopupIsShown) {
    LogCapture logs;
    // The locals depend on each other in this order, here and in the tests below: bus, address in
    // the environment, service, tray. They are destroyed in reverse, so the tray goes while its
    // bus still runs.
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeNotificationService service(bus.address());
    // The service's own connection is in this list, so it does not count as new later on.
    const auto before = service.unique_names();

    DesktopNotifications notes(patient());
    EXPECT_TRUE(new_names(before, service.unique_names()).empty()) << "connected before any pop-up";

    notes.show_popup("Saved to Broval", "a.txt has been saved successfully to Broval.");
    ASSERT_TRUE(eventually([&] { return notes.counts().delivered == 1; }, kPatience));
    // Exactly one new connection: the one used for the pop-up. Two would mean that the tray had
    // connected twice for one delivery.
    EXPECT_EQ(new_names(before, service.unique_names()).size(), 1u);
    ASSERT_EQ(service.received().size(), 1u);
    const Received r = service.received()[0];
    // The remaining checks fix what a plain pop-up must not contain: no id to replace, no icon
    // name, no actions and no hints, with the time on screen left to the service (-1).
    EXPECT_EQ(r.app_name, "Broval Quillet");
    EXPECT_EQ(r.replaces_id, 0u);
    EXPECT_EQ(r.icon, "");
    EXPECT_EQ(r.summary, "Saved to Broval");
    EXPECT_EQ(r.body, "a.txt has been saved successfully to Broval.");
    EXPECT_TRUE(r.actions.empty());
    EXPECT_EQ(r.hints, 0u);
    EXPECT_EQ(r.expire_timeout, -1);
    EXPECT_EQ(drop_warnings(logs), 0);
}

TEST(DesktopNotifications, TitleAndMessageArriveWholeAndInOrder) {
    struct Case {
        std::string title, message, summary, body;
    };
    // Input and expected text are listed apart because bytes that are not UTF-8 change on the way.
    // Each bad byte becomes one U+FFFD, which is ef bf bd: "caf\xe9" ends in one of them, and the
    // pair \xff\xfe gives two. The last case shows that empty texts are still delivered.
    const std::vector<Case> cases = {
        {"Saving Failed", "Failed to save file Größe – Übersicht.docx to Broval.", "Saving Failed",
         "Failed to save file Größe – Übersicht.docx to Broval."},
        {"Quillet could not save \"plan\" 'v2'.xlsx", "It's \"quoted\" \\ and tab\there",
         "Quillet could not save \"plan\" 'v2'.xlsx", "It's \"quoted\" \\ and tab\there"},
        {"日本語のファイル.txt", "Emoji 📄 and newline\nsecond line", "日本語のファイル.txt",
         "Emoji 📄 and newline\nsecond line"},
        // Without markup support the body is plain text: nothing is escaped.
        {"Tom & Jerry <draft>.txt", "a < b & c > d", "Tom & Jerry <draft>.txt", "a < b & c > d"},
        // A file name in another encoding than UTF-8 cannot travel as a D-Bus string as it is.
        {"caf\xe9.txt", "bad \xff\xfe bytes", "caf\xef\xbf\xbd.txt",
         "bad \xef\xbf\xbd\xef\xbf\xbd bytes"},
        {"", "", "", ""},
    };
    LogCapture logs;
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeNotificationService service(bus.address());
    DesktopNotifications tray(patient());
    // All pop-ups are handed over without waiting in between, so the comparison by index below
    // also checks that the queue keeps their order.
    for (const auto& c : cases) tray.show_popup(c.title, c.message);
    ASSERT_TRUE(eventually([&] { return tray.counts().delivered == cases.size(); }, kPatience))
        << "dropped " << tray.counts().dropped << "; " << last_drop_warning(logs);
    const auto got = service.received();
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(got[i].app_name, APP_NAME);
        EXPECT_EQ(got[i].summary, cases[i].summary);
        EXPECT_EQ(got[i].body, cases[i].body);
    }
}

TEST(DesktopNotifications, BodyIsEscapedOnlyForAServiceThatReadsMarkup) {
    struct Case {
        const char* name;
        FakeNotificationService::Options service;
        std::string body;
    };
    const std::string message = "Tom & Jerry <v2>.txt has been saved \"as is\".";
    // The services differ only in what they say they can do. With "body-markup" the characters &,
    // < and > are escaped, while the quotation marks stay as they are. A service that cannot be
    // asked is treated like one without markup.
    const std::vector<Case> cases = {
        {"markup",
         {true, true, {"actions", "body", "body-markup"}},
         "Tom &amp; Jerry &lt;v2&gt;.txt has been saved \"as is\"."},
        {"plain body", {true, true, {"actions", "body"}}, message},
        {"no GetCapabilities", {true, false, {}}, message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        PrivateBus bus;
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
        FakeNotificationService service(bus.address(), c.service);
        DesktopNotifications tray(patient());
        tray.show_popup("Saved to Broval", message);
        ASSERT_TRUE(eventually([&] { return tray.counts().delivered == 1; }, kPatience))
            << last_drop_warning(logs);
        ASSERT_EQ(service.received().size(), 1u);
        EXPECT_EQ(service.received()[0].summary, "Saved to Broval");
        EXPECT_EQ(service.received()[0].body, c.body);
    }
}

// Every way the pop-up cannot reach a notification service: each pop-up is dropped, the service
// goes on, and the log gets one warning that says why.
TEST(DesktopNotifications, UndeliverablePopupsAreDroppedWithOneWarning) {
    // `keep` holds the case's bus, service or socket for as long as the case runs. A
    // shared_ptr<void> made from a typed one still calls the right destructor, so one list can
    // hold objects of different types.
    struct Setup {
        std::optional<std::string> address;
        std::vector<std::shared_ptr<void>> keep;
    };
    // The limit that a case waits out is short; the steps before it that are meant to succeed
    // (connecting to the test's bus, asking its service for its capabilities) have long ones.
    DesktopNotifications::Options never_answered = patient();
    never_answered.call_timeout = 3000ms;
    struct Case {
        const char* name;
        std::function<Setup(const TempDir&)> setup;
        DesktopNotifications::Options options;
        // A part of the expected warning, not all of it: the text goes on with details such as the
        // path, which differ from run to run.
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no session bus",
         [](const TempDir&) {
             // Without a value the variable is removed. As the runtime folder is empty too, there
             // is no address to try.
             return Setup{std::nullopt, {}};
         },
         quick(), "no session bus"},
        {"socket that does not exist",
         [](const TempDir& dir) {
             return Setup{"unix:path=" + (dir / "gone").string(), {}};
         },
         quick(), "cannot connect to the session bus at unix:path="},
        {"socket that never answers",
         [](const TempDir& dir) {
             auto s = std::make_shared<SilentSocket>(dir / "silent");
             return Setup{s->address(), {s}};
         },
         quick(), "no answer within 500 ms"},
        {"bus without a notification service",
         [](const TempDir&) {
             auto b = std::make_shared<PrivateBus>();
             return Setup{b->address(), {b}};
         },
         patient(), "no notification service on the session bus"},
        {"service that never answers",
         [](const TempDir&) {
             auto b = std::make_shared<PrivateBus>();
             // This service answers GetCapabilities but holds each Notify, so the tray gets as far
             // as the pop-up itself before it runs into call_timeout.
             auto s = std::make_shared<FakeNotificationService>(b->address(),
                                                                ServiceOptions{false, true, {}});
             // The service goes before its bus.
             return Setup{b->address(), {b, s}};
         },
         never_answered, "did not take it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        TempDir dir;
        // XDG_RUNTIME_DIR points at an empty folder, so that no per-user bus is found there.
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir.str());
        // Must come before `env`, since setting up the case is what yields the address.
        Setup setup = c.setup(dir);
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", setup.address);
        {
            // The inner block ends the tray before the warnings are counted, so a warning written
            // while it shuts down would be counted as well. It also means that the tray is gone
            // before its bus is taken away.
            DesktopNotifications tray(c.options);
            for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(tray.show_popup("Title", "text"));
            // Even if the three pop-ups wait out their limit one after another, the slowest case
            // takes about 3 x 3 s = 9 s, well within kPatience.
            ASSERT_TRUE(eventually([&] { return tray.counts().dropped == 3; }, kPatience));
            EXPECT_EQ(tray.counts().delivered, 0u);
        }
        EXPECT_EQ(drop_warnings(logs), 1);
        EXPECT_NE(last_drop_warning(logs).find(c.reason), std::string::npos)
            << last_drop_warning(logs);
        // Dropped in reverse: the service before its bus.
        while (!setup.keep.empty()) setup.keep.pop_back();
    }
}

TEST(DesktopNotifications, PopupsArriveAgainOnceTheServiceIsBackAndTheNextFailureWarnsAgain) {
    LogCapture logs;
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // The counts add up over the life of this one tray, so each wait names a running total.
    // Dropped goes 2, 3, 4 and delivered goes 1, 2, while the warnings go 1, 2 and stay at 2.
    DesktopNotifications tray(patient());

    tray.show_popup("first", "no service yet");
    tray.show_popup("second", "no service yet");
    ASSERT_TRUE(eventually([&] { return tray.counts().dropped == 2; }, kPatience));
    EXPECT_EQ(drop_warnings(logs), 1);

    {
        // The block's end is part of the test: the service gives up its name there, with the bus
        // still running.
        FakeNotificationService service(bus.address());
        tray.show_popup("third", "service is up");
        ASSERT_TRUE(eventually([&] { return tray.counts().delivered == 1; }, kPatience))
            << last_drop_warning(logs);
        ASSERT_EQ(service.received().size(), 1u);
        EXPECT_EQ(service.received()[0].summary, "third");
    }

    // The service is gone: a pop-up got through since the last warning, so this one warns.
    tray.show_popup("fourth", "service gone");
    ASSERT_TRUE(eventually([&] { return tray.counts().dropped == 3; }, kPatience));
    EXPECT_EQ(drop_warnings(logs), 2);

    // The bus itself goes away: the connection closes under the tray, and the process lives on.
    bus.kill();
    tray.show_popup("fifth", "bus gone");
    ASSERT_TRUE(eventually([&] { return tray.counts().dropped == 4; }, kPatience));
    // Nothing was delivered between the fourth pop-up and the fifth, so the second failure in a
    // row adds no warning, although its cause is another one.
    EXPECT_EQ(drop_warnings(logs), 2);

    // A new session bus with a service: the tray connects again.
    PrivateBus bus2;
    // The tray is the same object as before. It can only find the second bus if it reads the
    // variable again when it reconnects, which this step relies on.
    ScopedEnv env2("DBUS_SESSION_BUS_ADDRESS", bus2.address());
    FakeNotificationService service2(bus2.address());
    tray.show_popup("sixth", "new bus");
    ASSERT_TRUE(eventually([&] { return tray.counts().delivered == 2; }, kPatience))
        << last_drop_warning(logs);
    ASSERT_EQ(service2.received().size(), 1u);
    EXPECT_EQ(service2.received()[0].summary, "sixth");
    EXPECT_EQ(service2.received()[0].body, "new bus");
}

TEST(DesktopNotifications, ABusThatNeverAnswersBlocksNeitherPopupsNorShutDown) {
    LogCapture logs;
    TempDir dir;
    SilentSocket silent(dir / "silent");
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", silent.address());
    // call_timeout keeps its default, as this test does not get past connecting. The minute for
    // connecting is chosen to be longer than the 30 s allowed for the shut-down below.
    DesktopNotifications::Options options;
    options.connect_timeout = 60s;
    options.max_pending = 4;
    auto tray = std::make_unique<DesktopNotifications>(options);

    // The first pop-up is taken by the delivery thread, which then waits on the silent socket;
    // four more wait behind it, and the ones past that are dropped at once.
    for (int i = 0; i < 8; ++i) tray->show_popup("Title " + std::to_string(i), "text");
    // Of the 8 pop-ups, 1 is taken by the delivery thread and 4 wait, which leaves 3. If the
    // thread has not taken the first one before the queue is full, only 4 find room and 4 are
    // dropped. Hence at least 3 and at most 4.
    ASSERT_TRUE(eventually([&] { return tray->counts().dropped >= 3; }, kPatience));
    EXPECT_LE(tray->counts().dropped, 4u);
    EXPECT_EQ(tray->counts().delivered, 0u);
    EXPECT_EQ(drop_warnings(logs), 1);
    EXPECT_NE(last_drop_warning(logs).find("too many pop-ups"), std::string::npos);

    // Shut-down cancels the connection attempt instead of waiting out its minute.
    auto done = std::async(std::launch::async, [&] { tray.reset(); });
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}

TEST(DesktopNotifications, SessionBusAddressComesFromTheEnvironmentOrTheRuntimeFolder) {
    TempDir with_socket;
    // A real listening socket named "bus", because the function has to tell a socket from a plain
    // file of the same name, which with_file provides.
    SilentSocket socket(with_socket / "bus");
    TempDir with_file;
    quillet::testing::write_file(with_file / "bus", "not a socket");
    TempDir empty;
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> runtime;
        std::string expected;
    };
    // The first case names a path that need not exist: a set variable is returned as it is,
    // without a look at the file system. An empty variable counts as unset, and no usable address
    // at all gives the empty string.
    const std::vector<Case> cases = {
        {"variable wins", "unix:path=/run/x/bus", with_socket.str(), "unix:path=/run/x/bus"},
        {"runtime socket", std::nullopt, with_socket.str(), socket.address()},
        {"empty variable", "", with_socket.str(), socket.address()},
        {"runtime file is no socket", std::nullopt, with_file.str(), ""},
        {"empty runtime folder", std::nullopt, empty.str(), ""},
        {"nothing at all", std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.env);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(session_bus_address(), c.expected);
    }
}

// ---- Pop-ups of one file, and their actions ----

DesktopNote note_of(const std::string& key, const std::string& title) {
    // Notes with the same key replace one another on screen; an empty key marks a note that
    // belongs to no file and replaces nothing.
    DesktopNote note;
    note.title = title;
    note.message = "text of " + title;
    note.key = key;
    return note;
}

TEST(DesktopNotifications, APopupReplacesThePreviousOneOfItsFileUntilThatOneIsClosed) {
    LogCapture logs;
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeNotificationService service(bus.address());
    DesktopNotifications notes(patient());

    // The service answers these five with the ids 1, 1, 2, 3 and 1. The last one still replaces
    // the first file's pop-up although two others came in between, so the tray must remember an id
    // for each key and not just the latest.
    notes.show(note_of("plan.txt", "Saving to Broval"));
    notes.show(note_of("plan.txt", "Saving Failed"));
    notes.show(note_of("report.rtf", "Saving to Broval"));
    notes.show(note_of("", "Broval Quillet started"));
    notes.show(note_of("plan.txt", "Saving Failed"));
    ASSERT_TRUE(eventually([&] { return notes.counts().delivered == 5; }, kPatience))
        << last_drop_warning(logs);
    auto got = service.received();
    ASSERT_EQ(got.size(), 5u);
    const guint32 plan = got[0].id;
    struct Expected {
        std::string summary;
        guint32 replaces;
    };
    const std::vector<Expected> expected = {{"Saving to Broval", 0},
                                            {"Saving Failed", plan},
                                            {"Saving to Broval", 0},
                                            {"Broval Quillet started", 0},
                                            {"Saving Failed", plan}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("pop-up " + std::to_string(i));
        EXPECT_EQ(got[i].summary, expected[i].summary);
        EXPECT_EQ(got[i].replaces_id, expected[i].replaces);
    }

    // The user closes the file's pop-up: the next one of that file is a new pop-up. The pop-up of
    // another file in between is answered after the closing signal, so it has been read.
    service.emit_closed(plan);
    notes.show(note_of("report.rtf", "Saved to Broval"));
    // This wait is what puts the two steps in order. The service sends the closing signal and then
    // this answer on one connection, so a tray that has the answer has received the signal too.
    ASSERT_TRUE(eventually([&] { return notes.counts().delivered == 6; }, kPatience));
    notes.show(note_of("plan.txt", "Saved to Broval"));
    ASSERT_TRUE(eventually([&] { return notes.counts().delivered == 7; }, kPatience));
    got = service.received();
    // The other file's pop-up was not closed and is still replaced, under id 2. The closed file
    // starts afresh with replaces_id 0 and gets id 4.
    EXPECT_EQ(got[5].replaces_id, got[2].id);
    EXPECT_EQ(got[6].replaces_id, 0u);
    EXPECT_NE(got[6].id, plan);
}

// A pop-up of the tray whose "Show file" was chosen: the folders the tray was asked to show.
class OpenedFolders {
  public:
    // The function keeps a pointer to this object, so the object must be declared before the tray
    // that is given it. The lock lets the test poll folders() while the tray calls the function.
    std::function<void(const std::string&)> opener() {
        return [this](const std::string& folder) {
            std::lock_guard lock(mutex_);
            folders_.push_back(folder);
        };
    }
    std::vector<std::string> folders() const {
        std::lock_guard lock(mutex_);
        return folders_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> folders_;
};

// The edited files a test's tray lists, changed by the test as it goes.
class FileList {
  public:
    explicit FileList(std::vector<TrayFile> files = {}) : files_(std::move(files)) {}
    // Returns a copy of the list at each call, made under the lock, so set() can swap the files
    // while the tray is asking. The function refers to this object, which must therefore outlive
    // the tray.
    TrayFileList function() {
        return [this] {
            std::lock_guard lock(mutex_);
            return files_;
        };
    }
    // Replaces the whole list and tells nobody: the tray notices at its next refresh.
    void set(std::vector<TrayFile> files) {
        std::lock_guard lock(mutex_);
        files_ = std::move(files);
    }

  private:
    std::mutex mutex_;
    std::vector<TrayFile> files_;
};

// Read from the source tree, so the tests do not depend on an installed icon. The icon test
// compares these same pixels with what the tray sends.
std::vector<IconPixmap> program_icon() {
    return load_icon_file(std::string(QUILLET_SOURCE_DIR) + "/" + TRAY_ICON_RELATIVE_PATH);
}

LinuxSystray::Options tray_options(EngineBus& engine, OpenedFolders* opened = nullptr) {
    LinuxSystray::Options o;
    o.connect_timeout = 30s;
    o.notifications = patient();
    o.icon.pixmaps = program_icon();
    // Short enough that a change of the list shows up quickly. The check that a steady list stays
    // quiet also counts on it: its sleep of 300 ms covers about six of these intervals.
    o.icon.refresh_interval = 50ms;
    o.icon.call_timeout = 30s;
    if (opened) o.open_folder = opened->opener();
    // Holds the engine by reference, so each test declares its EngineBus before the tray.
    o.quit = [&engine] { engine.exit(); };
    return o;
}

TEST(LinuxSystray, TheRescuePopupOffersShowFileWhichShowsTheRescueFolder) {
    LogCapture logs;
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeNotificationService service(bus.address(), ServiceOptions{true, true, {"actions", "body"}});
    EngineBus engine;
    OpenedFolders opened;
    LinuxSystray tray({}, {}, tray_options(engine, &opened));

    // start() is not called in this test: pop-ups do not depend on the status icon.
    tray.show_file_popup(
        {"Saving Failed", "Failed to save file plan.txt to Broval.", "plan.txt", ""});
    tray.show_file_popup({"Quillet could not save plan.txt", "It has been moved to your Desktop.",
                          "plan.txt", "/home/u/Desktop/Broval Quillet Failed Uploads"});
    // A later pop-up of the file leaves the rescue pop-up on screen.
    tray.show_file_popup({"Saving to Broval", "plan.txt is being saved.", "plan.txt", ""});
    ASSERT_TRUE(eventually([&] { return tray.notifications().counts().delivered == 3; }, kPatience))
        << last_drop_warning(logs);
    const auto got = service.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(got[0].actions.empty());
    EXPECT_EQ(got[1].replaces_id, got[0].id);
    // Actions are a flat list of keys, each followed by its label. "default" is the click on the
    // pop-up itself and "show-file" the button, and both have to open the folder.
    EXPECT_EQ(got[1].actions,
              (std::vector<std::string>{"default", "Show file", "show-file", "Show file"}));
    // The rescue pop-up is not replaced although the key is the same, since that would take its
    // "Show file" away from the user. The later note gets an id of its own.
    EXPECT_EQ(got[2].replaces_id, 0u);
    EXPECT_TRUE(got[2].actions.empty());

    // Actions of other pop-ups, and other actions, show nothing.
    service.emit_action(got[2].id, "show-file");
    service.emit_action(got[1].id, "something-else");
    // Signals of one connection arrive in the order they were sent. So when the folder appears,
    // the two signals before this one have been received, and the final comparison with exactly
    // two entries shows that neither opened anything.
    service.emit_action(got[1].id, "show-file");
    ASSERT_TRUE(eventually([&] { return !opened.folders().empty(); }, kPatience));
    service.emit_action(got[1].id, "default");
    ASSERT_TRUE(eventually([&] { return opened.folders().size() == 2; }, kPatience));
    EXPECT_EQ(opened.folders(),
              (std::vector<std::string>(2, "/home/u/Desktop/Broval Quillet Failed Uploads")));
    // No test here starts the engine, so Stopped is its state from the beginning; the tests read
    // it as the sign that the tray has not asked it to exit.
    EXPECT_EQ(engine.state(), EngineBus::State::Stopped);
}

TEST(LinuxSystray, ARescuePopupOfAServiceWithoutActionsIsShownWithoutThem) {
    LogCapture logs;
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // The capabilities lack "actions", so the tray has to leave out both entries that the rescue
    // folder would otherwise bring, and still deliver the text.
    FakeNotificationService service(bus.address(), ServiceOptions{true, true, {"body"}});
    EngineBus engine;
    LinuxSystray tray({}, {}, tray_options(engine));
    tray.show_file_popup({"Quillet could not save plan.txt", "It has been moved to your Desktop.",
                          "plan.txt", "/rescue"});
    ASSERT_TRUE(eventually([&] { return tray.notifications().counts().delivered == 1; }, kPatience))
        << last_drop_warning(logs);
    EXPECT_EQ(service.received()[0].summary, "Quillet could not save plan.txt");
    EXPECT_TRUE(service.received()[0].actions.empty());
}

// ---- The status icon ----

// The item's name as the watcher got it, once it has got exactly one.
std::string registered_item(const FakeWatcher& watcher, LinuxSystray& tray) {
    // Both sides are awaited: the watcher stores the registration before it answers, and the tray
    // counts itself as registered only later. Going on after the first would let a test act too
    // early.
    if (!eventually([&] { return !watcher.registrations().empty() && tray.icon().registered(); },
                    kPatience)) {
        ADD_FAILURE() << "the item did not register with the watcher";
        return "";
    }
    // One registration for each watcher; a tray that registered twice could show up as two icons.
    // The size is checked after the wait, which has made sure that the list is not empty.
    EXPECT_EQ(watcher.registrations().size(), 1u);
    return watcher.registrations()[0].service;
}

const std::string LOCKED = "plan.txt \u2014 Locked for you";
// The underscore is doubled because a menu label takes a single one as the mark of an access key.
// The tooltip has no such rule and shows the name with one underscore, as the test below checks.
const std::string SAVED = "my__report.rtf \u2014 Saved to the server";

TEST(LinuxSystray, TheItemRegistersWithItsIconTooltipAndAMenuOfTheEditedFiles) {
    LogCapture logs;
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeWatcher watcher(bus.address());
    EngineBus engine;
    FileList files(std::vector<TrayFile>{{"plan.txt", "Locked for you"},
                                         {"my_report.rtf", "Saved to the server"}});
    LinuxSystray tray({}, files.function(), tray_options(engine));
    tray.start();

    const std::string item = registered_item(watcher, tray);
    // rfind with position 0 is a test for a prefix. The process id keeps the names of several
    // running programs apart; what follows the last dash is left open.
    EXPECT_EQ(item.rfind("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-", 0), 0u)
        << item;
    TrayReader reader(bus.address(), item);

    const std::vector<std::pair<std::string, std::string>> texts = {
        {"Id", "broval-quillet"}, {"Category", "ApplicationStatus"},
        {"Status", "Active"},     {"Title", "Broval Quillet"},
        {"IconName", ""},         {"Menu", "/MenuBar"},
    };
    for (const auto& [property, value] : texts) {
        SCOPED_TRACE(property);
        EXPECT_EQ(reader.item_text(property), value);
    }
    GVariant* is_menu = reader.item_property("ItemIsMenu");
    ASSERT_NE(is_menu, nullptr);
    EXPECT_TRUE(g_variant_get_boolean(is_menu));
    g_variant_unref(is_menu);

    // The icon's own images travel as pixels: no installed theme is needed.
    const auto icon = program_icon();
    // Pins the number of images in the icon file, so that the loop below cannot pass by comparing
    // two empty lists.
    ASSERT_EQ(icon.size(), 2u);
    GVariant* pixmaps = reader.item_property("IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    ASSERT_EQ(g_variant_n_children(pixmaps), icon.size());
    for (std::size_t i = 0; i < icon.size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        gint32 w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        // Gives a pointer into `bytes` and the length in elements of one byte. The comparison must
        // therefore come before `bytes` is released.
        const auto* data =
            static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
        EXPECT_EQ(w, icon[i].width);
        EXPECT_EQ(h, icon[i].height);
        EXPECT_EQ(std::vector<std::uint8_t>(data, data + n), icon[i].argb);
        g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);

    GVariant* tooltip = reader.item_property("ToolTip");
    ASSERT_NE(tooltip, nullptr);
    const gchar *tip_icon = nullptr, *tip_title = nullptr, *tip_text = nullptr;
    GVariant* tip_pixmaps = nullptr;
    // The title and text point into `tooltip`, which is released only after both have been
    // checked. The images come with a reference of their own.
    g_variant_get(tooltip, "(&s@a(iiay)&s&s)", &tip_icon, &tip_pixmaps, &tip_title, &tip_text);
    EXPECT_EQ(std::string(tip_title), systray_tooltip());
    EXPECT_EQ(std::string(tip_text),
              "plan.txt \u2014 Locked for you\nmy_report.rtf \u2014 Saved to the server");
    g_variant_unref(tip_pixmaps);
    g_variant_unref(tooltip);

    // File entries are numbered from 1 in list order, while the separator and the quit entry have
    // fixed ids, so clicking quit does not depend on how many files are listed.
    auto [revision, entries] = reader.layout();
    EXPECT_EQ(entries, (std::vector<MenuEntry>{{1, "", LOCKED, true},
                                               {2, "", SAVED, true},
                                               {TRAY_SEPARATOR_ID, "separator", "", true},
                                               {CMD_EXIT_ID, "", "Quit", true}}));

    // The list changes: the menu says so, and shows the new list.
    files.set({{"plan.txt", "Saved to the server"}});
    ASSERT_TRUE(eventually([&] { return !reader.layout_revisions().empty(); }, kPatience));
    // The revision has to grow with each change, as a panel uses it to tell whether the layout it
    // holds is out of date. The layout read next must carry the revision that was announced.
    EXPECT_GT(reader.layout_revisions().back(), revision);
    ASSERT_TRUE(eventually([&] { return reader.tooltip_signals() >= 1; }, kPatience));
    auto [revision2, entries2] = reader.layout();
    EXPECT_EQ(revision2, reader.layout_revisions().back());
    EXPECT_EQ(entries2,
              (std::vector<MenuEntry>{{1, "", "plan.txt \u2014 Saved to the server", true},
                                      {TRAY_SEPARATOR_ID, "separator", "", true},
                                      {CMD_EXIT_ID, "", "Quit", true}}));

    // A list that holds still announces nothing more.
    const std::size_t announced = reader.layout_revisions().size();
    files.set({});
    ASSERT_TRUE(
        eventually([&] { return reader.layout_revisions().size() == announced + 1; }, kPatience));
    EXPECT_EQ(reader.layout().second,
              (std::vector<MenuEntry>{{1, "", "No files being edited", false},
                                      {TRAY_SEPARATOR_ID, "separator", "", true},
                                      {CMD_EXIT_ID, "", "Quit", true}}));
    std::this_thread::sleep_for(300ms);  // several refreshes of an unchanged list
    EXPECT_EQ(reader.layout_revisions().size(), announced + 1);

    // Clicking a file or the note does nothing; an unknown item is refused.
    EXPECT_TRUE(reader.click(1));
    std::string error;
    EXPECT_FALSE(reader.click(4242, &error));
    EXPECT_NE(error.find("No menu item 4242"), std::string::npos) << error;
    EXPECT_EQ(logs.count("INFO", CTX_SYSTRAY, "received quit signal from user"), 0);
}

// Waits for the `n`-th Notify of the service and returns it.
Received nth_notify(const FakeNotificationService& service, std::size_t n) {
    // `n` counts from 1. At least n is enough, so the function also works when later calls have
    // come in already. On a timeout it marks the test as failed and returns an empty record.
    if (!eventually([&] { return service.received().size() >= n; }, kPatience)) {
        ADD_FAILURE() << "no Notify number " << n;
        return {};
    }
    return service.received()[n - 1];
}

TEST(LinuxSystray, QuitAsksNamingTheOpenFilesAndOnlyTheQuitActionEndsTheService) {
    LogCapture logs;
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeWatcher watcher(bus.address());
    FakeNotificationService service(bus.address(),
                                    ServiceOptions{true, true, {"actions", "body", "body-markup"}});
    EngineBus engine;
    std::atomic<int> cleanups{0};
    const std::vector<std::string> open_files = {"plan.txt", "R&D <draft>.rtf"};
    // The first callback is the one the tray calls when quit is chosen. It returns the files still
    // open, which the question then names, and `cleanups` shows that it ran once for each click.
    LinuxSystray tray(
        [&] {
            ++cleanups;
            return open_files;
        },
        {}, tray_options(engine));
    tray.start();
    TrayReader reader(bus.address(), registered_item(watcher, tray));

    ASSERT_TRUE(reader.click(CMD_EXIT_ID));
    const Received first = nth_notify(service, 1);
    EXPECT_EQ(cleanups.load(), 1);
    EXPECT_EQ(first.summary, "Broval Quillet Alert");
    // Escaped for a service that reads markup; the names whole, one per line.
    EXPECT_EQ(first.body, escape_notification_markup(quit_alert_text(open_files)));
    EXPECT_NE(first.body.find("plan.txt\nR&amp;D &lt;draft&gt;.rtf"), std::string::npos);
    EXPECT_EQ(first.actions, (std::vector<std::string>{"quit", "Quit", "cancel", "Cancel"}));
    // The highest urgency and an expiry of 0, which means that it does not expire: the question
    // has to stay until the user answers it.
    EXPECT_EQ(first.urgency, 2);
    EXPECT_EQ(first.expire_timeout, 0);
    EXPECT_TRUE(logs.has("INFO", CTX_SYSTRAY, "received quit signal from user"));

    service.emit_action(first.id, "cancel");
    // The count is compared with an exact number, as the same line is written again for the second
    // refusal and `has` could not tell the two apart.
    ASSERT_TRUE(eventually(
        [&] { return logs.count("INFO", CTX_SYSTRAY, "Quit aborted by user") == 1; }, kPatience));
    EXPECT_EQ(engine.state(), EngineBus::State::Stopped);

    // Asked again; the question's pop-up was not closed, so the new one takes its place. Closing
    // it without an answer is no answer.
    ASSERT_TRUE(reader.click(CMD_EXIT_ID));
    const Received second = nth_notify(service, 2);
    EXPECT_EQ(second.replaces_id, first.id);
    EXPECT_EQ(cleanups.load(), 2);
    service.emit_closed(second.id);
    ASSERT_TRUE(eventually(
        [&] { return logs.count("INFO", CTX_SYSTRAY, "Quit aborted by user") == 2; }, kPatience));
    // A late action of the closed question does not count either.
    service.emit_action(second.id, "quit");

    ASSERT_TRUE(reader.click(CMD_EXIT_ID));
    const Received third = nth_notify(service, 3);
    // Closing forgot the old id, so this question is a new pop-up with id 2. The late "quit" above
    // carried id 1 and does not match it.
    EXPECT_EQ(third.replaces_id, 0u);
    EXPECT_EQ(engine.state(), EngineBus::State::Stopped);
    service.emit_action(third.id, "quit");
    EXPECT_TRUE(engine.wait_exited(60));
    EXPECT_TRUE(logs.has("INFO", CTX_SYSTRAY, "Quit confirmed by user"));
    // Confirming must not also be logged as a refusal, so the count stays at the two from before.
    EXPECT_EQ(logs.count("INFO", CTX_SYSTRAY, "Quit aborted by user"), 2);
}

TEST(LinuxSystray, ASecondQuitWhileTheQuestionIsOpenBringsItBackUpToDate) {
    LogCapture logs;
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeWatcher watcher(bus.address());
    FakeNotificationService service(bus.address(), ServiceOptions{true, true, {"actions"}});
    EngineBus engine;
    std::atomic<int> cleanups{0};
    // The first click finds plan.txt open, later ones find nothing. The return type is written out
    // because the braces in the two returns do not give the lambda one to deduce.
    LinuxSystray tray(
        [&]() -> std::vector<std::string> {
            if (++cleanups == 1) return {"plan.txt"};
            return {};
        },
        {}, tray_options(engine));
    tray.start();
    TrayReader reader(bus.address(), registered_item(watcher, tray));
    ASSERT_TRUE(reader.click(CMD_EXIT_ID));
    const Received first = nth_notify(service, 1);
    ASSERT_TRUE(reader.click(CMD_EXIT_ID));
    const Received second = nth_notify(service, 2);
    // The question is still open, so the new text takes its place under the same id. The list of
    // files is asked for again, which is why the body no longer names any.
    EXPECT_EQ(second.replaces_id, first.id);
    EXPECT_EQ(second.body, "Do you really want to Quit?");
    EXPECT_EQ(service.received().size(), 2u);
    service.emit_action(second.id, "quit");
    EXPECT_TRUE(engine.wait_exited(60));
}

// A stand-in for a dialog program: records its arguments (each followed by the byte 0x1e) and
// answers with the exit status in the file "answer".
void write_dialog(const TempDir& bin, const std::string& name, int answer) {
    // printf repeats its format for each argument, so every one ends in the byte 0x1e (octal 036).
    // A line break would not do as the mark, since the alert text contains some. The exit status
    // is written into the script itself.
    const std::string script = "#!/bin/sh\nprintf '%s\\036' \"$@\" > '" + (bin / "args").string() +
                               "'\nexit " + std::to_string(answer) + "\n";
    quillet::testing::write_file(bin / name, script);
    // The file is written as plain data; without the execute permission it could not be started as
    // a program.
    std::filesystem::permissions(bin / name, std::filesystem::perms::owner_all);
}

std::vector<std::string> dialog_args(const TempDir& bin) {
    std::vector<std::string> out;
    const std::string text = quillet::testing::read_file(bin / "args");
    std::size_t at = 0;
    // Takes the text up to each end mark, so "a", mark, "b", mark gives two arguments, and an
    // empty argument is kept as an empty string. A rest without a mark is left out.
    for (std::size_t end; (end = text.find('\x1e', at)) != std::string::npos; at = end + 1)
        out.push_back(text.substr(at, end - at));
    return out;
}

TEST(LinuxSystray, WithoutPopupActionsADialogProgramAsksAndWithoutOneTheServiceKeepsRunning) {
    // The same text that the tray builds for its single open file. It goes into the dialog's
    // arguments whole, line breaks included.
    const std::string alert = quit_alert_text({"plan.txt"});
    struct Case {
        const char* name;
        std::optional<ServiceOptions> service;  // none: no notification service at all
        std::string program;                    // "" : no dialog program
        int answer;
        bool display;
        bool exits;
        std::string log_line;
        std::vector<std::string> args;  // after the program's path
    };
    // "--no-markup" belongs to the expected arguments because file names may contain & and <,
    // which zenity would otherwise read as markup.
    const std::vector<std::string> zenity_yes_no = {
        "--question",      "--no-markup",     "--title=Broval Quillet Alert",
        "--text=" + alert, "--ok-label=Quit", "--cancel-label=Cancel"};
    // Exit status 0 means yes and 1 means no; 255 stands for a dialog that could not ask and must
    // not be taken for either. In each of the cases without an answer the service keeps running.
    const std::vector<Case> cases = {
        {"zenity, answered no", ServiceOptions{true, true, {"body"}}, "zenity", 1, true, false,
         "INFO " + std::string(CTX_SYSTRAY) + " Quit aborted by user", zenity_yes_no},
        {"zenity, answered yes", ServiceOptions{true, true, {"body"}}, "zenity", 0, true, true,
         "INFO " + std::string(CTX_SYSTRAY) + " Quit confirmed by user", zenity_yes_no},
        {"no notification service, kdialog answered yes",
         std::nullopt,
         "kdialog",
         0,
         true,
         true,
         "INFO " + std::string(CTX_SYSTRAY) + " Quit confirmed by user",
         {"--title", "Broval Quillet Alert", "--warningyesno", alert, "--yes-label", "Quit",
          "--no-label", "Cancel"}},
        {"dialog that fails", ServiceOptions{true, true, {}}, "zenity", 255, true, false,
         "WARNING " + std::string(CTX_SYSTRAY) +
             " The quit dialog of zenity gave no answer; Broval Quillet keeps running",
         zenity_yes_no},
        {"no dialog program",
         ServiceOptions{true, false, {}},
         "",
         0,
         true,
         false,
         "WARNING " + std::string(CTX_SYSTRAY) +
             " Cannot ask whether to quit: no notification service that offers actions, and no "
             "dialog program (zenity or kdialog) on a display; Broval Quillet keeps running",
         {}},
        {"no display",
         ServiceOptions{true, true, {}},
         "zenity",
         0,
         false,
         false,
         "WARNING " + std::string(CTX_SYSTRAY) + " Cannot ask whether to quit",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        TempDir bin;
        if (!c.program.empty()) write_dialog(bin, c.program, c.answer);
        // The folder is the whole search path, so a zenity or kdialog installed on the machine
        // cannot be found and open a real window.
        ScopedEnv path("PATH", bin.str());
        // The value only has to be there: the script does not connect to a display.
        // WAYLAND_DISPLAY is removed below so that this variable alone decides whether there is
        // one.
        ScopedEnv display("DISPLAY", c.display ? std::optional<std::string>(":99") : std::nullopt);
        ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
        PrivateBus bus;
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
        FakeWatcher watcher(bus.address());
        std::optional<FakeNotificationService> service;
        // Built in place, since the service can be neither copied nor moved. Without it the bus
        // has no notification service at all.
        if (c.service) service.emplace(bus.address(), *c.service);
        EngineBus engine;
        {
            LinuxSystray tray([] { return std::vector<std::string>{"plan.txt"}; }, {},
                              tray_options(engine));
            tray.start();
            TrayReader reader(bus.address(), registered_item(watcher, tray));
            ASSERT_TRUE(reader.click(CMD_EXIT_ID));
            ASSERT_TRUE(eventually(
                [&] {
                    // log_line is split at its first space: the level has to begin the line, and
                    // the rest may stand anywhere after it. This allows for other text between the
                    // two, and for an expected line that is only the start of the real one.
                    for (const auto& line : logs.lines())
                        if (line.rfind(c.log_line.substr(0, c.log_line.find(' ')) + " ", 0) == 0 &&
                            line.find(c.log_line.substr(c.log_line.find(' ') + 1)) !=
                                std::string::npos)
                            return true;
                    return false;
                },
                kPatience))
                << c.log_line;
            if (c.exits)
                EXPECT_TRUE(engine.wait_exited(60));
            else
                EXPECT_EQ(engine.state(), EngineBus::State::Stopped);
            if (!c.args.empty()) {
                // Read after the log line about the answer has been seen. The dialog has ended by
                // then, so its arguments are completely written.
                auto args = dialog_args(bin);
                ASSERT_FALSE(args.empty());
                EXPECT_EQ(args, c.args);
            }
        }
        // A pop-up service that does offer actions was never asked with a question it cannot show.
        if (service) {
            // The question must not reach such a service as a pop-up with buttons that it would
            // not show.
            for (const auto& r : service->received()) EXPECT_TRUE(r.actions.empty());
        }
    }
}

TEST(LinuxSystray, AQuitDialogStillOpenIsEndedWhenTheTrayGoes) {
    LogCapture logs;
    TempDir bin;
    // exec replaces the shell by sleep, so the process the tray started is the one that sleeps,
    // with no child of its own left over. The path is written in full because PATH holds nothing
    // but this folder.
    quillet::testing::write_file(bin / "zenity", "#!/bin/sh\nexec /bin/sleep 600\n");
    std::filesystem::permissions(bin / "zenity", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", bin.str());
    ScopedEnv display("DISPLAY", ":99");
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeWatcher watcher(bus.address());
    EngineBus engine;
    auto tray = std::make_unique<LinuxSystray>([] { return std::vector<std::string>{}; },
                                               TrayFileList{}, tray_options(engine));
    tray->start();
    TrayReader reader(bus.address(), registered_item(watcher, *tray));
    ASSERT_TRUE(reader.click(CMD_EXIT_ID));
    // Makes sure that the question is under way before the tray goes; otherwise the shut-down
    // could finish without any dialog to end.
    ASSERT_TRUE(eventually(
        [&] { return logs.has("INFO", CTX_SYSTRAY, "Asking whether to quit with zenity"); },
        kPatience));
    auto done = std::async(std::launch::async, [&] { tray.reset(); });
    // The dialog would go on for 600 s, so being done within 30 s means that the tray ended it.
    // Ending it is not an answer: the engine must not be asked to exit.
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(engine.state(), EngineBus::State::Stopped);
}

TEST(LinuxSystray, WithoutAWatcherTheTrayGoesOnAndRegistersWhenOneAppears) {
    LogCapture logs;
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeNotificationService service(bus.address());
    EngineBus engine;
    LinuxSystray tray({}, {}, tray_options(engine));
    tray.start();
    ASSERT_TRUE(
        eventually([&] { return logs.has("INFO", CTX_SYSTRAY, NO_WATCHER_LINE); }, kPatience));
    tray.show_popup("Saved to Broval", "plan.txt has been saved successfully to Broval.");
    ASSERT_TRUE(
        eventually([&] { return tray.notifications().counts().delivered == 1; }, kPatience));
    // The delivered pop-up shows that the tray is at work, so this is a tray without an icon and
    // not one that has yet to start.
    EXPECT_FALSE(tray.icon().registered());

    {
        FakeWatcher watcher(bus.address());
        // The watcher comes after the tray here, the reverse of the other tests, so the tray has
        // to notice the name appearing on the bus.
        const std::string item = registered_item(watcher, tray);
        EXPECT_FALSE(item.empty());
    }
    // The watcher leaves (a panel restarts) and a new one comes: the item registers again.
    ASSERT_TRUE(eventually([&] { return !tray.icon().registered(); }, kPatience));
    FakeWatcher again(bus.address());
    EXPECT_FALSE(registered_item(again, tray).empty());
    // The second absence, between the two watchers, is not announced again. A missing watcher is
    // an ordinary state of a desktop, so nothing in the log may be a warning either.
    EXPECT_EQ(logs.count("INFO", CTX_SYSTRAY, NO_WATCHER_LINE), 1);
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.rfind("WARNING", 0), std::string::npos) << line;
}

TEST(LinuxSystray, WithoutASessionBusStartSaysSoOnceAndNothingFails) {
    LogCapture logs;
    // Empty, and used twice: as the runtime folder it holds no bus socket, and as PATH it holds no
    // dialog program.
    TempDir runtime;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv run("XDG_RUNTIME_DIR", runtime.str());
    // No dialog program either.
    ScopedEnv path("PATH", runtime.str());
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    EngineBus engine;
    {
        LinuxSystray tray({}, {}, tray_options(engine));
        tray.start();
        ASSERT_TRUE(eventually(
            [&] {
                return logs.has(
                    "INFO", CTX_SYSTRAY,
                    "No tray icon: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
            },
            kPatience));
        // Called directly, as without a bus there is no menu to click.
        tray.quit_clicked();  // no way to ask: the service keeps running
        ASSERT_TRUE(eventually(
            [&] {
                return logs.has("WARNING", CTX_SYSTRAY,
                                "Cannot ask whether to quit: no notification service that offers "
                                "actions, and no dialog program (zenity or kdialog) on a display; "
                                "Broval Quillet keeps running");
            },
            kPatience));
    }
    EXPECT_EQ(engine.state(), EngineBus::State::Stopped);
    // Counted after the tray has gone, so that a line repeated by a later attempt or by the
    // shut-down would be found.
    int lines = 0;
    for (const auto& line : logs.lines())
        if (line.find("No tray icon") != std::string::npos) ++lines;
    EXPECT_EQ(lines, 1);
}

TEST(LinuxSystray, ThePlatformTrayIsTheStatusIconWithPopups) {
    LogCapture logs;
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeWatcher watcher(bus.address());
    FakeNotificationService service(bus.address());
    EngineBus engine;
    FileList files(std::vector<TrayFile>{{"plan.txt", "Opening"}});
    Systray tray(
        engine, [] { return std::vector<std::string>{}; }, files.function());
    // Systray picks its backend itself. The cast checks that this is the Linux one and gives
    // access to the icon's state, which registered_item needs.
    auto* backend = dynamic_cast<LinuxSystray*>(&tray.backend());
    ASSERT_NE(backend, nullptr);
    tray.start();
    TrayReader reader(bus.address(), registered_item(watcher, *backend));
    // The file list given to Systray has to reach the backend's menu; the first entry is enough to
    // show it.
    EXPECT_EQ(reader.layout().second.front(), (MenuEntry{1, "", "plan.txt \u2014 Opening", true}));
    tray.show_file_popup(
        {"Saving to Broval", "plan.txt is being saved to Broval.", "plan.txt", ""});
    // Waits on the service and not on the tray's counts, so this checks that the call passed on by
    // Systray really arrived on the bus.
    ASSERT_TRUE(eventually([&] { return service.received().size() == 1; }, kPatience));
    EXPECT_EQ(service.received()[0].summary, "Saving to Broval");
}

}  // namespace
