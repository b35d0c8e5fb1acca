// Opening files on Linux: the desktop portal's OpenURI.OpenFile over the session bus, else the
// opener command, whose end is waited for on the opener's own thread.
//
// The worker thread owns a GLib main context of its own. It takes the open requests, makes the
// bus connection (its signals are delivered in that context), and watches each opener program
// through a process descriptor that becomes readable when the program ends; the program is then
// reaped with waitpid for its pid alone, so that no other child of the process is touched and no
// SIGCHLD handler is needed.
#include "util/platform_open_linux.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/gio_linux.hpp"
#include "util/platform_native.hpp"
#include "util/platform_posix.hpp"
#include "util/unique_fd.hpp"

namespace quillet {

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* OPEN_URI_IFACE = "org.freedesktop.portal.OpenURI";
constexpr const char* REQUEST_IFACE = "org.freedesktop.portal.Request";
constexpr const char* REQUEST_PATH_PREFIX = "/org/freedesktop/portal/desktop/request/";
// Portal requests whose answer is still awaited, at most; the oldest is forgotten past it.
constexpr std::size_t MAX_PENDING_PORTAL_REQUESTS = 64;
// How often the end of an opener program is checked where the system gives no process
// descriptor for it.
constexpr guint CHILD_POLL_MS = 1000;

int timeout_ms(std::chrono::milliseconds t) {
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, t.count()));
}

// "exited with status 4", "was ended by signal 9".
std::string describe_end(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended (wait status " + std::to_string(status) + ")";
}

// A descriptor that becomes readable when the process `pid` ends; -1 where the kernel has none.
// (The C library's own wrapper is declared without C linkage in some versions.)
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

class DesktopOpener::Impl {
  public:
    explicit Impl(Options options)
        : options_(std::move(options)),
          context_(g_main_context_new()),
          stopping_cancel_(g_cancellable_new()) {}

    ~Impl() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        g_cancellable_cancel(stopping_cancel_.get());
        g_main_context_wakeup(context_.get());
        if (worker_.joinable()) worker_.join();
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Way open(const Request& request) {
        auto job = std::make_shared<Job>();
        job->request = request;
        // The application gets the environment of the moment it is asked for, read here: the
        // worker never reads the process's environment, which another thread may change.
        job->environment = detail::current_environment();
        std::unique_lock lock(mutex_);
        if (stopping_) throw std::runtime_error("the file opener has stopped");
        jobs_.push_back(job);
        if (!worker_.joinable()) {
            try {
                worker_ = std::thread([this] { run(); });
            } catch (...) {
                jobs_.pop_back();
                throw;
            }
        }
        g_main_context_wakeup(context_.get());
        answered_.wait(lock, [&] { return job->done; });
        if (job->way) return *job->way;
        // Raised anew on this thread: an exception object is not handed between threads.
        if (job->failure.code) {
            std::string what = job->failure.what;
            const std::string suffix = ": " + job->failure.code.message();
            if (what.ends_with(suffix)) what.resize(what.size() - suffix.size());
            throw std::system_error(job->failure.code, what);
        }
        throw std::runtime_error(job->failure.what);
    }

    std::size_t running() const { return running_.load(); }

  private:
    // An open request and its answer, under the opener's mutex once queued.
    struct Job {
        Request request;
        std::vector<std::string> environment;
        bool done = false;
        std::optional<Way> way;
        struct {
            std::error_code code;  // set for a system error
            std::string what;
        } failure;
    };

    // An opener program being waited for.
    struct Child {
        Impl* owner = nullptr;
        pid_t pid = 0;
        UniqueFd pidfd;
        gio::SourcePtr source;
        std::string command;
        std::string path;
        double started = 0;  // monotonic seconds of the process clock
        OpenFailureHandler on_late_failure;
    };

    // A portal request whose answer (its Response signal) is awaited.
    struct PendingPortal {
        guint subscription = 0;
        std::string path;
        OpenFailureHandler on_late_failure;
        std::uint64_t order = 0;
    };

    enum class PortalAnswer { asked, absent, refused };

    void run() {
        set_current_thread_name("Opener");
        gio::ThreadDefaultContext as_default(context_.get());
        for (;;) {
            std::deque<std::shared_ptr<Job>> batch;
            bool stop = false;
            {
                std::lock_guard lock(mutex_);
                batch.swap(jobs_);
                stop = stopping_;
            }
            for (const auto& job : batch) {
                std::optional<Way> way;
                std::error_code code;
                std::string what = "the file opener has stopped";
                if (!stop) {
                    try {
                        way = open_now(job->request, job->environment);
                    } catch (const std::system_error& e) {
                        code = e.code();
                        what = e.what();
                    } catch (const std::exception& e) {
                        what = e.what();
                    } catch (...) {
                        what = "unknown failure";
                    }
                }
                {
                    std::lock_guard lock(mutex_);
                    job->way = way;
                    job->failure.code = code;
                    job->failure.what = what;
                    job->done = true;
                }
                answered_.notify_all();
            }
            if (stop) break;
            // Sleeps until a program ends, the bus delivers a signal or a request comes (the
            // wake-up of open() is kept until this wait sees it).
            g_main_context_iteration(context_.get(), TRUE);
        }
        // The programs still running are the user's applications: they go on, unwatched.
        running_ -= children_.size();
        children_.clear();
        drop_connection();
        while (g_main_context_iteration(context_.get(), FALSE)) {
        }
    }

    Way open_now(const Request& request, const std::vector<std::string>& environment) {
        const std::string address =
            options_.bus_address ? options_.bus_address() : session_bus_address();
        if (!address.empty()) {
            std::string why;
            switch (ask_portal(address, request, why)) {
                case PortalAnswer::asked:
                    log::info("Asked the desktop portal to open {!r}", CTX_UTIL, request.path);
                    return Way::portal;
                case PortalAnswer::refused:
                    log::info(
                        "The desktop portal did not take {!r}: {}; running the opener "
                        "command instead",
                        CTX_UTIL, request.path, why);
                    break;
                case PortalAnswer::absent:
                    if (!why.empty() && why != last_bus_problem_)
                        log::info("No desktop portal: {}", CTX_UTIL, why);
                    last_bus_problem_ = why;
                    break;
            }
        }
        start_command(request, environment);
        return Way::command;
    }

    // ---- the portal ----

    PortalAnswer ask_portal(const std::string& address, const Request& request, std::string& why) {
        if (!connect(address, why)) return PortalAnswer::absent;
        GDBusConnection* bus = connection_.get();
        gio::ErrorOut error;
        gio::VariantPtr owned(g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", PORTAL_NAME), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, timeout_ms(options_.bus_timeout), stopping_cancel_.get(),
            error.out()));
        if (!owned) {
            why = "the session bus did not answer: " + error.message();
            drop_connection();
            return PortalAnswer::absent;
        }
        gboolean has_owner = FALSE;
        g_variant_get(owned.get(), "(b)", &has_owner);
        // A portal that is only activatable is not started for this: the opener command works on
        // such desktops as well.
        if (!has_owner) return PortalAnswer::absent;

        // A descriptor that names the file without opening it for reading or writing: the portal
        // learns which file is meant, and the file sees no open or close.
        UniqueFd file(::open(request.path.c_str(), O_PATH | O_CLOEXEC));
        if (!file) {
            why = std::string("cannot refer to the file: ") + std::strerror(errno);
            return PortalAnswer::refused;
        }

        // The request's object path is known in advance from the token, so that its answer is
        // listened for before the call and cannot come first.
        const std::string token = "quillet" + std::to_string(++request_counter_);
        std::string sender = g_dbus_connection_get_unique_name(bus);
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        const std::string expected = REQUEST_PATH_PREFIX + sender + "/" + token;
        listen_for_response(expected, request);

        gio::ObjectPtr<GUnixFDList> fds(g_unix_fd_list_new());
        const gint index = g_unix_fd_list_append(fds.get(), file.get(), error.out());
        if (index < 0) {
            forget(expected);
            why = "cannot pass the file's descriptor: " + error.message();
            return PortalAnswer::refused;
        }
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token",
                              g_variant_new_string(token.c_str()));
        // A sandboxed application may save its changes: that is what the file is opened for.
        g_variant_builder_add(&options, "{sv}", "writable", g_variant_new_boolean(TRUE));
        gio::VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
            bus, PORTAL_NAME, PORTAL_PATH, OPEN_URI_IFACE, "OpenFile",
            g_variant_new("(sha{sv})", "", index, &options), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, timeout_ms(options_.bus_timeout), fds.get(), nullptr,
            stopping_cancel_.get(), error.out()));
        if (!reply) {
            forget(expected);
            why = error.message();
            return PortalAnswer::refused;
        }
        const gchar* handle = nullptr;
        g_variant_get(reply.get(), "(&o)", &handle);
        if (handle && expected != handle) {
            // A portal that does not honour the token: its answer comes on the path it chose.
            forget(expected);
            listen_for_response(handle, request);
        }
        return PortalAnswer::asked;
    }

    void listen_for_response(const std::string& request_path, const Request& request) {
        if (pending_.size() >= MAX_PENDING_PORTAL_REQUESTS) {
            auto oldest = pending_.begin();
            for (auto it = pending_.begin(); it != pending_.end(); ++it)
                if (it->second.order < oldest->second.order) oldest = it;
            const std::string key = oldest->first;
            forget(key);
        }
        PendingPortal pending;
        pending.path = request.path;
        pending.on_late_failure = request.on_late_failure;
        pending.order = ++pending_order_;
        pending.subscription = g_dbus_connection_signal_subscribe(
            connection_.get(), PORTAL_NAME, REQUEST_IFACE, "Response", request_path.c_str(),
            nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar* object_path, const gchar*,
                const gchar*, GVariant* parameters,
                gpointer self) { static_cast<Impl*>(self)->on_response(object_path, parameters); },
            this, nullptr);
        pending_[request_path] = std::move(pending);
    }

    void forget(const std::string& request_path) {
        const auto it = pending_.find(request_path);
        if (it == pending_.end()) return;
        if (connection_)
            g_dbus_connection_signal_unsubscribe(connection_.get(), it->second.subscription);
        pending_.erase(it);
    }

    void on_response(const gchar* object_path, GVariant* parameters) {
        const auto it = pending_.find(object_path ? object_path : "");
        if (it == pending_.end()) return;
        const PendingPortal pending = it->second;
        const std::string key = it->first;
        forget(key);
        guint32 response = 2;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
            g_variant_get(parameters, "(u@a{sv})", &response, nullptr);
        switch (response) {
            case 0:
                log::debug("The desktop portal opened {!r}", CTX_UTIL, pending.path);
                break;
            case 1:
                // The user closed the portal's choice of application: nothing failed.
                log::info("Opening {!r} was cancelled in the desktop portal", CTX_UTIL,
                          pending.path);
                break;
            default:
                tell_failure(pending.path, "the desktop portal could not open it",
                             pending.on_late_failure);
        }
    }

    // Forgets the bus connection with the answers still awaited on it.
    void drop_connection() {
        if (connection_)
            for (auto& [request_path, pending] : pending_)
                g_dbus_connection_signal_unsubscribe(connection_.get(), pending.subscription);
        pending_.clear();
        connection_.reset();
    }

    bool connect(const std::string& address, std::string& why) {
        if (connection_ &&
            (g_dbus_connection_is_closed(connection_.get()) || connection_address_ != address))
            drop_connection();
        if (connection_) return true;

        struct Attempt {
            bool done = false;
            bool timed_out = false;
            GDBusConnection* connection = nullptr;
            gio::ErrorOut error;
            GCancellable* cancel = nullptr;
        };
        gio::ObjectPtr<GCancellable> cancel(g_cancellable_new());
        Attempt attempt;
        attempt.cancel = cancel.get();
        const gulong on_stop = g_cancellable_connect(
            stopping_cancel_.get(),
            G_CALLBACK(+[](GCancellable*, gpointer c) { g_cancellable_cancel(G_CANCELLABLE(c)); }),
            cancel.get(), nullptr);
        gio::SourcePtr timer(
            g_timeout_source_new(static_cast<guint>(timeout_ms(options_.bus_timeout))));
        g_source_set_callback(
            timer.get(),
            +[](gpointer a) -> gboolean {
                auto* at = static_cast<Attempt*>(a);
                at->timed_out = true;
                g_cancellable_cancel(at->cancel);
                return G_SOURCE_REMOVE;
            },
            &attempt, nullptr);
        g_source_attach(timer.get(), context_.get());
        g_dbus_connection_new_for_address(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancel.get(),
            +[](GObject*, GAsyncResult* result, gpointer a) {
                auto* at = static_cast<Attempt*>(a);
                at->connection = g_dbus_connection_new_for_address_finish(result, at->error.out());
                at->done = true;
            },
            &attempt);
        while (!attempt.done) g_main_context_iteration(context_.get(), TRUE);
        timer.reset();
        g_cancellable_disconnect(stopping_cancel_.get(), on_stop);
        if (!attempt.connection) {
            why = "cannot connect to the session bus at " + address + ": " +
                  (attempt.timed_out
                       ? "no answer within " + std::to_string(options_.bus_timeout.count()) + " ms"
                       : attempt.error.message());
            return false;
        }
        connection_.reset(attempt.connection);
        connection_address_ = address;
        // A session bus that goes away must not end the service.
        g_dbus_connection_set_exit_on_close(connection_.get(), FALSE);
        return true;
    }

    // ---- the opener command ----

    void start_command(const Request& request, const std::vector<std::string>& environment) {
        const std::string command = request.command.value_or(options_.command);
        auto child = std::make_unique<Child>();
        child->owner = this;
        child->command = command;
        child->path = request.path;
        child->on_late_failure = request.on_late_failure;
        child->started = get_clock().monotonic();
        child->pid = detail::spawn_process({command, request.path}, environment);
        ++running_;
        log::info("Started {} for {!r} (pid {})", CTX_UTIL, command, request.path,
                  static_cast<long>(child->pid));

        child->pidfd = UniqueFd(open_pidfd(child->pid));
        if (child->pidfd) {
            child->source.reset(g_unix_fd_source_new(child->pidfd.get(), G_IO_IN));
            g_source_set_callback(
                child->source.get(), G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer c) -> gboolean {
                    return static_cast<Child*>(c)->owner->reap(static_cast<Child*>(c)->pid);
                }),
                child.get(), nullptr);
        } else {
            // No process descriptor (an old kernel): its end is looked for now and then.
            child->source.reset(g_timeout_source_new(CHILD_POLL_MS));
            g_source_set_callback(
                child->source.get(),
                +[](gpointer c) -> gboolean {
                    return static_cast<Child*>(c)->owner->reap(static_cast<Child*>(c)->pid);
                },
                child.get(), nullptr);
        }
        g_source_attach(child->source.get(), context_.get());
        const pid_t pid = child->pid;
        children_[pid] = std::move(child);
    }

    gboolean reap(pid_t pid) {
        int status = 0;
        pid_t got;
        do {
            got = ::waitpid(pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        if (got == 0) return G_SOURCE_CONTINUE;
        const auto it = children_.find(pid);
        if (it == children_.end()) return G_SOURCE_REMOVE;
        // The source that called here is destroyed with the record; GLib keeps it alive until
        // this call has returned.
        const std::unique_ptr<Child> child = std::move(it->second);
        children_.erase(it);
        // Counted as running until what its end means has been told.
        struct Ended {
            std::atomic<std::size_t>& running;
            ~Ended() { --running; }
        } ended{running_};
        if (got < 0) return G_SOURCE_REMOVE;  // reaped elsewhere: nothing to tell
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            log::debug("{} for {!r} ended", CTX_UTIL, child->command, child->path);
            return G_SOURCE_REMOVE;
        }
        const double elapsed = get_clock().monotonic() - child->started;
        const std::string how = child->command + " " + describe_end(status);
        if (elapsed <= options_.failure_window) {
            tell_failure(child->path, how, child->on_late_failure);
        } else {
            log::info("The application of {!r} ended: {} after {} s", CTX_UTIL, child->path, how,
                      static_cast<long long>(elapsed));
        }
        return G_SOURCE_REMOVE;
    }

    void tell_failure(const std::string& path, const std::string& why,
                      const OpenFailureHandler& handler) {
        log::error("Error occurred while opening {!r} file: {}", CTX_UTIL, path, why);
        if (!handler) return;
        try {
            handler(path, why);
        } catch (const std::exception& e) {
            log::warn("The failure to open {!r} could not be told: {}", CTX_UTIL, path,
                      std::string(e.what()));
        }
    }

    const Options options_;
    const gio::MainContextPtr context_;
    const gio::ObjectPtr<GCancellable> stopping_cancel_;

    std::mutex mutex_;
    std::condition_variable answered_;  // a job is done
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    std::thread worker_;
    std::atomic<std::size_t> running_{0};

    // Used by the worker alone.
    gio::ObjectPtr<GDBusConnection> connection_;
    std::string connection_address_;
    std::string last_bus_problem_;
    std::map<pid_t, std::unique_ptr<Child>> children_;
    std::map<std::string, PendingPortal> pending_;
    std::uint64_t request_counter_ = 0;
    std::uint64_t pending_order_ = 0;
};

DesktopOpener::DesktopOpener() : DesktopOpener(Options{}) {}

DesktopOpener::DesktopOpener(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DesktopOpener::~DesktopOpener() = default;

DesktopOpener::Way DesktopOpener::open(const Request& request) {
    return impl_->open(request);
}

std::size_t DesktopOpener::running() const {
    return impl_->running();
}

namespace detail {

void native_open_file(const std::string& path, const std::optional<std::string>& command,
                      const OpenFailureHandler& on_late_failure) {
    static DesktopOpener opener;
    opener.open({path, command, on_late_failure});
}

}  // namespace detail

}  // namespace quillet
