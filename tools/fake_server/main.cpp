// fake-file-server: the stand-in file server as a program, for end-to-end tests and for trying the
// service by hand. Runs until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_server.hpp"

namespace {

// Turns command-line options into a configured FakeFileServer, runs it until SIGINT or SIGTERM,
// and reports the outcome as an exit code. main parses every argument first, reading certificate
// and signature files as it meets them, so a bad option or unreadable file ends the program before
// a server object exists. Tokens, certificate and signatures are collected in local lists and
// handed to the server between its construction and start(). After that the main thread only
// announces the port and address and waits for a signal. Exit codes are 0 for help or a normal
// stop, 1 for a runtime failure and 2 for wrong usage.
constexpr const char* kUsage =
    "Usage: fake-file-server [options]\n"
    "\n"
    "A stand-in cloud file server on 127.0.0.1 for tests and development.\n"
    "\n"
    "Options:\n"
    "  --port N               port to listen on (default 0: any free port)\n"
    "  --store DIR            folder holding the server's files (default: a temporary\n"
    "                         folder removed at exit)\n"
    "  --cert FILE            PEM certificate chain, leaf first (with --key: HTTPS)\n"
    "  --key FILE             PEM private key of that certificate\n"
    "  --token TOKEN          accept this OAuth token (repeatable)\n"
    "  --user-token USER=TOKEN\n"
    "                         accept TOKEN as the user USER (repeatable)\n"
    "  --sample-rate X        \"sentrySampleRate\" answered by /v5/settings (default 1.0)\n"
    "  --sentry-key KEY       public key that error reports must carry, letters and digits\n"
    "                         (default 0123456789abcdef0123456789abcdef)\n"
    "  --sentry-project ID    project id of the error-report endpoints, digits (default 2)\n"
    "  --certificate FILE     serve FILE (a PEM chain) as the update server's certificate at\n"
    "                         GET /quillet/2.X/cert, with its MD5 as ETag\n"
    "  --certificate-last-modified DATE\n"
    "                         the Last-Modified header of that answer (an HTTP date)\n"
    "  --signature REV=FILE   serve FILE (a signed domain record) at GET\n"
    "                         /rest/public/1.0/workgroup/signature?revision=REV (repeatable)\n"
    "  --fallback-signature NAME=FILE\n"
    "                         serve FILE at GET /quillet/signatures/NAME (repeatable)\n"
    "  --service-url URL      the local service the demo page at / talks to (default\n"
    "                         https://<the build's local host name>:9404)\n"
    "  --demo-user NAME       the user the demo page edits as when its address names none\n"
    "  --port-file FILE       write the port number to FILE once listening\n"
    "  --no-control           do not serve the control API under /__control/\n"
    "  -v, --verbose          print one line per request\n"
    "  -h, --help             show this help and exit\n"
    "\n"
    "Once listening it prints \"listening on <base URL>\" on standard output.\n"
    "\n"
    "Demo page (no token needed):\n"
    "  GET    /[?user=NAME&auto=PATH]         the files with \"Edit\" buttons driving the service\n"
    "  GET    /signin?device_id=&user=&back=  issues a token and sends it to the service\n"
    "  GET    /__demo/probe                   tries to read and stop the service from here\n"
    "  POST   /__demo/report                  what the pages saw (JSON), kept for tests\n"
    "\n"
    "Error reports (checked against the X-Sentry-Auth header, no OAuth token):\n"
    "  POST   /api/<project>/store/           one JSON event\n"
    "  POST   /api/<project>/envelope/        an envelope\n"
    "The DSN to configure a reporting client with is in GET /__control/health.\n"
    "\n"
    "Control API (JSON, 127.0.0.1 only; see README.md):\n"
    "  GET    /__control/health               status, port, store, error-report DSN\n"
    "  POST   /__control/script               script a path; answers {\"id\": n}\n"
    "  DELETE /__control/script[?id=N]        remove one script or all\n"
    "  GET    /__control/requests[?path=P]    the request log\n"
    "  DELETE /__control/requests             clear the request log\n"
    "  POST   /__control/tokens               {\"token\", \"user\"}: accept a token\n"
    "  DELETE /__control/tokens               {\"token\"}: stop accepting it\n"
    "  GET|PUT|DELETE /__control/files?path=P a file's content\n"
    "  GET    /__control/file-state?path=P    version, size and lock of a file\n"
    "  POST   /__control/lock                 {\"path\", \"owner\", \"timeout\"}: lock as someone "
    "else\n"
    "  POST   /__control/unlock               {\"path\"}: remove any lock\n"
    "  GET|DELETE /__control/demo-reports     what the demo pages reported; clear it\n"
    "  GET    /__control/tracking             device-tracking bodies by device id\n"
    "  GET|DELETE /__control/sentry           received error events and envelopes; clear them\n"
    "  POST   /__control/settings             {\"sentrySampleRate\": x}\n"
    "  POST   /__control/advance              {\"seconds\": s}: move the lock clock forward\n";

// Does not exit by itself: it returns 2 so that callers can write "return usage_error(...)" and
// main unwinds normally. Everything goes to standard error, which keeps standard output free for
// the "listening on" line.
int usage_error(const std::string& message) {
    std::cerr << "fake-file-server: " << message << "\n\n" << kUsage;
    return 2;
}

// The whole content of `path`; std::runtime_error when it cannot be read.
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    // An empty file sets the fail bit on `out`, not on `in`, so it yields an empty string instead
    // of an error.
    out << in.rdbuf();
    if (in.bad()) throw std::runtime_error("cannot read " + path);
    return out.str();
}

// Splits "KEY=VALUE" with both parts non-empty.
std::optional<std::pair<std::string, std::string>> split_pair(const std::string& v) {
    // Splits at the first '=', so the value may contain more of them but the key cannot:
    // "3=a=b.json" gives "3" and "a=b.json". "=x", "x=" and "x" all give nullopt.
    const auto eq = v.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) return std::nullopt;
    return std::make_pair(v.substr(0, eq), v.substr(eq + 1));
}

}  // namespace

int main(int argc, char** argv) {
    using quillet::testing::FakeFileServer;
    using quillet::testing::FakeFileServerOptions;

    FakeFileServerOptions options;
    options.control_api = true;
    // Pairs of token and user, in the argument order of add_token; the user is empty for a plain
    // --token.
    std::vector<std::pair<std::string, std::string>> tokens;
    std::string port_file;
    bool verbose = false;
    std::optional<std::string> certificate;
    std::string certificate_last_modified;
    std::vector<std::pair<int, std::string>> signatures;
    std::vector<std::pair<std::string, std::string>> fallback_signatures;

    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the option and moves `i` onto it, so the loop does not read the
        // value as an option of its own. Whatever follows is taken, even if it starts with a dash:
        // "--port -v" uses "-v" as the port and is then rejected. Returns nullptr when the option
        // is the last argument. `a` still refers to the option afterwards, because it is bound to
        // the element and not to the index.
        auto value = [&]() -> const std::string* {
            if (i + 1 >= args.size()) return nullptr;
            return &args[++i];
        };
        // Acts as soon as it is reached: arguments after it are not examined, while an error in
        // one before it has already ended the program.
        if (a == "-h" || a == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (a == "-v" || a == "--verbose") {
            verbose = true;
        } else if (a == "--no-control") {
            // Options that take a value are listed here once and told apart again inside the try
            // block. A new one has to be added in both places: without its own branch below it
            // would end up in the final else and be stored as the port file.
            options.control_api = false;
        } else if (a == "--port" || a == "--store" || a == "--cert" || a == "--key" ||
                   a == "--token" || a == "--user-token" || a == "--sample-rate" ||
                   a == "--sentry-key" || a == "--sentry-project" || a == "--port-file" ||
                   a == "--certificate" || a == "--certificate-last-modified" ||
                   a == "--signature" || a == "--fallback-signature" || a == "--service-url" ||
                   a == "--demo-user") {
            const std::string* v = value();
            if (!v) return usage_error(a + " needs a value");
            try {
                if (a == "--port") {
                    std::size_t used = 0;
                    const int port = std::stoi(*v, &used);
                    // stoi stops at the first character that is not part of a number, so `used` is
                    // compared with the full length: "80x" parses as 80 with used = 2 and is
                    // refused. The exception thrown here is a logic_error and so reaches the
                    // second handler, which reports a bad value.
                    if (used != v->size() || port < 0 || port > 65535) throw std::out_of_range(*v);
                    options.port = port;
                } else if (a == "--sample-rate") {
                    std::size_t used = 0;
                    options.sample_rate = std::stod(*v, &used);
                    if (used != v->size()) throw std::invalid_argument(*v);
                } else if (a == "--service-url") {
                    options.service_url = *v;
                } else if (a == "--demo-user") {
                    options.demo_user = *v;
                } else if (a == "--sentry-key") {
                    options.sentry_key = *v;
                } else if (a == "--sentry-project") {
                    options.sentry_project = *v;
                } else if (a == "--store") {
                    options.store = *v;
                } else if (a == "--cert") {
                    options.cert_file = *v;
                } else if (a == "--key") {
                    options.key_file = *v;
                } else if (a == "--token") {
                    if (v->empty()) return usage_error("--token needs a non-empty token");
                    tokens.emplace_back(*v, "");
                } else if (a == "--user-token") {
                    // The option is written USER=TOKEN but stored as token, then user. The split
                    // is at the first '=', so a token may contain that character: "ann=ab=" gives
                    // the token "ab=" for the user "ann".
                    const auto eq = v->find('=');
                    if (eq == std::string::npos || eq == 0 || eq + 1 == v->size())
                        return usage_error("--user-token needs USER=TOKEN");
                    tokens.emplace_back(v->substr(eq + 1), v->substr(0, eq));
                } else if (a == "--certificate") {
                    certificate = read_whole(*v);
                } else if (a == "--certificate-last-modified") {
                    certificate_last_modified = *v;
                } else if (a == "--signature") {
                    const auto kv = split_pair(*v);
                    if (!kv) return usage_error("--signature needs REV=FILE");
                    std::size_t used = 0;
                    const int revision = std::stoi(kv->first, &used);
                    if (used != kv->first.size()) throw std::invalid_argument(kv->first);
                    // The file is read now, so later changes to it on disk do not affect what is
                    // served.
                    signatures.emplace_back(revision, read_whole(kv->second));
                } else if (a == "--fallback-signature") {
                    const auto kv = split_pair(*v);
                    // The name has to be a single path segment, since it is served directly under
                    // /quillet/signatures/; one with a slash is refused.
                    if (!kv || kv->first.find('/') != std::string::npos)
                        return usage_error("--fallback-signature needs NAME=FILE");
                    fallback_signatures.emplace_back(kv->first, read_whole(kv->second));
                } else {
                    // Only --port-file is left at this point.
                    port_file = *v;
                }
            } catch (const std::runtime_error& e) {
                // Of the exceptions thrown in this block, read_whole's is the runtime_error: an
                // unreadable file is a failure of the environment, so it gives exit code 1 without
                // the usage text. Number parsing throws invalid_argument or out_of_range, which
                // are logic errors and fall through to the next handler with exit code 2.
                std::cerr << "fake-file-server: " << e.what() << "\n";
                return 1;
            } catch (const std::exception&) {
                return usage_error("bad value for " + a + ": " + *v);
            }
        } else {
            return usage_error("unknown option: " + a);
        }
    }
    // True when exactly one of the two is given. With neither, the server speaks plain HTTP.
    if (options.cert_file.empty() != options.key_file.empty())
        return usage_error("--cert and --key go together");

    if (verbose) {
        // Captures nothing, so it stays valid in the copy of the options the server receives.
        // std::endl flushes each line, so a process reading through a pipe sees it at once. The
        // status reads -1 for a dropped connection.
        options.on_request = [](const quillet::testing::RecordedRequest& r) {
            std::cout << r.method << " " << r.target << " -> " << r.status
                      << (r.scripted ? " (scripted)" : "") << " [" << r.body_size << " bytes]"
                      << std::endl;
        };
    }

    // Signals are taken by sigwait below; every thread started later inherits the mask.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Must come before the server starts its threads. Left unblocked, either signal would end the
    // process by its default action, skipping server.stop() and the destructor that removes a
    // temporary store. A signal that arrives before sigwait is reached stays pending and is taken
    // there.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    try {
        FakeFileServer server(options);
        for (const auto& [token, user] : tokens) server.add_token(token, user);
        // A --certificate-last-modified given without --certificate has no effect.
        if (certificate) server.set_certificate(*certificate, certificate_last_modified);
        for (const auto& [revision, document] : signatures)
            server.set_signature(revision, document);
        for (const auto& [name, document] : fallback_signatures)
            server.set_fallback_signature(name, document);
        // Everything above is set before this call, so even the first request finds the tokens,
        // certificate and signatures in place. With port 0 the real port is known only afterwards.
        server.start();
        if (!port_file.empty()) {
            const std::string tmp = port_file + ".tmp";
            // The unnamed stream is destroyed at the end of this statement, which flushes and
            // closes the file before the rename. A script polling for the port file therefore does
            // not find it half written. The temporary name sits in the same folder because a
            // rename cannot cross file systems.
            std::ofstream(tmp) << server.port() << "\n";
            std::rename(tmp.c_str(), port_file.c_str());
        }
        std::cout << "listening on " << server.base_url() << " (store " << server.store().string()
                  << ")" << std::endl;
        int sig = 0;
        // Blocks the main thread while the server's own thread answers requests. Which of the two
        // signals came makes no difference.
        sigwait(&set, &sig);
        server.stop();
    } catch (const std::invalid_argument& e) {
        // This handler has to precede the one for std::exception, which would also match and
        // return 1.
        return usage_error(e.what());  // an option the server refuses (a bad key or project id)
    } catch (const std::exception& e) {
        std::cerr << "fake-file-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
