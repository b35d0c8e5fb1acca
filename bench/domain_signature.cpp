// Checks per second of a valid stored domain record: the first check of an origin (a database
// read and an ECDSA P-384 verification) and a repeated one (the record kept in memory), each
// through validate() (as a request thread calls it, with the hand-over to the single worker) and
// through check_domain() on the calling thread (the check alone).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "engine/bus.hpp"
#include "util/clock.hpp"
#include "util/json_text.hpp"
#include "validator/domain_signature.hpp"
#include "validator/signed_subject.hpp"

using namespace quillet;
using namespace quillet::validator;

namespace {

// Origins with a stored record each, so that every first check meets a record not yet kept.
constexpr int kOrigins = 20000;

std::string origin(int i) {
    return "https://files" + std::to_string(i) + ".example.test";
}

struct Setup {
    std::filesystem::path dir;
    EngineBus bus;
    std::unique_ptr<DomainSignature> service;

    Setup() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "dsbench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        db::reset_for_tests((dir / "broval_edit.db").string());
        db::create();
        const DomainKeyPair pair = generate_domain_key_pair();
        const DomainPrivateKey key(pair.private_pem);
        // One subject lists every host, so one signature serves every origin's record.
        OrderedJson subject = OrderedJson::object();
        subject["url"] = "files0.example.test";
        subject["accessUrl"] = "";
        subject["expiration"] = static_cast<std::int64_t>(get_clock().time()) + 86400;
        const std::string signature = sign_subject(key, subject);
        const std::string text = json_text(subject);
        sqlite3_exec(db::get_conn(), "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < kOrigins; ++i) db::add_domain(1, signature, text, origin(i));
        sqlite3_exec(db::get_conn(), "COMMIT", nullptr, nullptr, nullptr);
        DomainSignatureOptions options;
        options.public_key_pem = pair.public_pem;
        options.revision = 1;
        service = std::make_unique<DomainSignature>(bus, "updates.example.test", options);
    }
    ~Setup() {
        service.reset();
        db::reset_for_tests();
        std::filesystem::remove_all(dir);
    }
    std::int64_t now() const {
        return static_cast<std::int64_t>(std::floor(get_clock().time())) + 10;
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Host "files0.example.test" is listed; every origin's record answers true for it.
const std::string kName = "https://files0.example.test";

void BM_ValidateFirstCheck(benchmark::State& state) {
    auto& s = setup();
    static int next = 1;
    for (auto _ : state) {
        if (next >= kOrigins) {
            state.SkipWithError("out of fresh origins");
            break;
        }
        if (!s.service->validate(origin(next++), kName, std::nullopt, false))
            state.SkipWithError("check failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateFirstCheck)->Iterations(4000)->UseRealTime();

void BM_ValidateRepeatedCheck(benchmark::State& state) {
    auto& s = setup();
    const std::string o = origin(0);
    if (!s.service->validate(o, kName, std::nullopt, false)) state.SkipWithError("check failed");
    for (auto _ : state)
        if (!s.service->validate(o, kName, std::nullopt, false))
            state.SkipWithError("check failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateRepeatedCheck)->UseRealTime();
BENCHMARK(BM_ValidateRepeatedCheck)->Threads(4)->UseRealTime();

void BM_CheckDomainFirstCheck(benchmark::State& state) {
    auto& s = setup();
    static int next = kOrigins / 2;
    const auto now = s.now();
    for (auto _ : state) {
        if (next >= kOrigins) {
            state.SkipWithError("out of fresh origins");
            break;
        }
        if (!s.service->check_domain(origin(next++), kName, std::nullopt, now, false))
            state.SkipWithError("check failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckDomainFirstCheck)->Iterations(4000);

void BM_CheckDomainRepeatedCheck(benchmark::State& state) {
    auto& s = setup();
    const std::string o = origin(0);
    const auto now = s.now();
    for (auto _ : state)
        if (!s.service->check_domain(o, kName, std::nullopt, now, false))
            state.SkipWithError("check failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckDomainRepeatedCheck);

}  // namespace

BENCHMARK_MAIN();
