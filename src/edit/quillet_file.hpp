// One edited file: its record, what was last observed about its local copy, and the processing
// pass that keeps the file server and the local copy in step (upload, lock, unlock, removal,
// rescue of unsaved work). Also the stale-file clean-up run at start-up and exit.
//
// Threads: passes, observations and the clean-up run on one thread at a time (the monitor's);
// the web API's threads read the status and take the page's refresh flag. The record is guarded
// by the file's record lock: every change of it is made under that lock, and every read from
// another thread takes it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/cfs.hpp"
#include "db/db.hpp"
#include "edit/file_problem.hpp"
#include "edit/record.hpp"
#include "edit/services.hpp"
#include "http_client/retry.hpp"

namespace quillet {

// The leftover-file policy runs on every PRESERVE_UNEXPECTED_POLICY_INTERVAL-th pass of a file.
inline constexpr int PRESERVE_UNEXPECTED_POLICY_INTERVAL = 60;

// An upload copy that could not be made is tried again after 2, 4, 8 ... seconds, at most a minute.
inline constexpr double COPY_RETRY_MULTIPLIER = 0.25;
inline constexpr double COPY_RETRY_MAX_PAUSE = 60;

// The lock token used when the server gives none but the user may edit the file.
inline constexpr const char* FALLBACK_LOCK_TOKEN = "VAHWK_KLVLU";

// What one pass over a file came to.
enum class PassOutcome {
    skipped,    // its pass budget pauses it: nothing was done
    kept,       // processed; it stays monitored
    discarded,  // finished or given up: its record is gone and it leaves the monitored set
    offline,    // its file server could not be reached; the files after it wait for the network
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
// (wall-clock seconds of the given clock; 0: never).
class LocalFileStatus {
  public:
    LocalFileStatus(std::string path, Clock& clock);

    std::string path;
    std::string short_path;     // the last three components of `path`
    std::int64_t mtime = 0;     // whole seconds
    std::int64_t size = 0;      // observed together with the last change of the time
    std::int64_t mtime_ns = 0;  // the same time to the nanosecond
    double mtime_updated = 0;
    double mtime_updated_monotonic = 0;  // the same moment on the monotonic clock
    bool is_open = false;                // an application holds the copy open
    double is_open_updated = 0;
    bool is_deleted = false;
    double is_deleted_updated = 0;
    double checked = 0;
    double updated = 0;
    // The same moments on the monotonic clock, which the intervals are measured on: a change of
    // the computer's time moves none of them.
    double is_deleted_updated_monotonic = 0;
    double checked_monotonic = 0;
    double updated_monotonic = 0;

    // One observation of the copy. Absent facts are left as they were.
    struct Observation {
        std::optional<std::int64_t> mtime;
        std::int64_t size = 0;
        std::optional<bool> is_open;
        std::optional<bool> is_deleted;
        std::optional<std::int64_t> mtime_ns;

        // The copy is gone (or no longer a regular file); nothing else is known.
        static Observation missing() {
            Observation seen;
            seen.is_deleted = true;
            return seen;
        }
    };
    // Records one observation; true when a fact changed. A new time is noticed to the
    // nanosecond (when `mtime_ns` is given) and together with a new size, so that two saves within
    // one second are two changes.
    bool update(const Observation& seen);
    // Missing for more than FILE_CLEANUP_DELAY seconds as of the last observation.
    bool should_cleanup() const;
    // No fact changed for more than FILE_CHANGED_RECENTLY_TIME seconds as of the last observation.
    bool is_not_changed_recently() const;
    // The observed identity (size and nanosecond time).
    FileIdentity identity() const { return {size, mtime_ns}; }

    std::string to_string() const;

  private:
    Clock* clock_;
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
    QuilletFile(const EditRecord& record, EditServices& services);
    ~QuilletFile();
    QuilletFile(const QuilletFile&) = delete;
    QuilletFile& operator=(const QuilletFile&) = delete;

    // Constructs the file, gives it its server client and starts watching its copy; null
    // (logged) on any failure, its record then gone too when the user could not be found.
    static std::shared_ptr<QuilletFile> build(const EditRecord& record, EditServices& services);

    // ---- Identity (fixed for the life of the object) ----
    const std::string& local_path() const { return local_path_; }
    const std::string& fs_path() const { return fs_path_; }
    std::int64_t local_user_id() const { return local_user_id_; }
    FileToken token() const { return token_; }
    // The file-server client; null when none could be made.
    const std::shared_ptr<api::Broval>& server() const { return server_; }

    // ---- The record, read from any thread ----
    EditRecord record() const;
    FileStatus status() const;
    PageRefresh page_refresh() const;

    // ---- The web page's side ----
    // Takes the refresh flag: true when the page should reload its view (the flag is cleared).
    bool take_page_refresh();
    // What the page is to be told, if anything: a rescue of this file's work that the page has
    // not read yet (or any rescue once the file was given up), else OFFLINE when `offline`, else
    // what the last requests to the file server met (a lock held by another user, a refused
    // token, failing uploads). Taking it marks a rescue as read.
    std::optional<FileProblem> take_page_problem(bool offline);
    // The same without marking a rescue as read (the tray's view).
    std::optional<FileProblem> page_problem(bool offline) const;
    // A rescue of this file's work that no poll of the page has returned yet.
    bool has_unread_rescue() const;
    // The work last moved into the rescue folder, if any.
    std::optional<std::string> rescued_path() const;
    // The current problem with the file server, without the rescue and offline states.
    std::optional<FileProblem> server_problem() const;
    // True while the file waits for the page to sign in again after the server refused the
    // device's token: it makes no requests and its pass budget does not run down.
    bool awaiting_new_token() const { return refused_token_.has_value(); }

    // ---- Observation and processing (the monitor's thread) ----
    bool update_local_file_status();
    // One pass. A file whose unsaved work cannot be moved to the rescue folder is not discarded:
    // it is tried again after the pass pause. Connection errors (http_client::ConnectionError)
    // pass to the caller.
    PassOutcome process_file();
    // While offline: tells the user once per saved version that it waits for the network.
    void notify_offline();
    // Marks the file finished and removes it, rescuing unsaved work; false when the copy and its
    // folder stay: some work could not be rescued, or an application still holds the copy (a
    // snapshot of its work is rescued then, and the copy is removed once it is let go).
    bool give_up_processing();
    // The file was given up: no more server requests; it waits to be removed.
    bool given_up() const { return given_up_.load(); }

    // Set the status and the refresh flag (the monitor's thread); the record is saved by the
    // pass that sets them.
    void set_status(FileStatus value);
    void set_page_refresh(PageRefresh value);
    // When the page last took the refresh flag (or the file was made), monotonic seconds.
    double last_page_poll() const { return last_ui_check_.load(); }
    // True when the page has taken the flag, or has not polled for UI_REFRESH_WAIT_TIMEOUT
    // seconds (the flag is then dropped).
    bool is_refreshed_in_fs();

    // ---- What the passes have found (the monitor's thread, and tests) ----
    LocalFileStatus& local_file_status() { return local_file_status_; }
    const LocalFileStatus& local_file_status() const { return local_file_status_; }
    // The user's name and server domain as found in the user's record, and the store name.
    const std::optional<std::string>& username() const { return username_; }
    const std::optional<std::string>& domain() const { return domain_; }
    const std::optional<std::string>& store_name() const { return store_name_; }
    const std::optional<std::string>& storage_type() const { return storage_type_; }

    // ---- Predicates over the record and the last observation ----
    // The copy holds something other than the recorded version.
    bool is_modified() const;
    // An application was seen holding the copy open.
    bool is_open_for_edit() const;
    bool is_very_old() const;
    bool is_lock_required() const;
    bool is_locked_on_server() const;
    bool is_lock_released() const;
    bool is_uploaded() const;
    bool is_ready_for_cleanup() const;
    bool is_lock_refresh_required() const;
    // The last save is finished: its writer closed the copy (or renamed a finished file onto it),
    // or the copy has held still for the settle time.
    bool is_save_finished() const;
    // The budget of failed passes, and of refused locks and unlocks.
    const http_client::Retry& push_retry() const { return push_retry_; }
    const http_client::Retry& lock_retry() const { return lock_retry_; }
    // The last request of the pass to the file server was answered as hoped (set false by a
    // failed upload, lock or unlock).
    bool last_request_ok() const { return last_request_ok_; }
    // The last upload was refused for want of rights (401 or 403).
    bool upload_refused_for_rights() const { return upload_refused_for_rights_; }
    std::int64_t processing_counter() const { return processing_counter_; }

    std::string to_string() const;

    // Context tag of this object's log lines (the clean-up's objects log under CTX_UTIL).
    const char* ctx;

  private:
    friend std::vector<std::string> cleanup(EditServices& services);

    // At start-up: the folders of the temporary folder that no record owns (left by a download or
    // an edit start that was killed) are removed, their user work first moved into the rescue
    // folder; a folder whose work cannot be moved stays. Interrupted downloads are not user work.
    void remove_unclaimed_folders(EditServices& services);

    // ---- Record changes, each under the record lock ----
    void set_lock_token(std::string value);
    void set_problem(std::optional<FileProblem> problem);
    // Clears the problem when it is of `code`.
    void clear_problem(ProblemCode code);

    // ---- A refused token ----
    // The server refused the device's token: while the page polls, the file waits for a new one
    // and the page is told to sign in again. False (nothing changed) when no page polls: the
    // refusal then counts like any other.
    bool begin_token_wait();
    // A pass of a file that waits for a new token: true while the refused token is still the
    // device's (the pass does nothing more). A new token, or a page that stopped polling, ends
    // the wait.
    bool keep_waiting_for_token();
    // A digest of the device's token as the keystore holds it now; empty when it holds none.
    std::string current_token_digest();
    // A page has polled the file, the last time within UI_REFRESH_WAIT_TIMEOUT seconds.
    bool page_is_polling() const;
    void set_content(std::int64_t mtime, std::string checksum);
    void commit_state();

    // ---- User and server ----
    void set_broval_obj();
    bool set_broval_domain(const db::UserRow& user_row);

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
    // The answer of a lock or unlock request.
    struct LockAnswer {
        std::string lock_token;
        PageRefresh refresh = PageRefresh::none;
        bool ok = false;
    };
    LockAnswer _lock_file();
    LockAnswer _unlock_file();
    bool _register_lock_unlock_failed(const std::string& action);
    bool process_delete(bool give_up_processing = false);
    bool move_non_uploaded_files(bool exclude_local_path);
    // Moves `path` into the rescue folder, under `as_name` (default: its own name), and tells the
    // user; false when it could not be moved.
    bool _move_to_desktop_and_notify(const std::string& path,
                                     std::optional<std::string> as_name = std::nullopt);
    // Giving up: the record is marked finished; then, pass by pass, the copy is removed (its work
    // rescued) once no application holds it.
    void mark_given_up();
    PassOutcome finish_giving_up();
    // Copies the work of a copy still held open into the rescue folder, once per content.
    void rescue_snapshot();
    // The SHA-224 of the local copy as it is now (empty when it cannot be read).
    std::string get_own_checksum();

    // Compares the content of an observed copy whose whole-second time equals the record's with
    // the recorded checksum, once per identity.
    void check_content_of_observed_copy();
    // The content of the local copy is the recorded one, and will stay known as such for this
    // identity.
    void adopt_identity(const FileIdentity& identity);

    EditServices& services_;
    const std::string local_path_;
    const std::string fs_path_;
    const std::int64_t local_user_id_;
    const FileToken token_;

    mutable std::mutex record_lock_;
    // Written only under record_lock_ and only by the thread that runs passes, which may
    // therefore read it without the lock.
    EditRecord record_;

    std::shared_ptr<api::Broval> server_;
    std::optional<std::string> username_, domain_, store_name_, storage_type_;
    LocalFileStatus local_file_status_;
    std::int64_t offline_notification_sent_tm_ = 0;
    std::atomic<double> last_ui_check_;
    std::atomic<bool> polled_by_page_ = false;  // a poll of the page has taken the refresh flag
    http_client::Retry lock_retry_;
    http_client::Retry push_retry_;
    std::int64_t processing_counter_ = 0;
    bool last_request_ok_ = true;
    bool upload_refused_for_rights_ = false;
    // Identity of the local copy known to hold the recorded content, and one known not to.
    std::optional<FileIdentity> verified_identity_;
    std::optional<FileIdentity> modified_identity_;
    // Pauses between attempts to make an upload copy that failed (unreadable copy, full disk).
    http_client::Retry copy_retry_;
    std::atomic<bool> given_up_ = false;
    // Under record_lock_: what the server requests last met, and the last rescue of the file's
    // work with whether a poll of the page has returned it.
    std::optional<FileProblem> problem_;
    std::optional<std::string> rescued_path_;
    bool rescued_read_ = false;
    // While waiting for a new token: the digest of the refused one.
    std::optional<std::string> refused_token_;
    // The content last rescued while an application held the copy.
    std::optional<std::string> rescued_checksum_;
    // What the hold watcher last told about the copy, and its count of foreign opens then.
    HoldActivity activity_;
    std::uint64_t seen_foreign_opens_ = 0;
    bool watching_ = false;
};

// The stale-file clean-up: removes finished and very old local copies with their records, and
// returns the base names of the local copies still open or modified.
std::vector<std::string> cleanup(EditServices& services);

// At start-up: the folders of the temporary folder that no record owns (left by a download or an
// edit start that was killed) are removed, their user work first moved into the rescue folder; a
// folder whose work cannot be moved stays. Interrupted downloads are not user work.
void remove_unclaimed_folders(EditServices& services);

}  // namespace quillet
