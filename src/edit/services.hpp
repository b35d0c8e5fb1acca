// What the edit path works with, handed in by whoever builds it: the edited-file table, the
// clock, the lock-renewal times, the file-server clients and the keystore. The service builds one
// set at start-up (ProcessEditServices); tests build their own.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "api/cfs.hpp"
#include "edit/lock_cache.hpp"
#include "edit/repository.hpp"
#include "util/clock.hpp"
#include "util/hold_watch.hpp"

namespace quillet {

// The file-server client of each user key (user name, cfs_url).
class FileServers {
  public:
    virtual ~FileServers() = default;
    // The client of (user, cfs_url); raises when it cannot be made (database).
    virtual std::shared_ptr<api::Broval> client(const std::string& user,
                                                const std::string& cfs_url) = 0;
};

// The process's clients, made at first use and cached (api::get_broval_obj).
class CachedFileServers : public FileServers {
  public:
    std::shared_ptr<api::Broval> client(const std::string& user,
                                        const std::string& cfs_url) override;
};

// The access tokens of the users' devices.
class AccessTokens {
  public:
    virtual ~AccessTokens() = default;
    // The token of `device_id`; raises when there is none that can be read.
    virtual std::string access_token(const std::string& device_id) = 0;
};

// The tokens of the process keystore.
class KeystoreTokens : public AccessTokens {
  public:
    std::string access_token(const std::string& device_id) override;
};

// Called after each block of an upload copy is written, with the local path and the number of
// blocks written so far.
using UploadCopyObserver = std::function<void(const std::string& local_path, std::size_t blocks)>;

// A save that was not seen closed by its writer counts once the copy has held still this long
// (seconds): a writer that keeps the file open may still be writing it.
inline constexpr double SAVE_SETTLE_TIME = 5;

struct EditServices {
    EditRepository& records;
    Clock& clock;
    LockCache& locks;
    FileServers& servers;
    AccessTokens& tokens;
    UploadCopyObserver on_upload_copy_block = {};
    // Sees the opens, closes and writes of the copies as they happen; null where none is used
    // (holds are then found by listing open files, and saves count once they held still).
    HoldWatcher* holds = nullptr;
    double save_settle_time = SAVE_SETTLE_TIME;
};

// The services of the running process: the shared database connection, the process clock, the
// cached file-server clients and the keystore. Lives as long as the process uses the edit path.
class ProcessEditServices {
  public:
    ProcessEditServices();
    EditServices& get() { return services_; }

  private:
    EditRepository records_;
    LockCache locks_;
    CachedFileServers servers_;
    KeystoreTokens tokens_;
    EditServices services_;
};

}  // namespace quillet
