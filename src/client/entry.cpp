#include "client/entry.hpp"

#include <openssl/crypto.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "cert/cert.hpp"
#include "cert/updater.hpp"
#include "client/api.hpp"
#include "client/entry_messages.hpp"
#include "client/entry_platform.hpp"
#include "client/lanes.hpp"
#include "client/main.hpp"
#include "client/peer_guard.hpp"
#include "client/stop_signals.hpp"
#include "const/client_const.hpp"
#include "const/version.hpp"
#include "db/db.hpp"
#include "edit/monitor.hpp"
#include "edit/quillet_file.hpp"
#include "edit/services.hpp"
#include "edit/store.hpp"
#include "engine/bus.hpp"
#include "engine/net.hpp"
#include "error_reporting/sentry_client.hpp"
#include "hosts_file/update_hosts.hpp"
#include "keystore/keystore.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "notify/notify_const.hpp"
#include "server_settings/server_settings.hpp"
#include "supervisor/supervisor.hpp"
#include "systray/systray.hpp"
#include "task/task.hpp"
#include "tracking/tracking.hpp"
#include "util/config.hpp"
#include "util/json_text.hpp"
#include "util/paths.hpp"
#include "validator/domain_signature.hpp"
#include "validator/validators.hpp"

namespace quillet {

namespace {

const char* const kProg = "quillet";
const char* const kUsage =
    "usage: quillet [-h] [--log-level LOG_LEVEL] [--add_quillet_hosts]\n"
    "               [--rm_quillet_hosts] [--install-done]\n";
const char* const kHelp =
    "\n"
    "Start Quillet (default) or run command and exit\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --log-level LOG_LEVEL\n"
    "                        Logging level\n"
    "  --add_quillet_hosts   Add Quillet host name to the system hosts file\n"
    "  --rm_quillet_hosts    Remove Quillet host name from the system hosts file\n"
    "  --install-done        Initial run after install (win only)\n";

struct Option {
    const char* name;
    bool takes_value;
};
const Option kOptions[] = {{"--help", false},
                           {"--log-level", true},
                           {"--add_quillet_hosts", false},
                           {"--rm_quillet_hosts", false},
                           {"--install-done", false}};

int usage_error(std::string& err, const std::string& message) {
    err = std::string(kUsage) + kProg + ": error: " + message + "\n";
    return 2;
}

bool parse_int(const std::string& text, int& value) {
    size_t i = 0;
    std::string s = text;
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    if (s.empty()) return false;
    if (s[0] == '-' || s[0] == '+') i = 1;
    if (i >= s.size() || s.find_first_not_of("0123456789", i) != std::string::npos) return false;
    try {
        value = std::stoi(s);
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

std::optional<int> parse_args(const std::vector<std::string>& argv, Args& args, std::string& out,
                              std::string& err) {
    std::vector<std::string> unknown;
    for (size_t i = 0; i < argv.size(); ++i) {
        std::string word = argv[i];
        if (word == "-h") word = "--help";
        if (word.rfind("--", 0) != 0 || word == "--") {
            unknown.push_back(argv[i]);
            continue;
        }
        std::optional<std::string> inline_value;
        if (auto eq = word.find('='); eq != std::string::npos) {
            inline_value = word.substr(eq + 1);
            word.resize(eq);
        }
        // Exact names win; otherwise a unique prefix of an option name is accepted.
        const Option* match = nullptr;
        std::vector<const Option*> candidates;
        for (const auto& o : kOptions) {
            if (word == o.name) {
                match = &o;
                break;
            }
            if (std::string(o.name).rfind(word, 0) == 0) candidates.push_back(&o);
        }
        if (!match && candidates.size() == 1) match = candidates[0];
        if (!match && candidates.size() > 1) {
            std::string names;
            for (auto* c : candidates) names += (names.empty() ? "" : ", ") + std::string(c->name);
            return usage_error(err, "ambiguous option: " + word + " could match " + names);
        }
        if (!match) {
            unknown.push_back(argv[i]);
            continue;
        }
        const std::string name = match->name;
        if (name == "--help") {
            out = std::string(kUsage) + kHelp;
            return 0;
        }
        if (match->takes_value) {
            std::string value;
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < argv.size() &&
                       (argv[i + 1].rfind("-", 0) != 0 || argv[i + 1].size() == 1 ||
                        std::isdigit(static_cast<unsigned char>(argv[i + 1][1])))) {
                value = argv[++i];
            } else {
                return usage_error(err, "argument " + name + ": expected one argument");
            }
            if (!parse_int(value, args.log_level))
                return usage_error(err,
                                   "argument " + name + ": invalid int value: '" + value + "'");
            continue;
        }
        if (inline_value)
            return usage_error(
                err, "argument " + name + ": ignored explicit argument '" + *inline_value + "'");
        if (name == "--add_quillet_hosts")
            args.add_quillet_hosts = true;
        else if (name == "--rm_quillet_hosts")
            args.rm_quillet_hosts = true;
        else if (name == "--install-done")
            args.install_done = true;
    }
    if (!unknown.empty()) {
        std::string list;
        for (const auto& u : unknown) list += (list.empty() ? "" : " ") + u;
        return usage_error(err, "unrecognized arguments: " + list);
    }
    return std::nullopt;
}

ServerConfig get_server_config(const std::optional<std::string>& ssl_certificate,
                               const std::optional<std::string>& ssl_private_key,
                               const std::optional<std::string>& ssl_certificate_chain) {
    ServerConfig cfg;
    cfg.host = HOST;
    cfg.port = PORT;
    // Only the user running the service is served; quick answers never wait for slow ones.
    cfg.admit = [guard = std::make_shared<PeerGuard>()](net::SocketHandle fd) {
        return guard->admit(fd);
    };
    cfg.lane = request_lane;
    configure_lanes(cfg.limits);
    if (ssl_certificate && ssl_private_key) {
        cfg.ssl_certificate = ssl_certificate;
        cfg.ssl_private_key = ssl_private_key;
        cfg.ssl_certificate_chain = ssl_certificate_chain;
    }
    return cfg;
}

void tamper_response(const WebRequest&, WebResponse& res) {
    res.set_header("Server", std::string(USER_AGENT_NAME) + "/" + get_version_display());
}

std::string get_error_page(int, const std::string& reason, const std::string&) {
    static const std::string generic =
        R"({"status": "failure", "errors": [{"code": "UNKNOWN_ERROR", "msg": "Encountered an unexpected error which prevented fulfilling the request"}]})";
    if (reason.empty()) return generic;
    ojson out = get_failure_response({UNKNOWN_ERROR});
    out["reason"] = reason;
    return json_text(out);
}

std::vector<std::string> startup_lines() {
    const OsIdentity os = os_identity();
    const std::string uname =
        fmt::format("('{}', '{}', '{}', '{}', '{}', '{}')", os.system, os.node, os.release,
                    os.version, os.machine, os.processor);
    return {
        fmt::format("==> Starting Quillet {}", get_version_display()),
        fmt::format("    Server Version: {} ({})", get_version_display(),
                    OpenSSL_version(OPENSSL_VERSION)),
        fmt::format("    DB Version: {}, {}", SQLITE_VERSION, sqlite3_libversion()),
        fmt::format("    Uname: {}", uname),
        fmt::format("    Platform: {}", platform_description()),
    };
}

void post_install(bool install_done) {
    for (const auto& line : startup_lines()) log::info("{}", CTX_CLIENT, line);
    // The marker is consulted (and so removed) only when the option is absent.
    if (install_done || is_done_installation()) {
        const auto& [title, message] = notify::MSG_DICT.at(notify::Popup::app_started);
        notify::put(notify::CMD_APP_STARTED,
                    {{notify::CMD_MESSAGE_TITLE, title}, {notify::CMD_MESSAGE_MSG, message}});
    }
}

int execute_commands(const Args& args) {
    if (args.add_quillet_hosts) return add_ql_hosts_entry();
    if (args.rm_quillet_hosts) return remove_ql_hosts_entry();
    return 0;
}

void log_server_failure() {
    // A failing start listener reaches us as the bus's count of failures: report the first one,
    // the real cause ("Port 9404 not free on 127.0.0.1"), instead.
    std::exception_ptr cause = std::current_exception();
    try {
        std::rethrow_exception(cause);
    } catch (const ChannelFailures& failures) {
        if (failures.first) cause = failures.first;
    } catch (...) {
    }
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        log::exception("Embedded web server failed", CTX_CLIENT);
    }
}

void setup_env(EditServices& edit_services) {
    restrict_private_folders();
    db::create();
    db::alter();
    db::delete_objects();
    keystore::import_access_tokens();
    cleanup(edit_services);                   // edited copies left from the previous run
    remove_unclaimed_folders(edit_services);  // folders of edits killed before they were recorded
    cert::upgrade();
}

namespace {

// A task's thread name: its context tag without the trailing blanks.
std::string thread_name_of(const char* tag) {
    std::string name = tag;
    name.erase(name.find_last_not_of(' ') + 1);
    return name;
}

}  // namespace

namespace {

// The edited files as the tray lists them, by name, each with its state in the user's words.
std::vector<TrayFile> tray_files(QuilletFileStore& store) {
    std::vector<TrayFile> out;
    for (const auto& file : store.current_files()) {
        const std::string& fs_path = file->fs_path();
        out.push_back({fs_path.substr(fs_path.rfind('/') + 1),
                       state_in_words(file->status(), store.problem_of(*file))});
    }
    std::sort(out.begin(), out.end(), [](const TrayFile& a, const TrayFile& b) {
        return a.name != b.name ? a.name < b.name : a.state < b.state;
    });
    return out;
}

int run(const Args& args, Terminal& terminal);

}  // namespace

int main(int argc, char** argv) {
    Args args;
    std::string out, err;
    std::vector<std::string> words(argv + 1, argv + argc);
    if (const auto status = run_as_helper(words)) return *status;
    if (auto status = parse_args(words, args, out, err)) {
        std::cout << out;
        std::cerr << err;
        return *status;
    }
    if (args.add_quillet_hosts != args.rm_quillet_hosts) return execute_commands(args);
    // Taken before the logging routes standard error into system.log.
    Terminal terminal;
    try {
        return run(args, terminal);
    } catch (...) {
        // Start-up could not complete (for example the configuration folder cannot be created):
        // the log has the exception, whoever started the program one line about it.
        const std::string line = startup_failure_line(std::current_exception());
        log::exception("Start-up failed", CTX_CLIENT);
        log::shutdown();
        terminal.print_line(line);
        return 1;
    }
}

namespace {

// How long the end of the program waits for request handlers after the stop: longer than the
// engine's own deadlines (the request and write times of HttpLimits), which handlers that watch
// the stop flag keep to.
constexpr double kHandlerStopSeconds = 15;

// Raises the listening socket's error when the service's port is taken. Tried before the
// environment is prepared, so that a second copy of the service leaves the database and the
// edited copies of the first alone.
void check_port_free() {
    net::init();
    int bound = 0;
    const net::Socket probe = net::listen_tcp(HOST, PORT, 1, bound);
}

int run(const Args& args, Terminal& terminal) {
    prepare_process();
    // Stop requests are taken by one watcher; made before any other thread starts.
    StopSignals stop_signals;

    log::init(args.log_level);
    try {
        check_port_free();
    } catch (...) {
        log_server_failure();
        terminal.print_line(startup_failure_line(std::current_exception()));
        log::shutdown();
        return 1;
    }
    // Error-level records become candidate reports; none leaves the machine until the file
    // servers set a sample rate. A DSN that does not parse ends the start-up here.
    SentryService& reporting = sentry();
    log::add_sink([&reporting](const log::Record& record) { reporting.emit(record); });
    install_last_chance_hook();
    reporting.update_sample_rate(0.0, "init");
    // What the edit path works with; it outlives the bus and every task.
    ProcessEditServices edit_services;
    setup_env(edit_services.get());
    get_local_config();
    for (const ConfigIssue& issue : get_local_config_issues())
        terminal.print_line(config_issue_line(get_config_file_path(), issue));
    const auto [ssl_certificate, ssl_private_key] = cert::get_ssl_cert_and_key();

    // The edited files left in the database; it outlives the bus and every task.
    QuilletFileStore store(edit_services.get());

    auto bus = std::make_unique<EngineBus>();
    // Downloads of edit starts end first, so that the server's stop does not wait for them.
    bus->subscribe(
        "stop", [] { stop_edit_downloads(); }, EngineBus::DEFAULT_PRIORITY - 10);
    // The watcher uses the bus: it is stopped before the bus goes, whatever way run() ends.
    struct Unwatch {
        StopSignals& signals;
        ~Unwatch() { signals.unwatch(); }
    } unwatch{stop_signals};
    auto server = std::make_unique<WebServer>(*bus);

    // Handlers, then the bus members in their order, each subscribed as soon as it exists.
    auto monitor = std::make_shared<Monitor>(*bus, store);
    auto systray = std::make_shared<Systray>(
        *bus, [&edit_services] { return cleanup(edit_services.get()); },
        [&store] { return tray_files(store); });
    auto notifier = std::make_shared<notify::Notify>(*bus, systray);
    auto tracking = std::make_shared<Tracking>(*bus);
    auto server_settings = std::make_shared<ServerSettings>(*bus);
    auto certificate =
        std::make_shared<cert::Certificate>(*bus, ssl_certificate, get_local_config().server);

    auto monitor_task = std::make_shared<BackgroundTask>(
        *bus, monitor, periodic(MONITOR_FREQUENCY, MONITOR_FREQUENCY), Schedule{},
        thread_name_of(CTX_MONITOR));
    bus->set_service("monitor", monitor_task);
    monitor_task->subscribe();

    auto systray_plugin = std::make_shared<SystrayPlugin>(systray, *bus);
    bus->set_service("systray", systray_plugin);
    systray_plugin->subscribe();

    auto notify_task = std::make_shared<BackgroundTask>(
        *bus, notifier, periodic(MONITOR_FREQUENCY, MONITOR_FREQUENCY), Schedule{},
        thread_name_of(CTX_NOTIFY));
    bus->set_service("notify", notify_task);
    notify_task->subscribe();

    auto tracking_task = std::make_shared<BackgroundTask>(
        *bus, tracking, periodic(DEVICE_TRACKING_FREQUENCY, INITIAL_DEVICE_TRACKING_DELAY),
        Schedule{}, thread_name_of(CTX_TRACKING));
    bus->set_service("tracking", tracking_task);
    tracking_task->subscribe();

    auto server_settings_task = std::make_shared<BackgroundTask>(
        *bus, server_settings, periodic(APPLY_SETTINGS_FREQUENCY, APPLY_SETTINGS_INITIAL_DELAY),
        Schedule{}, thread_name_of(CTX_SERVER_SETTINGS));
    bus->set_service("server_settings", server_settings_task);
    server_settings_task->subscribe();

    // The request validators reach the domain check through the process-wide hook; it is taken
    // away again before the plugin goes.
    auto signature = std::make_shared<validator::DomainSignature>(*bus, get_local_config().server);
    bus->set_service("signature", signature);
    signature->subscribe();
    validator::set_domain_signature_check(signature);
    struct CheckRemoval {
        ~CheckRemoval() { validator::set_domain_signature_check(nullptr); }
    } check_removal;

    std::shared_ptr<BackgroundTask> cert_task = cert::make_certificate_task(*bus, certificate);
    bus->set_service("cert", cert_task);
    cert_task->subscribe();

    auto supervisor = std::make_shared<ServerSupervisor>(*bus, *server);
    bus->set_service("supervisor", supervisor);
    supervisor->subscribe();

    auto sentry_task = std::make_shared<BackgroundTask>(
        *bus, std::make_shared<SentryTaskHandler>(*bus, reporting),
        periodic(SENTRY_DELIVERY_FREQUENCY, 0), Schedule{}, thread_name_of(CTX_UTIL));
    bus->set_service("sentry", sentry_task);
    sentry_task->subscribe();

    server->add_response_hook(tamper_response);
    server->set_error_page(
        [](int status, const std::string& message) { return get_error_page(status, message); });
    Client client(*bus, store);
    server->mount(client.make_app());

    post_install(args.install_done);

    int status = 0;
    try {
        server->configure(get_server_config(ssl_certificate, ssl_private_key));
        server->subscribe();
        stop_signals.watch([&bus = *bus](const std::string& what) {
            log::info("{} received, shutting down", CTX_CLIENT, what);
            bus.exit();
        });
        bus->start();
        bus->block();
    } catch (...) {
        log_server_failure();
        terminal.print_line(startup_failure_line(std::current_exception()));
        bus->exit();
        status = 1;
    }
    // A stop asked for by a request leaves the server's threads to end on their own: none of them
    // may still run once the handlers' objects and the libraries they use are torn down. Handlers
    // see the stop flag; one that has not given up after the engine's own deadlines would keep
    // the process forever, so the process then ends without tearing anything down.
    if (!server->join_all(kHandlerStopSeconds)) {
        log::error("A request handler still runs {} s after the stop: exiting at once", CTX_CLIENT,
                   kHandlerStopSeconds);
        stop_signals.unwatch();
        log::shutdown();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    stop_signals.unwatch();
    log::shutdown();
    return status;
}

}  // namespace

}  // namespace quillet
