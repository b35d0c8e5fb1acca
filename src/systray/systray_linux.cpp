// Pop-ups on Linux desktops: org.freedesktop.Notifications.Notify over the session D-Bus.
//
// show_popup only queues the pop-up; one delivery thread, started by the first pop-up, connects
// to the session bus (its own connection, so that a bus that goes away never ends the process)
// and sends each pop-up with a time limit. A pop-up that cannot be delivered is dropped; the first
// failure is logged as a warning and later ones stay quiet until a pop-up gets through again.
#ifdef __linux__

#include "systray/systray_linux.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "const/client_const.hpp"
#include "log/log.hpp"

namespace quillet {

namespace {

constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
constexpr const char* NOTIFICATIONS_IFACE = "org.freedesktop.Notifications";
// No icon of ours is installed in the desktop's icon theme: the service picks its default.
constexpr const char* NOTIFICATION_ICON = "";
// Let the notification service choose how long the pop-up stays.
constexpr gint32 EXPIRE_DEFAULT = -1;

struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GVariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

struct GMainContextUnref {
    void operator()(GMainContext* c) const {
        if (c) g_main_context_unref(c);
    }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

struct GSourceDestroy {
    void operator()(GSource* s) const {
        if (s) {
            g_source_destroy(s);
            g_source_unref(s);
        }
    }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceDestroy>;

struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
template <class T>
using GFreePtr = std::unique_ptr<T, GFree>;
using GCharPtr = GFreePtr<gchar>;

// An out-parameter for GLib calls that frees what it receives.
class ErrorOut {
  public:
    ErrorOut() = default;
    ~ErrorOut() { clear(); }
    ErrorOut(const ErrorOut&) = delete;
    ErrorOut& operator=(const ErrorOut&) = delete;

    GError** out() {
        clear();
        return &error_;
    }
    const GError* get() const { return error_; }
    std::string message() const { return error_ ? error_->message : "unknown error"; }
    bool matches(GQuark domain, gint code) const { return g_error_matches(error_, domain, code); }

  private:
    void clear() {
        if (error_) g_error_free(error_);
        error_ = nullptr;
    }
    GError* error_ = nullptr;
};

// Makes the calling thread's GLib callbacks run in `context` while the object lives.
class ThreadDefaultContext {
  public:
    explicit ThreadDefaultContext(GMainContext* context) : context_(context) {
        g_main_context_push_thread_default(context_);
    }
    ~ThreadDefaultContext() { g_main_context_pop_thread_default(context_); }
    ThreadDefaultContext(const ThreadDefaultContext&) = delete;
    ThreadDefaultContext& operator=(const ThreadDefaultContext&) = delete;

  private:
    GMainContext* context_;
};

// Text that D-Bus accepts as a string: invalid UTF-8 (a file name in another encoding) becomes
// U+FFFD, and the text ends at an embedded NUL.
std::string valid_utf8(const std::string& text) {
    GCharPtr valid(g_utf8_make_valid(text.c_str(), -1));
    return valid.get();
}

int timeout_ms(std::chrono::milliseconds t) {
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, t.count()));
}

}  // namespace

std::string session_bus_address() {
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string path = std::string(runtime) + "/bus";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            GCharPtr escaped(g_dbus_address_escape_value(path.c_str()));
            return std::string("unix:path=") + escaped.get();
        }
    }
    return "";
}

std::string escape_notification_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

class DesktopNotifications::Impl {
  public:
    explicit Impl(Options options) : options_(options), stopping_cancel_(g_cancellable_new()) {}

    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        g_cancellable_cancel(stopping_cancel_.get());
        if (worker_.joinable()) worker_.join();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void enqueue(const std::string& title, const std::string& message) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (pending_.size() >= options_.max_pending) {
            drop_locked("too many pop-ups are waiting for the notification service");
            return;
        }
        pending_.push_back({title, message});
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        wake_.notify_one();
    }

    Counts counts() const {
        std::lock_guard lock(mutex_);
        return counts_;
    }

  private:
    struct Popup {
        std::string title;
        std::string message;
    };

    // The delivery thread: its own main context, so that no callback of its connection runs in
    // another thread's loop.
    void run() {
        GMainContextPtr context(g_main_context_new());
        {
            ThreadDefaultContext as_default(context.get());
            for (;;) {
                Popup popup;
                {
                    std::unique_lock lock(mutex_);
                    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
                    if (stopping_) break;
                    popup = std::move(pending_.front());
                    pending_.pop_front();
                }
                std::string why;
                const bool shown = deliver(context.get(), popup, why);
                // Runs what the connection left for this thread (its "closed" notice, which
                // holds a reference to it).
                while (g_main_context_iteration(context.get(), FALSE)) {
                }
                std::lock_guard lock(mutex_);
                if (shown) {
                    ++counts_.delivered;
                    warned_ = false;
                } else {
                    drop_locked(why);
                }
            }
            connection_.reset();
            while (g_main_context_iteration(context.get(), FALSE)) {
            }
        }
    }

    // Counts a dropped pop-up; warns for the first one since the last pop-up that got through.
    void drop_locked(const std::string& why) {
        if (!warned_) {
            warned_ = true;
            log::warn(
                "Desktop notification not shown: {0}. Further pop-ups that cannot be shown are "
                "dropped without a warning until one gets through.",
                CTX_SYSTRAY, why);
        }
        ++counts_.dropped;
    }

    bool deliver(GMainContext* context, const Popup& popup, std::string& why) {
        if (connection_ && g_dbus_connection_is_closed(connection_.get())) connection_.reset();
        if (!connection_ && !connect(context, why)) return false;

        if (!body_markup_) {
            auto markup = ask_body_markup(why);
            if (!markup) return false;
            body_markup_ = *markup;
        }

        const std::string title = valid_utf8(popup.title);
        std::string body = valid_utf8(popup.message);
        if (*body_markup_) body = escape_notification_markup(body);

        ErrorOut error;
        GVariantPtr reply(g_dbus_connection_call_sync(
            connection_.get(), NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_IFACE,
            "Notify",
            g_variant_new("(susssasa{sv}i)", APP_NAME, guint32{0}, NOTIFICATION_ICON, title.c_str(),
                          body.c_str(), nullptr, nullptr, EXPIRE_DEFAULT),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms(options_.call_timeout),
            stopping_cancel_.get(), error.out()));
        if (!reply) {
            why = "the notification service did not take it: " + error.message();
            // Another service may answer the next time, with other capabilities.
            body_markup_.reset();
            return false;
        }
        return true;
    }

    // Whether the notification service reads the body as markup; nullopt (with `why`) when it
    // cannot be asked. A service without GetCapabilities is taken to show plain text.
    std::optional<bool> ask_body_markup(std::string& why) {
        ErrorOut error;
        GVariantPtr reply(g_dbus_connection_call_sync(
            connection_.get(), NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_IFACE,
            "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
            timeout_ms(options_.call_timeout), stopping_cancel_.get(), error.out()));
        if (!reply) {
            if (error.matches(G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) return false;
            why = "no notification service on the session bus: " + error.message();
            return std::nullopt;
        }
        GVariantPtr caps(g_variant_get_child_value(reply.get(), 0));
        gsize n = 0;
        // The array is ours; its strings belong to the reply.
        GFreePtr<const gchar*> names(g_variant_get_strv(caps.get(), &n));
        for (gsize i = 0; i < n; ++i)
            if (g_strcmp0(names.get()[i], "body-markup") == 0) return true;
        return false;
    }

    struct ConnectAttempt {
        bool done = false;
        bool timed_out = false;
        GDBusConnection* connection = nullptr;
        ErrorOut error;
        GCancellable* cancel = nullptr;
    };

    // Connects to the session bus with a time limit; the delivery thread waits on its own main
    // context meanwhile, which also lets the object's destruction cancel the wait.
    bool connect(GMainContext* context, std::string& why) {
        const std::string address = session_bus_address();
        if (address.empty()) {
            why = "no session bus (DBUS_SESSION_BUS_ADDRESS is not set)";
            return false;
        }
        GObjectPtr<GCancellable> cancel(g_cancellable_new());
        ConnectAttempt attempt;
        attempt.cancel = cancel.get();

        const gulong on_stop = g_cancellable_connect(
            stopping_cancel_.get(),
            G_CALLBACK(+[](GCancellable*, gpointer c) { g_cancellable_cancel(G_CANCELLABLE(c)); }),
            cancel.get(), nullptr);
        GSourcePtr timer(
            g_timeout_source_new(static_cast<guint>(timeout_ms(options_.connect_timeout))));
        g_source_set_callback(
            timer.get(),
            +[](gpointer a) -> gboolean {
                auto* at = static_cast<ConnectAttempt*>(a);
                at->timed_out = true;
                g_cancellable_cancel(at->cancel);
                return G_SOURCE_REMOVE;
            },
            &attempt, nullptr);
        g_source_attach(timer.get(), context);

        g_dbus_connection_new_for_address(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel.get(),
            +[](GObject*, GAsyncResult* result, gpointer a) {
                auto* at = static_cast<ConnectAttempt*>(a);
                at->connection = g_dbus_connection_new_for_address_finish(result, at->error.out());
                at->done = true;
            },
            &attempt);
        while (!attempt.done) g_main_context_iteration(context, TRUE);
        timer.reset();
        g_cancellable_disconnect(stopping_cancel_.get(), on_stop);

        if (!attempt.connection) {
            why = "cannot connect to the session bus at " + address + ": " +
                  (attempt.timed_out ? "no answer within " +
                                           std::to_string(options_.connect_timeout.count()) + " ms"
                                     : attempt.error.message());
            return false;
        }
        connection_.reset(attempt.connection);
        // A session bus that goes away must not end the service.
        g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
        body_markup_.reset();
        return true;
    }

    const Options options_;
    GObjectPtr<GCancellable> stopping_cancel_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Popup> pending_;
    bool stopping_ = false;
    bool warned_ = false;
    Counts counts_;
    std::thread worker_;

    // Used by the delivery thread alone.
    GObjectPtr<GDBusConnection> connection_;
    std::optional<bool> body_markup_;
};

DesktopNotifications::DesktopNotifications() : DesktopNotifications(Options{}) {}

DesktopNotifications::DesktopNotifications(Options options)
    : impl_(std::make_unique<Impl>(options)) {}

DesktopNotifications::~DesktopNotifications() = default;

void DesktopNotifications::show_popup(const std::string& title, const std::string& message) {
    impl_->enqueue(title, message);
}

DesktopNotifications::Counts DesktopNotifications::counts() const {
    return impl_->counts();
}

std::unique_ptr<SystrayBackend> make_platform_systray(EngineBus&, StaleFileCleanup) {
    return std::make_unique<DesktopNotifications>();
}

}  // namespace quillet

#endif  // __linux__
