// One edited file: its database record, what was last observed about its local copy, and the
// processing pass that keeps the file server and the local copy in step (upload, lock, unlock,
// removal, rescue of unsaved work). Also the stale-file clean-up run at start-up and exit.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/cfs.hpp"
#include "db/db.hpp"
#include "http_client/retry.hpp"

namespace quillet {

// The leftover-file policy runs on every PRESERVE_UNEXPECTED_POLICY_INTERVAL-th pass of a file.
inline constexpr int PRESERVE_UNEXPECTED_POLICY_INTERVAL = 60;

// The lock token used when the server gives none but the user may edit the file.
inline constexpr const char* FALLBACK_LOCK_TOKEN = "VAHWK_KLVLU";

// Raised by a processing pass when the file is finished or given up: the monitor loop removes it
// from the store and the database.
struct DiscardFileException : std::exception {
    const char* what() const noexcept override;
};

// The content identity of a local copy as the file system shows it: size and modification time
// to the nanosecond. Two observations with the same identity hold the same bytes unless a program
// set the time back on purpose.
struct FileIdentity {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// What the service last observed about one local copy, and when each fact last changed
// (wall-clock seconds of the process clock; 0: never).
class LocalFileStatus {
  public:
    explicit LocalFileStatus(std::string path);

    std::string path;
    std::string short_path;     // the last three components of `path`
    std::int64_t mtime = 0;     // whole seconds
    std::int64_t size = 0;      // observed together with the last change of the time
    std::int64_t mtime_ns = 0;  // the same time to the nanosecond
    double mtime_updated = 0;
    bool is_locked = false;
    double is_locked_updated = 0;
    bool is_deleted = false;
    double is_deleted_updated = 0;
    double checked = 0;
    double updated = 0;

    // Records one observation; true when a fact changed. A new time is noticed to the
    // nanosecond (when `mtime_ns` is given) and together with a new size, so that two saves within
    // one second are two changes.
    bool update(std::optional<std::int64_t> mtime = std::nullopt, std::int64_t size = 0,
                std::optional<bool> is_locked = std::nullopt,
                std::optional<bool> is_deleted = std::nullopt,
                std::optional<std::int64_t> mtime_ns = std::nullopt);
    // Missing for more than FILE_CLEANUP_DELAY seconds as of the last observation.
    bool should_cleanup() const;
    // No fact changed for more than FILE_CHANGED_RECENTLY_TIME seconds as of the last observation.
    bool is_not_changed_recently() const;
    // The observed identity (size and nanosecond time).
    FileIdentity identity() const { return {size, mtime_ns}; }

    std::string to_string() const;
};

// The snapshot of a local copy that one upload reads.
struct UploadCopy {
    std::string path;        // the snapshot file beside the local copy
    std::string checksum;    // SHA-224 of its bytes
    std::int64_t mtime = 0;  // the local copy's time (whole seconds) when it was copied
    FileIdentity identity;   // the local copy's identity, the same before and after the copy
};

class QuilletFile {
  public:
    explicit QuilletFile(const db::FileRow& row);
    QuilletFile(const QuilletFile&) = delete;
    QuilletFile& operator=(const QuilletFile&) = delete;

    // Constructs the file and gives it its server handle; null (logged) on any failure, the
    // database rows then gone too when the user could not be found.
    static std::shared_ptr<QuilletFile> build(const db::FileRow& row);

    // ---- The record (columns of fsfile) ----
    std::string local_path;
    std::string fs_path;
    std::optional<std::int64_t> mtime;
    std::string checksum;
    std::string status;      // assigned under the UI lock (set_status)
    std::string fs_refresh;  // assigned and read under the UI lock (set_fs_refresh)
    std::string lock_token;
    std::int64_t local_user_id = 0;
    db::FileToken local_file_token = 0;

    // ---- Processing state ----
    bool push_success = true;
    bool push_forbidden = false;
    std::shared_ptr<api::Broval> broval_obj;  // null when none
    std::optional<std::string> username, domain, store_name, storage_type;
    LocalFileStatus local_file_status;
    std::int64_t offline_notification_sent_tm = 0;
    std::atomic<double> last_ui_check;
    http_client::Retry lock_retry;
    http_client::Retry push_retry;
    std::int64_t processing_counter = 0;

    // ---- Server handle ----
    void set_broval_obj();
    bool set_broval_domain(const db::UserRow& user_row);

    // ---- Observation and processing ----
    bool update_local_file_status();
    // One pass. Raises DiscardFileException when the file is finished or given up, and passes on
    // http_client::ConnectionError (any kind) when the server could not be reached. A file whose
    // unsaved work cannot be moved to the rescue folder is not discarded: it is tried again after
    // the pass pause.
    void process_file();
    void notify_offline();

    // ---- The web page's side ----
    bool get_and_clear_fs_refresh();
    std::string status_text();
    void set_status(const std::string& value);
    void set_fs_refresh(const std::string& value);
    std::string fs_refresh_text();

    std::string to_string() const;

    // ---- Predicates ----
    bool is_open_for_edit() const;
    bool is_modified() const;
    bool is_very_old() const;
    bool is_lock_required() const;
    bool is_locked_in_fs() const;
    bool is_lock_released() const;
    bool is_uploaded() const;
    bool is_ready_for_cleanup() const;
    bool is_lock_refresh_required() const;
    bool is_refreshed_in_fs();

    // ---- Policies and steps of a pass ----
    bool upload_file_policy();
    // The snapshot of the local copy, or none: an empty copy, a copy that changed while it was
    // read (tried again on the next pass), or one that could not be copied (`failed` set).
    std::optional<UploadCopy> prepare_upload_copy(bool& failed);
    void process_push(const UploadCopy& copy);
    bool retain_lock_policy();
    bool release_lock_policy();
    bool delete_local_file_policy();
    void preserve_unexpected_files_policy();
    // (token, refresh value, succeeded)
    std::tuple<std::string, std::string, bool> _lock_file();
    std::tuple<std::string, std::string, bool> _unlock_file();
    bool _register_lock_unlock_failed(const std::string& action);
    bool process_delete(bool give_up_processing = false);
    bool move_non_uploaded_files(bool exclude_local_path);
    bool _move_to_desktop_and_notify(const std::string& path);
    // Marks the file finished and removes it, rescuing unsaved work; false when some work could
    // not be rescued (the folder is then kept).
    bool give_up_processing();
    void commit_state();

    // Context tag of this object's log lines (the clean-up's objects log under CTX_UTIL).
    const char* ctx;

  private:
    // Compares the content of an observed copy whose whole-second time equals the record's with
    // the recorded checksum, once per identity.
    void check_content_of_observed_copy();
    // The content of the local copy is the recorded one, and will stay known as such for this
    // identity.
    void adopt_identity(const FileIdentity& identity);

    std::mutex ui_lock_;
    // Identity of the local copy known to hold the recorded content, and one known not to.
    std::optional<FileIdentity> verified_identity_;
    std::optional<FileIdentity> modified_identity_;
    // This pass could not make its upload copy: it counts as a failed pass.
    bool copy_failed_ = false;
};

// The stale-file clean-up: removes finished and very old local copies with their records, and
// returns the base names of the local copies still open or modified.
std::vector<std::string> cleanup();

// Tests only: called after each block of an upload copy is written, with the local path and the
// number of blocks written so far (an empty function removes it).
void set_upload_copy_block_hook_for_tests(
    std::function<void(const std::string& local_path, std::size_t blocks)> hook);

}  // namespace quillet
