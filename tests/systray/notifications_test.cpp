// Desktop pop-ups on Linux, against a private session bus that the test starts and a notification
// service that the test itself registers on it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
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
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "systray/systray.hpp"
#include "systray/systray_linux.hpp"
#include "support/log_capture.hpp"

using namespace quillet;
using namespace std::chrono_literals;
using quillet::testing::eventually;
using quillet::testing::LogCapture;
using quillet::testing::TempDir;

namespace {

const std::string DROP_WARNING = std::string(CTX_SYSTRAY) + " Desktop notification not shown";

// The longest wait for something that is bound to happen (the test's bus daemon and notification
// service getting ready, the tray handling its pop-ups): longer than any limit given to the tray.
// Each wait ends as soon as it happens; a loaded machine can take seconds.
constexpr auto kPatience = 60s;

// Sets (or with nullopt removes) an environment variable for the life of the object.
class ScopedEnv {
  public:
    // Copies the old value into a string of its own before the variable changes, because the
    // pointer from getenv may stop being valid once setenv or unsetenv runs. An unset variable
    // leaves old_ empty, which the destructor tells apart from one that was set to an empty
    // string.
    ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    // Puts back the value found at construction, or removes the variable if there was none.
    // Objects for the same variable can be nested: they are destroyed in reverse order, so the
    // inner one restores the outer one's value first.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
};

// A bus daemon of the test's own, listening on a socket in a temporary folder.
class PrivateBus {
  public:
    // Returns once the daemon takes clients, or records a test failure after kPatience. The probe
    // makes a full bus connection, with authentication and registration, since a socket file that
    // merely exists would not show that the daemon answers.
    PrivateBus()
        : socket_(dir_ / "bus"),
          daemon_({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                   "--address=unix:path=" + socket_.string()},
                  {}, dir_.str()) {
        const bool up = eventually(
            [&] {
                GError* error = nullptr;
                GDBusConnection* c = g_dbus_connection_new_for_address_sync(
                    address().c_str(),
                    static_cast<GDBusConnectionFlags>(
                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error);
                if (error) g_error_free(error);
                if (!c) return false;
                // Closed explicitly so that the probe's unique name does not linger on the bus,
                // where a test that compares lists of names could take it for another client.
                g_dbus_connection_close_sync(c, nullptr, nullptr);
                g_object_unref(c);
                return true;
            },
            kPatience);
        if (!up) ADD_FAILURE() << "the test's bus daemon did not start: " << daemon_.stderr_text();
    }
    // The same socket path goes into the daemon's command line, so clients and daemon agree on the
    // address without reading it from the daemon's output.
    std::string address() const { return "unix:path=" + socket_.string(); }
    // Ends the daemon with SIGKILL, so it has no chance to say goodbye to its clients: they just
    // see their connections close. The wait lets the caller go on with the daemon gone.
    void kill() {
        daemon_.signal(SIGKILL);
        daemon_.wait(5s);
    }

  private:
    // The order of these members matters: the socket path is built from dir_, and the daemon's
    // arguments are built from socket_.
    TempDir dir_;
    std::filesystem::path socket_;
    quillet::testing::ChildProcess daemon_;
};

// The arguments of one Notify call, copied out of the message. Of the actions and hints only the
// number is kept, which is enough to check that the tray sends none.
struct Received {
    std::string app_name;
    guint32 replaces_id = 0;
    std::string icon;
    std::string summary;
    std::string body;
    std::size_t actions = 0;
    std::size_t hints = 0;
    gint32 expire_timeout = 0;
};

// The bus library checks incoming calls against this description before it hands them on, so
// on_call sees only these methods, with arguments of these types. A change to the signature of
// Notify here needs the same change in the format string in on_call.
const char* const INTROSPECTION_FULL = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

// Without GetCapabilities: the bus library answers that call with UnknownMethod.
const char* const INTROSPECTION_NOTIFY_ONLY = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// The desktop's notification service as the test plays it: owns the well-known name on the given
// bus and records every Notify, from a GMainLoop on a thread of its own.
struct ServiceOptions {
    // With false, GetCapabilities is still answered; only Notify hangs. That lets a test reach the
    // step where the pop-up itself gets no reply.
    bool answer = true;  // false: Notify calls are held and never answered
    bool has_capabilities_method = true;
    std::vector<std::string> capabilities;
};

// The constructor starts a thread that runs run(), which connects, registers the object, asks for
// the name and then serves calls until the destructor quits its loop. Tests read the results from
// their own thread: through the mutex for the recorded calls, through atomics for the state. The
// bus must outlive the service, as the shut-down still talks to it.
class FakeNotificationService {
  public:
    using Options = ServiceOptions;

    // Blocks until the name is owned or the attempt has failed, so a test can show a pop-up right
    // after it. The options type stands outside the class because its default member values could
    // not be used in a default argument while the enclosing class is still incomplete.
    explicit FakeNotificationService(std::string address, Options options = ServiceOptions())
        : address_(std::move(address)), options_(std::move(options)) {
        thread_ = std::thread([this] { run(); });
        if (!eventually([&] { return ready_.load() || failed_.load(); }, kPatience) || failed_)
            ADD_FAILURE() << "the test's notification service did not take its name";
    }
    // Quitting the loop makes run() do its own clean-up on the loop thread, and the join waits for
    // that before the members it uses go away. If the connection failed there is no loop, and the
    // thread ends by itself.
    ~FakeNotificationService() {
        if (GMainLoop* loop = loop_.load()) g_main_loop_quit(loop);
        thread_.join();
    }
    FakeNotificationService(const FakeNotificationService&) = delete;
    FakeNotificationService& operator=(const FakeNotificationService&) = delete;

    // Returns a copy taken under the lock, so the caller can look through it while the loop thread
    // goes on recording.
    std::vector<Received> received() const {
        std::lock_guard lock(mutex_);
        return received_;
    }
    int notify_calls() const { return notify_calls_.load(); }

    // Unique connection names on the bus, the service's own among them.
    std::vector<std::string> unique_names() const {
        std::vector<std::string> names;
        GError* error = nullptr;
        // Asks over the service's own connection, so that the question adds no further name to the
        // list. This may run on the test's thread: connection_ is set before ready_, which the
        // constructor waits for.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "ListNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
            &error);
        if (!reply) {
            ADD_FAILURE() << "ListNames: " << error->message;
            g_error_free(error);
            return names;
        }
        GVariantIter* iter = nullptr;
        g_variant_get(reply, "(as)", &iter);
        const gchar* name = nullptr;
        // The format "&s" lends a pointer into the reply without copying, so each name is copied
        // into the vector before the reply is released. Unique names start with a colon, such as
        // ":1.3"; well-known names do not and are left out.
        while (g_variant_iter_next(iter, "&s", &name))
            if (name[0] == ':') names.emplace_back(name);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return names;
    }

  private:
    // Body of the service's thread. Everything that belongs to the bus object is set up, served
    // and taken down here, so that its callbacks and its clean-up share one thread.
    void run() {
        GMainContext* context = g_main_context_new();
        // GDBus delivers method calls and name callbacks to the context that is the thread's
        // default when the object is registered and the name requested. Without this push they
        // would go to the global context, which nobody runs here, and the constructor would wait
        // in vain.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!connection_) {
            g_error_free(error);
            // Set without ever making a loop: the constructor stops waiting, and the thread goes
            // straight to releasing its context.
            failed_ = true;
        } else {
            // With exit-on-close set, GDBus would end the whole test process when the bus goes
            // away, and one test kills its bus on purpose.
            g_dbus_connection_set_exit_on_close(connection_, FALSE);
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                options_.has_capabilities_method ? INTROSPECTION_FULL : INTROSPECTION_NOTIFY_ONLY,
                nullptr);
            // Static because the library keeps a pointer to the table for as long as the object is
            // registered. The object itself travels as user data and comes back in on_call as
            // self_ptr.
            static const GDBusInterfaceVTable vtable = {
                &FakeNotificationService::on_call, nullptr, nullptr, {}};
            const guint object = g_dbus_connection_register_object(
                connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                nullptr, nullptr);
            // DO_NOT_QUEUE makes a name that is already taken fail at once through the second
            // callback, instead of leaving the service in line for it. Both callbacks run from the
            // loop below, not from within this call.
            const guint owner = g_bus_own_name_on_connection(
                connection_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                +[](GDBusConnection*, const gchar*, gpointer self) {
                    static_cast<FakeNotificationService*>(self)->ready_ = true;
                },
                +[](GDBusConnection*, const gchar*, gpointer self) {
                    auto* s = static_cast<FakeNotificationService*>(self);
                    // The library also reports a lost name when the connection closes later on.
                    // Only a loss before ready_ means that the service never started; later ones
                    // are ignored and the loop keeps running until the destructor stops it.
                    if (!s->ready_) {
                        s->failed_ = true;
                        g_main_loop_quit(s->loop_.load());
                    }
                },
                this, nullptr);
            // Made before the loop first runs, and since ready_ is set from within that loop, a
            // constructor that saw ready_ knows that loop_ is set for the destructor.
            loop_ = g_main_loop_new(context, FALSE);
            g_main_loop_run(loop_.load());
            // Each held call still owns its invocation, and answering it gives that up. This has
            // to come before the connection closes, so that the caller can get its error and
            // nothing is leaked.
            for (GDBusMethodInvocation* held : held_)
                g_dbus_method_invocation_return_dbus_error(held, "org.test.Shutdown", "gone");
            held_.clear();
            g_bus_unown_name(owner);
            g_dbus_connection_unregister_object(connection_, object);
            g_dbus_node_info_unref(node);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            // Runs whatever the steps above left queued in the context, without blocking, before
            // the connection and the context are released.
            while (g_main_context_iteration(context, FALSE)) {
            }
            g_main_loop_unref(loop_.exchange(nullptr));
            g_object_unref(connection_);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Called on the loop thread for both methods of the interface. GetCapabilities is answered
    // from the options; anything else can only be Notify, because the library turns away methods
    // that the introspection data does not name.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
        auto* self = static_cast<FakeNotificationService*>(self_ptr);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            for (const auto& c : self->options_.capabilities)
                g_variant_builder_add(&caps, "s", c.c_str());
            // The new value takes over the contents of the builder, and the reply takes over the
            // value and the invocation, so nothing is left to free here.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
            return;
        }
        ++self->notify_calls_;
        Received r;
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        // The strings marked with an ampersand point into params and are copied into the record
        // below. The two containers come back as newly allocated iterators, which must be freed
        // after their entries are counted.
        g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &r.replaces_id, &icon, &summary, &body,
                      &actions, &hints, &r.expire_timeout);
        r.app_name = app;
        r.icon = icon;
        r.summary = summary;
        r.body = body;
        r.actions = g_variant_iter_n_children(actions);
        r.hints = g_variant_iter_n_children(hints);
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        {
            // Recorded before any answer goes out, so that once the caller has its reply,
            // received() already holds the pop-up. Held calls are recorded too.
            std::lock_guard lock(self->mutex_);
            self->received_.push_back(r);
        }
        if (!self->options_.answer) {
            // Without a reply the caller waits until its own limit. The invocation stays alive in
            // held_ until run() answers it.
            self->held_.push_back(invocation);  // answered with an error at shut-down
            return;
        }
        // Counts up before use, so the first id is 1: the notification protocol reserves 0 to mean
        // that no earlier notification is replaced.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++self->next_id_));
    }

    std::string address_;
    Options options_;
    std::thread thread_;
    // Set on the loop thread once the name is owned and never cleared; together with failed_ it is
    // what the constructor waits for.
    std::atomic<bool> ready_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int> notify_calls_{0};
    // Null until run() has made the loop and again after it has finished, which tells the
    // destructor whether there is a loop to quit.
    std::atomic<GMainLoop*> loop_{nullptr};
    GDBusConnection* connection_ = nullptr;
    std::vector<GDBusMethodInvocation*> held_;  // loop thread only
    guint32 next_id_ = 0;
    // Guards received_, which the loop thread appends to and the test's thread copies. It is
    // mutable so that the const received() can lock it.
    mutable std::mutex mutex_;
    std::vector<Received> received_;
};

// A socket that accepts connections into its backlog and never says a word.
class SilentSocket {
  public:
    // Listening without ever calling accept is enough: the kernel completes a client's connect as
    // long as the backlog has room. The client therefore gets past connecting and hangs while it
    // waits for the first reply of the authentication.
    explicit SilentSocket(const std::filesystem::path& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        // The conditions are tried in order, so a failed socket() is reported here too and bind
        // never sees a negative descriptor.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 16) != 0)
            ADD_FAILURE() << "cannot listen on " << path;
    }
    ~SilentSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;
    std::string address() const { return "unix:path=" + path_.string(); }

  private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// Counts the lines that both have the level WARNING at their very start and hold the common text
// of drop warnings. Other warnings of the tray do not count.
int drop_warnings(const LogCapture& logs) {
    int n = 0;
    for (const auto& line : logs.lines())
        if (line.rfind("WARNING ", 0) == 0 && line.find(DROP_WARNING) != std::string::npos) ++n;
    return n;
}

// The full text of the newest such warning, with the reason that follows the common part, or an
// empty string if there was none. Tests also print it when a delivery fails.
std::string last_drop_warning(const LogCapture& logs) {
    std::string last;
    for (const auto& line : logs.lines())
        if (line.rfind("WARNING ", 0) == 0 && line.find(DROP_WARNING) != std::string::npos)
            last = line;
    return last;
}

// Names in `after` that are not in `before`.
std::vector<std::string> new_names(const std::vector<std::string>& before,
                                   const std::vector<std::string>& after) {
    // A difference in one direction only: names that have gone since `before` are not reported, so
    // a client that leaves does not hide one that came.
    std::vector<std::string> out;
    for (const auto& n : after)
        if (std::find(before.begin(), before.end(), n) == before.end()) out.push_back(n);
    return out;
}

// Short limits for the cases that wait them out.
DesktopNotifications::Options quick() {
    // The 500 ms also appear word for word in the warning expected for the socket that never
    // answers; change both together.
    DesktopNotifications::Options o;
    o.connect_timeout = 500ms;
    o.call_timeout = 1000ms;
    return o;
}

// Long limits for the steps that are meant to succeed, so that a loaded machine, slow to run the
// test's bus daemon and notification service, does not turn them into drops.
DesktopNotifications::Options patient() {
    // Both limits stay below kPatience, so a step that runs into one is counted as a drop, and its
    // reason logged, before the test itself stops waiting.
    DesktopNotifications::Options o;
    o.connect_timeout = 30s;
    o.call_timeout = 30s;
    return o;
}

// Drives the whole Systray rather than the notification class alone, and compares the names on the
// bus before and after to see when the tray connects.
TEST(DesktopNotifications, PlatformTrayConnectsOnlyWhenTheFirstPopupIsShown) {
    LogCapture logs;
    PrivateBus bus;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeNotificationService service(bus.address());
    // Taken when the service already has its connection, so any name that appears later belongs to
    // another client, here the tray.
    const auto before = service.unique_names();

    EngineBus engine;
    Systray tray(engine, [] { return std::vector<std::string>{}; });
    // The counters exist only on the concrete class. The cast also checks that Systray picked this
    // backend.
    auto* backend = dynamic_cast<DesktopNotifications*>(&tray.backend());
    ASSERT_NE(backend, nullptr);
    tray.start();
    EXPECT_TRUE(new_names(before, service.unique_names()).empty())
        << "the tray connected before any pop-up";

    tray.show_popup("Saved to Broval", "a.txt has been saved successfully to Broval.");
    // Delivery happens in the background, so the test waits for the counter before it looks at the
    // bus or at the service's record.
    ASSERT_TRUE(eventually([&] { return backend->counts().delivered == 1; }, kPatience));
    EXPECT_EQ(new_names(before, service.unique_names()).size(), 1u);
    ASSERT_EQ(service.received().size(), 1u);
    const Received r = service.received()[0];
    EXPECT_EQ(r.app_name, "Broval Quillet");
    // In the notification protocol, 0 asks for a new notification instead of replacing one, and
    // the expiry of -1 checked below leaves the display time to the desktop.
    EXPECT_EQ(r.replaces_id, 0u);
    EXPECT_EQ(r.icon, "");
    EXPECT_EQ(r.summary, "Saved to Broval");
    EXPECT_EQ(r.body, "a.txt has been saved successfully to Broval.");
    EXPECT_EQ(r.actions, 0u);
    EXPECT_EQ(r.hints, 0u);
    EXPECT_EQ(r.expire_timeout, -1);
    tray.stop();
    EXPECT_EQ(drop_warnings(logs), 0);
}

// Queues all cases on one tray without waiting in between, then compares by index, so a swapped,
// lost or merged pop-up fails as well as a changed text.
TEST(DesktopNotifications, TitleAndMessageArriveWholeAndInOrder) {
    struct Case {
        std::string title, message, summary, body;
    };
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
    // The service is built with default options and so lists no capabilities, which is why the
    // ampersand and angle brackets in the cases are expected unchanged. Each byte that is not
    // valid UTF-8 is expected as one replacement character: the two bytes ff fe become ef bf bd
    // twice.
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

// Checks that the choice to escape follows the service's answer to GetCapabilities, and that a
// service which rejects that call still gets its pop-up, as plain text.
TEST(DesktopNotifications, BodyIsEscapedOnlyForAServiceThatReadsMarkup) {
    struct Case {
        const char* name;
        FakeNotificationService::Options service;
        std::string body;
    };
    // Holds an ampersand, both angle brackets and double quotes. With body-markup the first three
    // are expected as entities while the quotes stay as they are; in the other two cases the text
    // must arrive unchanged.
    const std::string message = "Tom & Jerry <v2>.txt has been saved \"as is\".";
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
        // Each case has its own bus, service and tray, so what one service can do is not carried
        // into the next case and the counters start at zero.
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
    // What one case puts in place: the bus address to publish, or none, and the objects that must
    // stay alive while the tray uses it. A shared_ptr<void> remembers how to delete its real type,
    // so buses, sockets and services fit in one list.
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
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no session bus",
         [](const TempDir&) {
             // No address makes ScopedEnv remove the variable, so a bus of the user who runs the
             // tests cannot be reached through it.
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
             // Connecting to this socket works, so what runs out is the wait for a reply. The case
             // before it, with no socket at all, fails at once.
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
             // Capabilities are answered but Notify is held, so the failure comes from the call
             // limit of never_answered and not from an earlier step.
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
        // Runs after the runtime folder is redirected and before the address is published; the bus
        // and the service get their address directly and do not depend on the variable.
        Setup setup = c.setup(dir);
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", setup.address);
        {
            // The inner block destroys the tray before the warnings are counted, so anything it
            // logs while shutting down is included, and before the bus and service it talks to are
            // taken away.
            DesktopNotifications tray(c.options);
            for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(tray.show_popup("Title", "text"));
            // All three drops must be counted, yet the log gets a single warning: a run of
            // failures is reported once.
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
    // One tray lives through the whole test, so its counters add up: two drops, one delivery, two
    // more drops, then a second delivery.
    DesktopNotifications tray(patient());

    tray.show_popup("first", "no service yet");
    tray.show_popup("second", "no service yet");
    ASSERT_TRUE(eventually([&] { return tray.counts().dropped == 2; }, kPatience));
    EXPECT_EQ(drop_warnings(logs), 1);

    {
        FakeNotificationService service(bus.address());
        tray.show_popup("third", "service is up");
        ASSERT_TRUE(eventually([&] { return tray.counts().delivered == 1; }, kPatience))
            << last_drop_warning(logs);
        ASSERT_EQ(service.received().size(), 1u);
        EXPECT_EQ(service.received()[0].summary, "third");
    }

    // The service is gone: a pop-up got through since the last warning, so this one warns.
    tray.show_popup("fourth", "service gone");
    // The service's destructor has joined its thread and closed its connection by now, so the name
    // has no owner. This third drop follows a delivery and brings the number of warnings to two.
    ASSERT_TRUE(eventually([&] { return tray.counts().dropped == 3; }, kPatience));
    EXPECT_EQ(drop_warnings(logs), 2);

    // The bus itself goes away: the connection closes under the tray, and the process lives on.
    bus.kill();
    tray.show_popup("fifth", "bus gone");
    ASSERT_TRUE(eventually([&] { return tray.counts().dropped == 4; }, kPatience));
    // Still two: nothing was delivered between the fourth and the fifth pop-up, so this failure
    // belongs to the run already reported, even though its cause is a different one.
    EXPECT_EQ(drop_warnings(logs), 2);

    // A new session bus with a service: the tray connects again.
    PrivateBus bus2;
    // The tray was built while the variable named the first bus, so reaching this one shows that
    // it reads the address again when it reconnects. At the end this object restores the first
    // address and the outer one then restores the original.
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
    DesktopNotifications::Options options;
    // Much longer than the 30 seconds allowed for shut-down at the end, so a tray that simply
    // waited for the limit would fail the test.
    options.connect_timeout = 60s;
    options.max_pending = 4;
    auto tray = std::make_unique<DesktopNotifications>(options);

    // The first pop-up is taken by the delivery thread, which then waits on the silent socket;
    // four more wait behind it, and the ones past that are dropped at once.
    for (int i = 0; i < 8; ++i) tray->show_popup("Title " + std::to_string(i), "text");
    // Eight pop-ups are shown. If the delivery thread took the first in time, one is in work, four
    // wait and three are dropped. If it had not yet run when the loop ended, only the four waiting
    // ones fit and four are dropped. Both outcomes are right, hence a range.
    ASSERT_TRUE(eventually([&] { return tray->counts().dropped >= 3; }, kPatience));
    EXPECT_LE(tray->counts().dropped, 4u);
    EXPECT_EQ(tray->counts().delivered, 0u);
    EXPECT_EQ(drop_warnings(logs), 1);
    EXPECT_NE(last_drop_warning(logs).find("too many pop-ups"), std::string::npos);

    // Shut-down cancels the connection attempt instead of waiting out its minute.
    auto done = std::async(std::launch::async, [&] { tray.reset(); });
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
}

// Tests the address lookup alone, without connecting: the variable comes first, then a socket
// named "bus" in the runtime folder, and otherwise the result is an empty string.
TEST(DesktopNotifications, SessionBusAddressComesFromTheEnvironmentOrTheRuntimeFolder) {
    TempDir with_socket;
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
    // An empty variable counts as unset. The runtime folder's "bus" has to be a socket, since a
    // plain file of that name gives no address. The variable's own value is passed on unchecked:
    // the first case names a path while a usable socket exists in the runtime folder.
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
        // Both variables are set or removed in each case, so the settings of the session that runs
        // the tests cannot leak into the result.
        ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.env);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(session_bus_address(), c.expected);
    }
}

}  // namespace
