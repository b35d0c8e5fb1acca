// What the person who starts the program is told on its standard error when it cannot start, or
// when config.txt is wrong: one plain line each, saying what failed, where (the file and line, or
// the port), and what to do about it. The whole story, with the exception, is in error.log.
#pragma once
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "client/entry_platform.hpp"
#include "util/config.hpp"

namespace quillet {

// Who holds the service's port.
struct PortOccupant {
    // Set when it answered /quillet/version with this service's "Server" header: the version it
    // gave ("2.4.9.67").
    std::optional<std::string> service_version;
    std::string scheme;                    // "https" or "http": how it answered
    std::optional<PortListener> listener;  // the listening process, as far as the system tells
};

// Asks whoever listens on 127.0.0.1:`port` for /quillet/version, over HTTPS and then plain HTTP,
// each within `timeout` (its certificate is not checked: nothing but the question is sent), and
// looks the listening process up.
PortOccupant inspect_port(int port, std::chrono::milliseconds timeout = std::chrono::seconds(3));

// The line for `host`:`port` taken by `occupant`: another copy of the service and how to stop it,
// a copy of another user, or another program.
std::string port_taken_line(const std::string& host, int port, const PortOccupant& occupant);

// The line for a mistake of the settings file at `path`.
std::string config_issue_line(const std::string& path, const ConfigIssue& issue);

// True when `failure` is the listening socket's "Port <port> not free on <host>".
bool is_port_taken(std::exception_ptr failure);

// The line for a failure that ended the start-up: a folder that cannot be made, a database that
// cannot be written, the server's port or certificate, or anything else (its message alone,
// never the name of its type). Looks at the port, the database or the folder concerned to tell
// why.
std::string startup_failure_line(std::exception_ptr failure);

}  // namespace quillet
