// Local web API figures, in one process with the fake file server on loopback over TLS and the
// API served over TLS with the development certificate:
//   1. "edit" of a 1 MB file (domain check, token check, download, record, README, open with a
//      stand-in opener that returns at once): min/median/max and p99 of sequential requests,
//      trusting the test CA alone and the system's CA bundle (with the test CA added, as an
//      installed CA would be), in alternate rounds with the anchor: libcurl's transfer of the
//      same file on a fresh handle, the floor of an edit;
//   2. "status" with 10 tokens and the Origin of a page whose signed domain record is stored,
//      keep-alive at 4 connections, driven by wrk for 10 s: requests per second and p99;
//   3. "version" with and without that Origin, in alternate runs of wrk: what a granted Origin
//      costs. The server has the service's lanes.
//
//   bench_local_api <build folder> [edits]
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <httplib.h>

#include "api/api.hpp"
#include "bench_support.hpp"
#include "curl_anchor.hpp"
#include "client/api.hpp"
#include "client/entry.hpp"
#include "client/lanes.hpp"
#include "db/db.hpp"
#include "edit/services.hpp"
#include "edit/store.hpp"
#include "engine/bus.hpp"
#include "engine/web_server.hpp"
#include "fake_server.hpp"
#include "keystore/keystore.hpp"
#include "log/log.hpp"
#include "support/memory_credential_store.hpp"
#include "util/config.hpp"
#include "validator/domain_signature.hpp"
#include "validator/signed_subject.hpp"

namespace fs = std::filesystem;
using namespace quillet;

namespace {

void write_text(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Takes the vector by value, so the sort leaves the caller's samples in the order they were
// measured.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    // Adding 0.5 before the cast rounds to the nearest index. For 200 samples and p = 0.99 that is
    // 0.99 * 199 + 0.5 = 197.51, so index 197, and the two slowest samples lie above the reported
    // figure.
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void print_spread(const char* what, const std::vector<double>& ms) {
    std::printf("%s: min %.1f / median %.1f / max %.1f ms, p99 %.1f ms (%zu requests)\n", what,
                *std::min_element(ms.begin(), ms.end()), bench::median(ms),
                *std::max_element(ms.begin(), ms.end()), percentile(ms, 0.99), ms.size());
}


}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <build folder> [edits]\n", argv[0]);
        return 2;
    }
    const fs::path build = argv[1];
    const int edits = argc > 2 ? std::atoi(argv[2]) : 200;
    const std::string pki = (build / "test-pki").string();
    char home[] = "/tmp/bench-local-api-XXXXXX";
    if (!::mkdtemp(home)) return 1;
    ::setenv("HOME", home, 1);
    ::setenv("SSL_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
    // The desktop opener: returns at once.
    const fs::path bin = fs::path(home) / "bin";
    fs::create_directories(bin);
    write_text(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

    log::init(log::WARNING, {.folder = std::nullopt, .capture_stderr = false});
    set_local_config_for_tests(LocalConfig{});
    keystore::set_credential_store_for_tests(
        std::make_shared<quillet::testing::MemoryCredentialStore>());
    db::reset_for_tests((fs::path(home) / "broval_edit.db").string());
    db::create();

    testing::FakeFileServer server(
        {.cert_file = pki + "/server-chain.pem", .key_file = pki + "/server-key.pem"});
    server.add_token("tok-bench", "bench");
    // A file per edit: an edit of a file being edited already downloads nothing.
    const std::string content = bench::megabyte();
    for (int i = 0; i < edits; ++i)
        server.put_file("/bench/doc" + std::to_string(i) + ".txt", content);
    server.start();
    const std::string device = "1b2c3d4e-5f60-4718-9a0b-1c2d3e4f5a6b";
    db::add_cfs_user("bench", server.base_url(), device);
    keystore::set_access_token(device, "tok-bench");

    // Signed records for the page's origin and for the file server, stored as a check of an
    // earlier request would have stored them.
    const auto pair = validator::generate_domain_key_pair();
    const validator::DomainPrivateKey key(pair.private_pem);
    const std::string page_origin = "https://files.example";
    const std::string server_host = server.base_url().substr(std::string("https://").size());
    for (const auto& [origin, host] : {std::pair{page_origin, std::string("files.example")},
                                       std::pair{server.base_url(), server_host}}) {
        validator::OrderedJson subject;
        subject["url"] = host;
        subject["accessUrl"] = "";
        subject["expiration"] = static_cast<std::int64_t>(std::time(nullptr)) + 86400;
        db::add_domain(1, validator::sign_subject(key, subject), subject.dump(), origin);
    }

    EngineBus bus;
    auto signature = std::make_shared<validator::DomainSignature>(
        bus, "127.0.0.1:9", validator::DomainSignatureOptions{.public_key_pem = pair.public_pem,
                                                              .revision = 1,
                                                              .primary_port = std::nullopt});
    validator::set_domain_signature_check(signature);
    ProcessEditServices services;
    QuilletFileStore store(services.get());
    Client client(bus, store);
    WebServer web(bus);
    web.mount(client.make_app());
    web.set_error_page([](int s, const std::string& m) { return get_error_page(s, m); });
    ServerConfig cfg;
    cfg.port = 0;
    cfg.lane = request_lane;
    configure_lanes(cfg.limits);
    cfg.ssl_certificate = (build / "dev-pki/server-chain.pem").string();
    cfg.ssl_private_key = (build / "dev-pki/server-key.pem").string();
    web.configure(cfg);
    web.start();
    const int port = web.bound_port();

    // 1. Sequential edits over one keep-alive connection, in rounds that alternate the trusted
    // bundle, with the anchor's transfer between them.
    const fs::path system_bundle = fs::path(home) / "system-and-test-ca.pem";
    {
        std::ifstream sys("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
        std::ifstream test(pki + "/ca.pem", std::ios::binary);
        std::ofstream out(system_bundle, std::ios::binary);
        out << sys.rdbuf() << test.rdbuf();
    }
    httplib::SSLClient c("127.0.0.1", port);
    c.enable_server_certificate_verification(false);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);  // as browsers do
    const auto edit_body = [&](int i) {
        return R"({"cfs_url": ")" + server.base_url() + R"(", "fs_path": "/bench/doc)" +
               std::to_string(i) + R"(.txt", "user": "bench", "type": "CFS"})";
    };
    int next_file = 0;
    std::vector<double> test_ca_ms, system_ms, anchor_ms;
    std::vector<std::int64_t> tokens;
    constexpr int kRounds = 10;
    const int per_round = std::max(1, edits / kRounds / 2);
    for (int round = 0; round < kRounds; ++round) {
        for (const bool system : {round % 2 == 0, round % 2 != 0}) {
            ::setenv("SSL_CERT_FILE", system ? system_bundle.c_str() : (pki + "/ca.pem").c_str(),
                     1);
            for (int i = 0; i < per_round; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                auto r = c.Post("/quillet/edit", edit_body(next_file++), "application/json");
                (system ? system_ms : test_ca_ms)
                    .push_back(std::chrono::duration<double, std::milli>(
                                   std::chrono::steady_clock::now() - t0)
                                   .count());
                if (!r || r->status != 200 || r->body.find("\"success\"") == std::string::npos) {
                    std::fprintf(stderr, "edit failed: %s\n", r ? r->body.c_str() : "no answer");
                    return 1;
                }
                if (tokens.size() < 10)
                    tokens.push_back(nlohmann::json::parse(r->body)["token"].get<std::int64_t>());
            }
        }
        for (int i = 0; i < per_round; ++i)
            anchor_ms.push_back(1000 * bench::curl_anchor_seconds(
                server.base_url() + "/api/v1/fs-content/bench/doc0.txt", pki + "/ca.pem"));
    }
    ::setenv("SSL_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
    std::printf("requests to the file server per edit: %.2f\n",
                static_cast<double>(server.requests().size() - anchor_ms.size()) /
                    static_cast<double>(test_ca_ms.size() + system_ms.size()));
    print_spread("edit of a 1 MB file, test CA only         ", test_ca_ms);
    print_spread("edit of a 1 MB file, system CA bundle     ", system_ms);
    print_spread("anchor: libcurl's transfer of the file    ", anchor_ms);

    // 2. Status polls with the page's Origin, driven by wrk.
    const fs::path script = fs::path(home) / "status.lua";
    write_text(script, "wrk.method = \"POST\"\nwrk.body = '" +
                           nlohmann::json{{"tokens", tokens}}.dump() +
                           "'\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
                           "wrk.headers[\"Origin\"] = \"" + page_origin + "\"\n");
    auto check = c.Post("/quillet/status", {{"Origin", page_origin}},
                        nlohmann::json{{"tokens", tokens}}.dump(), "application/json");
    if (!check || check->get_header_value("Access-Control-Allow-Origin") != page_origin) {
        std::fprintf(stderr, "the page's origin was not granted\n");
        return 1;
    }
    const std::string out = (fs::path(home) / "wrk.txt").string();
    bench::run({"wrk", "-t2", "-c4", "-d10s", "--latency", "-s", script.string(),
                "https://127.0.0.1:" + std::to_string(port) + "/quillet/status"},
               out);
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.find("Requests/sec") != std::string::npos || line.find("99%") != std::string::npos)
            std::printf("status with 10 tokens and an allowed Origin: %s\n", line.c_str());

    // 3. What an allowed Origin costs /version.
    const fs::path origin_script = fs::path(home) / "origin.lua";
    write_text(origin_script, "wrk.headers[\"Origin\"] = \"" + page_origin + "\"\n");
    const auto requests_per_second = [&](bool with_origin) {
        std::vector<std::string> argv{"wrk", "-t2", "-c4", "-d4s"};
        if (with_origin) argv.insert(argv.end(), {"-s", origin_script.string()});
        argv.push_back("https://127.0.0.1:" + std::to_string(port) + "/quillet/version");
        bench::run(argv, out);
        std::ifstream result(out);
        for (std::string line; std::getline(result, line);)
            if (line.rfind("Requests/sec:", 0) == 0) return std::atof(line.c_str() + 13);
        return 0.0;
    };
    std::vector<double> plain, granted, ratio;
    for (int round = 0; round < 5; ++round) {
        const bool origin_first = round % 2 != 0;
        const double a = requests_per_second(origin_first);
        const double b = requests_per_second(!origin_first);
        plain.push_back(origin_first ? b : a);
        granted.push_back(origin_first ? a : b);
        ratio.push_back(granted.back() / plain.back());
    }
    const auto spread = [](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        std::printf("%s: min %.3g / median %.3g / max %.3g\n", what, v.front(), bench::median(v),
                    v.back());
    };
    spread("version, 4 connections, no Origin (requests/s)     ", plain);
    spread("version, 4 connections, allowed Origin (requests/s)", granted);
    spread("allowed Origin against none, by round              ", ratio);
    std::printf("signature verifications for all of it: %llu\n",
                static_cast<unsigned long long>(signature->verifications()));

    web.stop();
    validator::set_domain_signature_check(nullptr);
    server.stop();
    log::shutdown();
    fs::remove_all(home);
    return 0;
}
