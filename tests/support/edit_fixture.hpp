// The edit path of one test, built as the service builds it but over the test's own parts: a
// temporary HOME, a real SQLite database, the keystore over an in-memory credential store, the
// fake clock, and the fake file server over real TLS with a signed-in user. The file-server
// clients are the test's own (not the process cache), made at first use per user key.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/cfs.hpp"
#include "db/db.hpp"
#include "edit/lock_cache.hpp"
#include "edit/quillet_file.hpp"
#include "edit/repository.hpp"
#include "edit/services.hpp"
#include "edit/store.hpp"
#include "fake_server.hpp"
#include "keystore/keystore.hpp"
#include "notify/notify.hpp"
#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/memory_credential_store.hpp"
#include "support/test_support.hpp"
#include "util/config.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

namespace quillet::testing {

// File-server clients made directly, one per user key, for this test only.
class OwnFileServers : public FileServers {
  public:
    std::shared_ptr<api::Broval> client(const std::string& user,
                                        const std::string& cfs_url) override {
        std::lock_guard g(m_);
        auto& slot = clients_[{user, cfs_url}];
        if (!slot) slot = std::make_shared<api::Broval>(user, cfs_url);
        return slot;
    }

  private:
    std::mutex m_;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<api::Broval>> clients_;
};

// Sets the modification time of `p` (a link itself, not what it names) to `sec` seconds and
// `nsec` nanoseconds.
inline void set_mtime(const std::filesystem::path& p, std::int64_t sec, long nsec = 0) {
    const struct timespec times[2] = {{static_cast<time_t>(sec), nsec},
                                      {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class EditFixture : public ::testing::Test {
  protected:
    static constexpr const char* kUser = "alice";
    static constexpr const char* kDevice = "3f2c9a10-6a1e-4c55-9b1d-2e8f0c7a4d11";
    static constexpr const char* kToken = "tok-alice-7c1e";

    void SetUp() override {
        ::setenv("SSL_CERT_FILE", test_pki("ca.pem").c_str(), 1);
        set_local_config_for_tests(LocalConfig{});
        // Modules outside the edit path (the open-file check's cache, the network monitor) read
        // the process clock.
        set_clock(clock);
        keystore::set_credential_store_for_tests(std::make_shared<MemoryCredentialStore>());
        db::reset_for_tests((db_dir.path() / "broval_edit.db").string());
        db::create();
        notify::notify_queue().clear();
        server = std::make_unique<FakeFileServer>(FakeFileServerOptions{
            .cert_file = test_pki("server-chain.pem"), .key_file = test_pki("server-key.pem")});
        server->add_token(kToken, kUser);
        server->start();
        domain = "localhost:" + std::to_string(server->port());
        cfs_url = "https://" + domain;
        uid = *db::add_cfs_user(kUser, cfs_url, kDevice);
        keystore::set_access_token(kDevice, kToken);
        // Saves are written whole by the tests: each counts at once unless a test asks for the
        // settle time of saves it cannot see finish.
        services.save_settle_time = 0;
    }
    void TearDown() override {
        store.reset();
        if (server) server->stop();
        keystore::set_credential_store_for_tests(nullptr);
        db::reset_for_tests();
        notify::notify_queue().clear();
        set_clock(nullptr);
        set_local_config_for_tests(std::nullopt);
    }

    // The store over the records as they stand (made again when called again).
    QuilletFileStore& make_store() {
        store.reset();
        store = std::make_unique<QuilletFileStore>(services);
        return *store;
    }

    // The record of a copy as it was just downloaded: its time and content as they are now.
    static EditRecord downloaded(const std::filesystem::path& local, const std::string& fs_path,
                                 std::int64_t local_user_id,
                                 FileStatus status = FileStatus::downloaded) {
        EditRecord r;
        r.local_path = local.string();
        r.fs_path = fs_path;
        r.mtime = get_lastmtime(local.string());
        r.checksum = get_checksum(local.string());
        r.status = status;
        r.local_user_id = local_user_id;
        return r;
    }

    // The monitored file of a local copy, after merging the store's queues; null when none.
    std::shared_ptr<QuilletFile> file_of(const std::filesystem::path& local) {
        for (const auto& f : store->get_quillet_files())
            if (f->local_path() == local.string()) return f;
        return nullptr;
    }

    int lines_with(const std::string& text) const {
        int n = 0;
        for (const auto& l : logs.lines())
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }

    // Titles of the pop-ups queued since the last call.
    std::vector<std::string> popups() {
        std::vector<std::string> out;
        while (auto entry = notify::notify_queue().get(0))
            if (entry->data) out.push_back(entry->data->at("title"));
        return out;
    }

    ScopedHome home;
    LogCapture logs;
    TempDir db_dir;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::unique_ptr<FakeFileServer> server;
    EditRepository records{db::process_database()};
    LockCache locks{*clock};
    OwnFileServers servers;
    KeystoreTokens tokens;
    EditServices services{records, *clock, locks, servers, tokens};
    std::unique_ptr<QuilletFileStore> store;
    std::string domain, cfs_url;
    std::int64_t uid = 0;
};

}  // namespace quillet::testing
