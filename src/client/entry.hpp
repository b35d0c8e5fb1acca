// Program entry: command line, start-up in its fixed order, and shut-down.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "edit/services.hpp"
#include "engine/web_server.hpp"

namespace quillet {

struct Args {
    int log_level = 20;
    bool add_quillet_hosts = false;
    bool rm_quillet_hosts = false;
    bool install_done = false;
};

// Parses the command line. On help or a usage error, returns the exit status (0 or 2) after
// writing the help to `out` or the usage message to `err`.
std::optional<int> parse_args(const std::vector<std::string>& argv, Args& args, std::string& out,
                              std::string& err);

// Runs the hosts-file add command when "--add_quillet_hosts" is set, else the remove command;
// returns the exit status.
int execute_commands(const Args& args);

// Prepares the local environment: database schema, versioned values, edited copies left from
// the previous run, certificate files.
void setup_env(EditServices& edit_services);

// Writes the start-up lines of the log and queues the start-up pop-up.
void post_install(bool install_done);

// Settings of the embedded server; TLS only when both paths are given.
ServerConfig get_server_config(
    const std::optional<std::string>& ssl_certificate = std::nullopt,
    const std::optional<std::string>& ssl_private_key = std::nullopt,
    const std::optional<std::string>& ssl_certificate_chain = std::nullopt);

// Response hook: "Server: BrovalQuillet/<display version>" on every response.
void tamper_response(const WebRequest& req, WebResponse& res);

// The JSON failure body of every error answer: the generic error, and "reason" when the request
// was refused for a reason the client may be told (the status and traceback are not shown).
std::string get_error_page(int status = 500, const std::string& reason = "",
                           const std::string& traceback = "");

// Inside a catch block: logs that the embedded web server failed, with the real cause (the first
// failed listener when the bus reports several).
void log_server_failure();

// The five identification lines written at start-up.
std::vector<std::string> startup_lines();

}  // namespace quillet
