#include "client/entry_messages.hpp"

#include <curl/curl.h>
#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "const/client_const.hpp"
#include "db/db.hpp"
#include "engine/bus.hpp"
#include "log/log.hpp"
#include "util/paths.hpp"

namespace quillet {

namespace {

namespace fs = std::filesystem;

constexpr const char* PREFIX = "quillet: ";

struct CurlCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The value of the "Server" header among the header lines of an answer.
struct ServerHeader {
    std::string value;
};

size_t collect_server_header(char* data, size_t size, size_t count, void* out) {
    const std::string_view line(data, size * count);
    const std::string_view name = "server:";
    if (line.size() > name.size()) {
        bool match = true;
        for (size_t i = 0; i < name.size() && match; ++i)
            match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == name[i];
        if (match) {
            std::string value(line.substr(name.size()));
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t\r\n") + 1);
            static_cast<ServerHeader*>(out)->value = value;
        }
    }
    return size * count;
}

size_t discard_body(char*, size_t size, size_t count, void*) {
    return size * count;
}

// What GET /quillet/version at a URL gave.
struct VersionProbe {
    std::optional<std::string> server;  // the "Server" header of the answer; none without one
    bool timed_out = false;             // nothing came back in time
};

VersionProbe probe_version(const std::string& url, std::chrono::milliseconds timeout) {
    VersionProbe probe;
    const std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) return probe;
    ServerHeader header;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Only the question is sent, and only the program's name is read from the answer: whoever
    // holds the port need not prove who it is.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_server_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &header);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE, 65536L);
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK)
        probe.server = header.value;
    else
        probe.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    return probe;
}

// "; see <log folder>/error.log" once logging is set up, else nothing.
std::string see_error_log() {
    if (!log::is_initialized()) return "";
    try {
        return "; see " + (fs::path(get_log_folder(false)) / LOG_ERROR_FNAME).string();
    } catch (const std::exception&) {
        return "";
    }
}

std::string config_folder_text() {
    try {
        return get_config_dir(false);
    } catch (const std::exception&) {
        return "the configuration folder";
    }
}

// Why `file` cannot be written (it is kept as it is), or empty when it can or does not exist.
std::string write_problem_of_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return "";
    std::FILE* f = std::fopen(file.string().c_str(), "r+b");
    if (!f) return std::generic_category().message(errno);
    std::fclose(f);
    return "";
}

// Why no new file can be made in `folder` (for the database's journal), or empty when one can.
std::string write_problem_of_folder(const fs::path& folder) {
    const fs::path probe = folder / (".quillet-write-test-" + get_random_string(8));
    std::FILE* f = std::fopen(probe.string().c_str(), "wb");
    if (!f) return std::generic_category().message(errno);
    std::fclose(f);
    std::error_code ec;
    fs::remove(probe, ec);
    return "";
}

std::string folder_line(const fs::filesystem_error& e) {
    const fs::path path = e.path1();
    const std::string reason = e.code().message();
    const std::string what = e.what();
    if (what.find("cannot create directory") != std::string::npos && !path.empty()) {
        return PREFIX + fmt::format(
                            "cannot create the folder {}: {}. Quillet keeps its files there; make "
                            "{} writable for this user, or start Quillet with HOME set to a "
                            "folder that is",
                            path.string(), reason, path.parent_path().string());
    }
    return PREFIX + fmt::format(
                        "cannot use {}: {}. Quillet keeps its files in {}, which must be "
                        "writable for this user",
                        path.empty() ? std::string("its files") : path.string(), reason,
                        config_folder_text());
}

std::string database_line(const db::DatabaseError& e) {
    fs::path file;
    try {
        file = get_db_path();
    } catch (const std::exception&) {
        return PREFIX + fmt::format("cannot use the database: {}{}", e.what(), see_error_log());
    }
    // A database that cannot be written fails further on than where SQLite tells why (creating
    // the tables ignores such errors): the file and its folder are looked at instead.
    if (const std::string why = write_problem_of_file(file); !why.empty())
        return PREFIX + fmt::format(
                            "cannot write the database {}: {}. Make it writable for this "
                            "user; Quillet cannot run without it",
                            file.string(), why);
    if (const std::string why = write_problem_of_folder(file.parent_path()); !why.empty())
        return PREFIX + fmt::format(
                            "cannot write in the folder of the database, {}: {}. Make it "
                            "writable for this user; Quillet cannot run without it",
                            file.parent_path().string(), why);
    switch (e.code() & 0xff) {
        case SQLITE_NOTADB:
        case SQLITE_CORRUPT:
            return PREFIX + fmt::format(
                                "the database {} is damaged or not a database ({}). Move it aside "
                                "and start Quillet again: it makes a new one, and moves the copies "
                                "still being edited to the rescue folder on the Desktop",
                                file.string(), e.what());
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return PREFIX + fmt::format(
                                "the database {} is in use by another program (another "
                                "copy of Quillet?): {}. Stop it and start Quillet again",
                                file.string(), e.what());
        case SQLITE_FULL:
            return PREFIX + fmt::format(
                                "the disk of the database {} is full ({}). Make room and "
                                "start Quillet again",
                                file.string(), e.what());
        default:
            return PREFIX + fmt::format(
                                "cannot use the database {}: {}. Check the file and the "
                                "free space on its disk{}",
                                file.string(), e.what(), see_error_log());
    }
}

std::string tls_line(const std::string& what) {
    const fs::path folder = config_folder_text();
    return PREFIX + fmt::format(
                        "{}. Remove {} and {} so that Quillet writes them again at its "
                        "next start",
                        what, (folder / CERT_FNAME).string(),
                        (folder / PRIVATE_KEY_FNAME).string());
}

// The first failed listener when the bus reports several, else `failure` itself.
std::exception_ptr real_cause(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const ChannelFailures& failures) {
        if (failures.first) return failures.first;
    } catch (...) {
    }
    return failure;
}

bool looks_like_this_program(const std::string& program) {
    // The name a process has may be cut (15 bytes on Linux), or carry the system's suffix.
    return program.rfind("quillet", 0) == 0;
}

}  // namespace

PortOccupant inspect_port(int port, std::chrono::milliseconds timeout) {
    PortOccupant occupant;
    const std::string prefix = std::string(USER_AGENT_NAME) + "/";
    for (const char* scheme : {"https", "http"}) {
        const VersionProbe probe =
            probe_version(fmt::format("{}://{}:{}/quillet/version", scheme, HOST, port), timeout);
        // A holder that says nothing at all would not answer the other way either.
        if (probe.timed_out) break;
        if (!probe.server) continue;
        if (probe.server->rfind(prefix, 0) == 0) {
            occupant.service_version = probe.server->substr(prefix.size());
            occupant.scheme = scheme;
        }
        break;  // it answered: the other way would not tell more
    }
    occupant.listener = find_port_listener(port);
    return occupant;
}

std::string port_taken_line(const std::string& host, int port, const PortOccupant& occupant) {
    const auto& l = occupant.listener;
    const bool known_pid = l && l->pid > 0;
    const bool other_user = l && l->owner == PortListener::Owner::other_user;
    const std::string where = fmt::format("{}:{}", host, port);
    if (occupant.service_version && !other_user) {
        if (known_pid)
            return PREFIX + fmt::format(
                                "Quillet is already running on {} (pid {}); to start it "
                                "again, stop that copy first: {}",
                                where, l->pid, stop_command(l->pid));
        return PREFIX + fmt::format(
                            "Quillet is already running on {}; to start it again, stop "
                            "that copy first: curl {}-X POST {}://{}/quillet/terminate",
                            where, occupant.scheme == "https" ? "-k " : "", occupant.scheme, where);
    }
    if (other_user) {
        const std::string who =
            l->owner_id.empty() ? "another user" : "another user (" + l->owner_id + ")";
        const std::string what = looks_like_this_program(l->program) ? "Quillet"
                                 : l->program.empty()                ? "a program"
                                                                     : l->program;
        return PREFIX + fmt::format(
                            "port {} on {} is taken by {}{} of {}; only one user of this "
                            "machine can run Quillet at a time: they must stop it first",
                            port, host, what, known_pid ? fmt::format(" (pid {})", l->pid) : "",
                            who);
    }
    if (known_pid && looks_like_this_program(l->program))
        return PREFIX + fmt::format(
                            "another copy of Quillet (pid {}) holds {} but does not "
                            "answer; stop it with: {}",
                            l->pid, where, stop_command(l->pid));
    if (known_pid)
        return PREFIX + fmt::format(
                            "port {} on {} is taken by another program, {} (pid {}); "
                            "Quillet needs this port: stop that program and start Quillet "
                            "again",
                            port, host, l->program.empty() ? "unnamed" : l->program, l->pid);
    return PREFIX + fmt::format(
                        "port {} on {} is taken by another program; Quillet needs this "
                        "port: stop that program and start Quillet again",
                        port, host);
}

std::string config_issue_line(const std::string& path, const ConfigIssue& issue) {
    std::string where = path;
    if (issue.line) where += " line " + std::to_string(*issue.line);
    const std::string what = issue.key.empty() ? issue.text : issue.key + ": " + issue.text;
    return PREFIX + fmt::format(
                        "{}: {}; Quillet uses the default settings until this is fixed "
                        "and it is started again",
                        where, what);
}

bool is_port_taken(std::exception_ptr failure) {
    try {
        std::rethrow_exception(real_cause(failure));
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        return what.rfind("Port ", 0) == 0 && what.find(" not free on ") != std::string::npos;
    } catch (...) {
    }
    return false;
}

std::string startup_failure_line(std::exception_ptr failure) {
    const std::exception_ptr cause = real_cause(failure);
    if (is_port_taken(cause)) return port_taken_line(HOST, PORT, inspect_port(PORT));
    try {
        std::rethrow_exception(cause);
    } catch (const fs::filesystem_error& e) {
        return folder_line(e);
    } catch (const db::DatabaseError& e) {
        return database_line(e);
    } catch (const std::exception& e) {
        const std::string what = e.what();
        if (what.rfind("Cannot load the TLS certificate", 0) == 0) return tls_line(what);
        return PREFIX + fmt::format("start-up failed: {}{}", what, see_error_log());
    } catch (...) {
        return PREFIX + std::string("start-up failed") + see_error_log();
    }
}

}  // namespace quillet
