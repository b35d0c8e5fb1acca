// Cost of reading an access token: once the per-device key and the stored text are cached, a
// read is one XChaCha20-Poly1305 decryption with no credential-store or database access.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "db/db.hpp"
#include "keystore/keystore.hpp"
#include "support/memory_credential_store.hpp"

using namespace quillet;

namespace {


const std::string DEVICE = "2c9d6f4e-8b1a-4e37-a5d2-7f0c3b9e1a64";
// The length of a typical OAuth access token.
const std::string TOKEN = "ya29_a0AfB-" + std::string(160, 'x');

struct Setup {
    std::filesystem::path dir;
    std::shared_ptr<quillet::testing::MemoryCredentialStore> store = std::make_shared<quillet::testing::MemoryCredentialStore>();

    Setup() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "ksbench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        db::reset_for_tests((dir / "broval_edit.db").string());
        db::create();
        db::add_cfs_user("alice", "https://acme.broval.test", DEVICE);
        keystore::set_credential_store_for_tests(store);
        keystore::set_access_token(DEVICE, TOKEN);
    }
    ~Setup() {
        keystore::set_credential_store_for_tests(nullptr);
        db::reset_for_tests();
        std::filesystem::remove_all(dir);
    }
};

void BM_GetAccessTokenCached(benchmark::State& state) {
    Setup setup;
    if (keystore::get_access_token(DEVICE) != TOKEN) state.SkipWithError("wrong token");
    for (auto _ : state) benchmark::DoNotOptimize(keystore::get_access_token(DEVICE));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetAccessTokenCached);
BENCHMARK(BM_GetAccessTokenCached)->Threads(2);

// For comparison: a first read, with empty caches (database query, master key, HKDF).
void BM_GetAccessTokenFirstCall(benchmark::State& state) {
    Setup setup;
    for (auto _ : state) {
        state.PauseTiming();
        keystore::set_credential_store_for_tests(setup.store);
        state.ResumeTiming();
        benchmark::DoNotOptimize(keystore::get_access_token(DEVICE));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetAccessTokenFirstCall);

void BM_SetAccessToken(benchmark::State& state) {
    Setup setup;
    for (auto _ : state) keystore::set_access_token(DEVICE, TOKEN);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetAccessToken);

}  // namespace

BENCHMARK_MAIN();
