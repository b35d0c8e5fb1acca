#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/test_support.hpp"
#include "util/clock.hpp"
#include "util/platform.hpp"
#include "util/platform_open_linux.hpp"

namespace fs = std::filesystem;
using quillet::DesktopOpener;
using quillet::testing::eventually;
using quillet::testing::LogCapture;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::write_file;
using namespace std::chrono_literals;

namespace {

// Takes the session bus away for the life of the object, so that open_file runs the opener
// command and never reaches a desktop portal of whoever runs the tests.
class NoSessionBus {
  public:
    NoSessionBus() {
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
            if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
            ::unsetenv(name);
        }
    }
    ~NoSessionBus() {
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

  private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

bool process_exists(long pid) {
    return fs::exists("/proc/" + std::to_string(pid));
}

// A stand-in opener script in a folder of the test's own. What it writes is written to a
// temporary name and then moved, so that a reader never sees half of it.
class OpenerTest : public ::testing::Test {
  protected:
    std::string install(const std::string& body) {
        const fs::path script = dir / "opener.sh";
        write_file(script, "#!/bin/sh\n" + body);
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    }
    // A shell command that writes `what` (a shell word) into `file` at once.
    std::string record(const std::string& what, const fs::path& file) const {
        return "printf '%s\\n' " + what + " > '" + file.string() + ".tmp' && mv '" + file.string() +
               ".tmp' '" + file.string() + "'\n";
    }
    // A shell loop that waits (two minutes at most) for the file `release` to appear.
    std::string wait_for_release() const {
        return "n=0; until [ -e '" + release.string() +
               "' ] || [ $n -ge 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
    }
    void TearDown() override { quillet::set_open_command(std::nullopt); }

    TempDir dir;
    fs::path args = dir / "args.txt";
    fs::path pid_file = dir / "pid";
    fs::path release = dir / "release";
    NoSessionBus no_bus;
};

// An opener of the test's own, with no session bus and the test's command.
DesktopOpener::Options command_only(const std::string& command) {
    DesktopOpener::Options o;
    o.command = command;
    o.bus_address = [] { return std::string(); };
    return o;
}

}  // namespace

TEST_F(OpenerTest, PassesThePathAsOneArgumentWithoutAShell) {
    quillet::set_open_command(install(record("\"$#\" \"$@\"", args)));
    const std::string paths[] = {
        (dir / "plain.docx").string(),
        (dir / "two  blanks 'single' \"double\".txt").string(),
        (dir / "$(touch pwned); touch pwned2 `touch pwned3` | & > x.txt").string(),
        (dir / "-R leading dash.txt").string(),
    };
    for (const auto& path : paths) {
        fs::remove(args);
        quillet::open_file(path);
        ASSERT_TRUE(eventually([&] { return fs::exists(args); })) << path;
        EXPECT_EQ(read_file(args), "1\n" + path + "\n");
    }
    for (const char* name : {"pwned", "pwned2", "pwned3", "x.txt"})
        EXPECT_FALSE(fs::exists(dir / name)) << name;
}

TEST_F(OpenerTest, TheApplicationStartsWithDefaultSignalsInASessionOfItsOwn) {
    // The service ignores SIGPIPE and SIGXFSZ (writes to closed sockets and past the file-size
    // limit must fail, not end it) and blocks its stop signals in the thread that waits for them;
    // neither may pass on to the application. A Ctrl-C meant for the service must not reach it
    // either: it leads a session of its own.
    auto old_pipe = ::signal(SIGPIPE, SIG_IGN), old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
    sigset_t stop, old_mask;
    sigemptyset(&stop);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&stop, sig);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old_mask), 0);
    // The opener replaces itself with the reading program, which reads its own status: the
    // process looked at is the started application. A shell reading its own status from a child
    // would see the mask it sets around each fork instead.
    const fs::path out = dir / "status";
    quillet::set_open_command(install(
        "exec awk '/^(SigIgn|SigBlk):/ { print } FILENAME == \"/proc/self/stat\" "
        "{ print \"Pid: \" $1; print \"Session: \" $6 }' /proc/self/status /proc/self/stat > '" +
        out.string() + ".tmp'\n"));
    quillet::open_file((dir / "a.txt").string());
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::signal(SIGPIPE, old_pipe);
    ::signal(SIGXFSZ, old_xfsz);
    // awk has ended once its output is complete: the opener's end is what the test waits for.
    ASSERT_TRUE(eventually([&] {
        const std::string t =
            fs::exists(out.string() + ".tmp") ? read_file(out.string() + ".tmp") : "";
        return t.find("Session: ") != std::string::npos && t.ends_with("\n");
    }));
    const std::string text = read_file(out.string() + ".tmp");
    const auto field = [&](const std::string& name) {
        const auto p = text.find(name + ":");
        return p == std::string::npos ? ~0ull
                                      : std::stoull(text.substr(p + name.size() + 1), nullptr,
                                                    name.starts_with("Sig") ? 16 : 10);
    };
    EXPECT_EQ(field("SigIgn") & ((1ull << (SIGPIPE - 1)) | (1ull << (SIGXFSZ - 1))), 0u) << text;
    EXPECT_EQ(field("SigBlk"), 0u) << text;
    EXPECT_EQ(field("Session"), field("Pid")) << text;
}

// An opener that does not end (a desktop that runs the application in its place) does not hold
// the caller up, and is reaped once it ends: no zombie is left.
TEST_F(OpenerTest, ReturnsAtOnceAndReapsTheOpenerWhenItEnds) {
    DesktopOpener opener(command_only(install(record("$$", pid_file) + "exec sleep 100000\n")));
    EXPECT_EQ(opener.open({(dir / "a.txt").string(), std::nullopt, {}}),
              DesktopOpener::Way::command);
    EXPECT_EQ(opener.running(), 1u);
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
    const long pid = std::stol(read_file(pid_file));
    ASSERT_TRUE(process_exists(pid));
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(eventually([&] { return opener.running() == 0 && !process_exists(pid); }))
        << "pid " << pid << " was not reaped";
}

// A quick failure of the opener is a failed opening, told on the opener's thread; the end of an
// application that ran in the opener's place long enough is its own and only logged.
TEST_F(OpenerTest, AnOpenerThatFailsSoonIsToldAndALaterEndIsOnlyLogged) {
    struct Case {
        const char* name;
        std::string end;  // how the script ends once released
        double after;     // seconds of the process clock before it is released
        bool told;
        std::string why;
    };
    const Case cases[] = {
        {"success", "exit 0\n", 0, false, ""},
        {"failure at once", "exit 4\n", 0, true, "exited with status 4"},
        {"failure at the end of the window", "exit 3\n", quillet::OPENER_FAILURE_WINDOW, true,
         "exited with status 3"},
        {"killed soon", "kill -9 $$\n", 1, true, "was ended by signal 9"},
        {"failure after the window", "exit 4\n", quillet::OPENER_FAILURE_WINDOW + 1, false, ""},
    };
    auto clock = std::make_shared<quillet::testing::FakeClock>();
    quillet::set_clock(clock);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        fs::remove(pid_file);
        fs::remove(release);
        const std::string script = install(record("$$", pid_file) + wait_for_release() + c.end);
        DesktopOpener opener(command_only(script));
        std::mutex m;
        std::vector<std::pair<std::string, std::string>> told;
        const std::string path = (dir / "report.odt").string();
        opener.open({path, std::nullopt, [&](const std::string& p, const std::string& why) {
                         std::lock_guard g(m);
                         told.emplace_back(p, why);
                     }});
        ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); }));
        clock->advance(c.after);
        write_file(release, "");
        ASSERT_TRUE(eventually([&] { return opener.running() == 0; }));
        std::lock_guard g(m);
        if (c.told) {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].first, path);
            EXPECT_EQ(told[0].second, script + " " + c.why);
            EXPECT_TRUE(logs.has(
                "ERROR", "UTIL ",
                "Error occurred while opening '" + path + "' file: " + script + " " + c.why));
        } else {
            EXPECT_TRUE(told.empty());
            for (const auto& line : logs.lines()) EXPECT_FALSE(line.starts_with("ERROR")) << line;
        }
    }
    quillet::set_clock(nullptr);
}

TEST_F(OpenerTest, AnOpenerThatCannotStartRaises) {
    write_file(dir / "not-executable", "#!/bin/sh\n");
    fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    const std::string commands[] = {
        (dir / "missing-opener").string(),
        (dir / "not-executable").string(),
        "no-such-opener-on-path-q7",
        // A script whose interpreter is missing fails in the system's start of it.
        [&] {
            write_file(dir / "bad-interpreter", "#!/no/such/shell\n");
            fs::permissions(dir / "bad-interpreter", fs::perms::owner_all);
            return (dir / "bad-interpreter").string();
        }(),
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        quillet::set_open_command(command);
        EXPECT_THROW(quillet::open_file((dir / "a.txt").string()), std::system_error);
        DesktopOpener opener(command_only(command));
        EXPECT_THROW(opener.open({(dir / "a.txt").string(), std::nullopt, {}}), std::system_error);
        EXPECT_EQ(opener.running(), 0u);
    }
}

// ---- the desktop portal ----

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";

struct GVariantUnref {
    void operator()(GVariant* v) const {
        if (v) g_variant_unref(v);
    }
};
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;

// A private session bus (a dbus-daemon of the test's own) and, unless told otherwise, a desktop
// portal on it that answers OpenFile as the test says and records each call.
class TestPortal {
  public:
    enum class Answer { opened, failed_later, refused };
    struct Call {
        std::string path;  // the file the descriptor names
        std::string token;
        bool writable = false;
    };

    explicit TestPortal(bool own_the_name = true) {
        write_file(
            dir_ / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
            "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=" +
                dir_.str() +
                "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                "<allow own=\"*\"/></policy></busconfig>\n");
        daemon_.emplace(std::vector<std::string>{"/usr/bin/dbus-daemon",
                                                 "--config-file=" + (dir_ / "bus.conf").string(),
                                                 "--nofork", "--print-address=1"},
                        std::map<std::string, std::optional<std::string>>{}, out_.str());
        EXPECT_TRUE(eventually([&] {
            const std::string text = daemon_->stdout_text();
            return text.find('\n') != std::string::npos;
        }));
        address_ = daemon_->stdout_text();
        address_.erase(address_.find('\n'));
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([this, own_the_name] { serve(own_the_name); });
        EXPECT_TRUE(eventually([&] { return ready_.load(); }));
    }

    ~TestPortal() {
        g_main_context_invoke(
            context_,
            +[](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    const std::string& address() const { return address_; }
    void answer(Answer a) { answer_ = a; }
    std::vector<Call> calls() const {
        std::lock_guard g(m_);
        return calls_;
    }

  private:
    void serve(bool own_the_name) {
        g_main_context_push_thread_default(context_);
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            ADD_FAILURE() << "cannot connect to the test bus: " << error->message;
            g_error_free(error);
            g_main_context_pop_thread_default(context_);
            ready_ = true;
            return;
        }
        guint object = 0;
        GDBusNodeInfo* node = nullptr;
        if (own_the_name) {
            node = g_dbus_node_info_new_for_xml(
                "<node><interface name='org.freedesktop.portal.OpenURI'>"
                "<method name='OpenFile'><arg type='s' name='parent_window' direction='in'/>"
                "<arg type='h' name='fd' direction='in'/>"
                "<arg type='a{sv}' name='options' direction='in'/>"
                "<arg type='o' name='handle' direction='out'/></method>"
                "</interface></node>",
                nullptr);
            static const GDBusInterfaceVTable vtable = {
                +[](GDBusConnection* c, const gchar* sender, const gchar*, const gchar*,
                    const gchar*, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer self) {
                    static_cast<TestPortal*>(self)->open_file(c, sender, parameters, invocation);
                },
                nullptr,
                nullptr,
                {}};
            object = g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop",
                                                       node->interfaces[0], &vtable, this, nullptr,
                                                       nullptr);
            GVariantPtr owned(g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", kPortalName, 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
            EXPECT_TRUE(owned) << "the test portal could not own its name";
        }
        ready_ = true;
        g_main_loop_run(loop_);
        if (object) g_dbus_connection_unregister_object(bus, object);
        if (node) g_dbus_node_info_unref(node);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    }

    void open_file(GDBusConnection* bus, const gchar* sender, GVariant* parameters,
                   GDBusMethodInvocation* invocation) {
        Call call;
        const gchar* parent = nullptr;
        gint32 index = -1;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&sh@a{sv})", &parent, &index, &options);
        GVariantPtr options_owner(options);
        GUnixFDList* fds =
            g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
        const int fd = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
        if (fd >= 0) {
            std::error_code ec;
            call.path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
            ::close(fd);
        }
        const gchar* token = nullptr;
        if (g_variant_lookup(options, "handle_token", "&s", &token)) call.token = token;
        gboolean writable = FALSE;
        if (g_variant_lookup(options, "writable", "b", &writable)) call.writable = writable;
        {
            std::lock_guard g(m_);
            calls_.push_back(call);
        }
        if (answer_ == Answer::refused) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.portal.Error.NotAllowed", "no application here");
            return;
        }
        std::string name = sender + 1;  // without the leading ":"
        for (char& c : name)
            if (c == '.') c = '_';
        const std::string handle =
            "/org/freedesktop/portal/desktop/request/" + name + "/" + call.token;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        g_dbus_connection_emit_signal(
            bus, sender, handle.c_str(), "org.freedesktop.portal.Request", "Response",
            g_variant_new("(u@a{sv})", answer_ == Answer::opened ? 0u : 2u,
                          g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr);
    }

    TempDir dir_, out_;
    std::optional<quillet::testing::ChildProcess> daemon_;
    std::string address_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    std::atomic<bool> ready_{false};
    std::atomic<Answer> answer_{Answer::opened};
    mutable std::mutex m_;
    std::vector<Call> calls_;
};

}  // namespace

TEST_F(OpenerTest, ThePortalIsAskedWithTheFileWhenItIsOnTheBus) {
    TestPortal portal;
    const fs::path file = dir / "report.odt";
    write_file(file, "report");
    struct Case {
        const char* name;
        TestPortal::Answer answer;
        DesktopOpener::Way way;
        bool told;
    };
    const Case cases[] = {
        {"opened", TestPortal::Answer::opened, DesktopOpener::Way::portal, false},
        {"answered later that it could not", TestPortal::Answer::failed_later,
         DesktopOpener::Way::portal, true},
        {"refused at once: the command is run instead", TestPortal::Answer::refused,
         DesktopOpener::Way::command, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        fs::remove(args);
        portal.answer(c.answer);
        const std::size_t calls_before = portal.calls().size();
        DesktopOpener::Options options;
        options.command = install(record("\"$@\"", args));
        options.bus_address = [&] { return portal.address(); };
        DesktopOpener opener(options);
        std::atomic<int> told{0};
        EXPECT_EQ(opener.open({file.string(), std::nullopt,
                               [&](const std::string& p, const std::string&) {
                                   EXPECT_EQ(p, file.string());
                                   ++told;
                               }}),
                  c.way);
        const auto calls = portal.calls();
        ASSERT_EQ(calls.size(), calls_before + 1);
        EXPECT_EQ(calls.back().path, fs::canonical(file).string());
        EXPECT_FALSE(calls.back().token.empty());
        EXPECT_TRUE(calls.back().writable);
        if (c.way == DesktopOpener::Way::portal) {
            EXPECT_EQ(opener.running(), 0u) << "the opener command was started too";
        } else {
            ASSERT_TRUE(eventually([&] { return fs::exists(args); }));
            EXPECT_EQ(read_file(args), file.string() + "\n");
        }
        if (c.told) {
            EXPECT_TRUE(eventually([&] { return told.load() == 1; }));
            EXPECT_TRUE(eventually([&] {
                return logs.has("ERROR", "UTIL ",
                                "Error occurred while opening '" + file.string() +
                                    "' file: the desktop portal could not open it");
            }));
        } else if (c.way == DesktopOpener::Way::portal) {
            EXPECT_TRUE(eventually([&] {
                return logs.has("DEBUG", "UTIL ",
                                "The desktop portal opened '" + file.string() + "'");
            }));
            EXPECT_EQ(told.load(), 0);
        }
    }
}

// A bus without a portal, one that is not there and one that never answers: the command is run,
// after the bus's time limit at most.
TEST_F(OpenerTest, WithoutAPortalTheCommandIsRun) {
    TestPortal bus_only(false);
    // A socket that takes connections and never says a word.
    const fs::path mute = dir / "mute.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", mute.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const std::string addresses[] = {
        bus_only.address(),
        "unix:path=" + (dir / "no-bus-here").string(),
        "unix:path=" + mute.string(),
    };
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        fs::remove(args);
        DesktopOpener::Options options;
        options.command = install(record("\"$@\"", args));
        options.bus_address = [&] { return address; };
        options.bus_timeout = 300ms;
        DesktopOpener opener(options);
        const std::string path = (dir / "a.txt").string();
        // A bus that never answers holds the call up for its time limit only (without one, the
        // call would not return).
        EXPECT_EQ(opener.open({path, std::nullopt, {}}), DesktopOpener::Way::command);
        ASSERT_TRUE(eventually([&] { return fs::exists(args); }));
        EXPECT_EQ(read_file(args), path + "\n");
    }
    ::close(listener);
}

TEST(ForceUnc, PrefixesWindowsPathsOnceAndLeavesOthersAlone) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Users\\bob\\a.docx", "\\\\?\\C:\\Users\\bob\\a.docx"},
        {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
        {"\\\\server\\share\\x", "\\\\?\\UNC\\server\\share\\x"},
        {"\\\\.\\pipe\\p", "\\\\.\\pipe\\p"},
        // The system takes a prefixed path literally: separators and dots are settled first.
        {"C:/Users/bob/./tmp/../a.docx", "\\\\?\\C:\\Users\\bob\\a.docx"},
        {"c:\\a\\\\b\\", "\\\\?\\c:\\a\\b"},
        {"C:\\..\\x", "\\\\?\\C:\\x"},
        {"C:\\", "\\\\?\\C:\\"},
        {"\\\\server\\share\\..\\..\\x", "\\\\?\\UNC\\server\\share\\x"},
        // Relative paths and incomplete network paths have no long form.
        {"docs\\a.docx", "docs\\a.docx"},
        {"C:a.docx", "C:a.docx"},
        {"\\\\server", "\\\\server"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quillet::force_unc_windows(in), want);
    EXPECT_EQ(quillet::force_unc("/home/bob/a.docx"), "/home/bob/a.docx");
}
