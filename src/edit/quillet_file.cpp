/*
 * Carries one edited file from its download to its removal: it observes the local copy, uploads
 * changes, takes, renews and releases the server lock, and at the end deletes the copy or moves
 * unsaved work to the rescue folder. An observation by update_local_file_status() comes first,
 * since process_file() decides from the state it leaves behind. Record changes are made in memory
 * under record_lock_ and reach the database through commit_state(). A connection error leaves the
 * pass as an exception, while other failures clear last_request_ok_ and use up the pass budget
 * push_retry_. Two free functions at the end clear stale records and folders without a record.
 */
#include "edit/quillet_file.hpp"

#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "api/api.hpp"
#include "const/client_const.hpp"
#include "const/path_const.hpp"
#include "dataguard/dataguard.hpp"
#include "db/db_const.hpp"
#include "http_client/client.hpp"
#include "http_client/exceptions.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "util/clock.hpp"
#include "util/config.hpp"
#include "util/editor_locks.hpp"
#include "util/files.hpp"
#include "util/fs_native.hpp"
#include "util/hashes.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
namespace hc = http_client;

std::string base_name(const std::string& path) {
    return native_fs::from_path(native_fs::to_path(path).filename());
}

std::string folder_of(const std::string& path) {
    return native_fs::from_path(native_fs::to_path(path).parent_path());
}

// Size and nanosecond time together tell apart two saves that share the whole second stored in the
// record.
FileIdentity identity_of(const native_fs::Info& st) {
    return {st.size, st.mtime_ns()};
}

[[noreturn]] void throw_code(const std::error_code& ec, const std::string& what) {
    throw std::system_error(ec, what);
}

// Response headers for a log line, with the values of cookies the server sets masked.
std::string headers_for_log(const hc::Headers& headers) {
    // Masking works on a copy, so the response keeps its real header values. The name is compared
    // in lower case because header names are case-insensitive.
    hc::Headers shown = headers.copy();
    for (auto& [name, value] : shown)
        if (ascii_lower(name) == "set-cookie") value = "***";
    return shown.str();
}

// The folder of an edited copy may be removed as a whole only when it lies strictly inside the
// service's temporary folder: a damaged record must never make the service empty another folder.
bool is_private_edit_folder(const std::string& folder) {
    // Each doubtful case answers false, which makes the callers leave the folder alone: an empty
    // path, a path that cannot be resolved, or the temporary folder itself.
    if (folder.empty()) return false;
    std::error_code ec;
    const fs::path temp = fs::weakly_canonical(native_fs::to_path(get_temp_folder(false)), ec);
    if (ec || temp.empty()) return false;
    const fs::path dir = fs::weakly_canonical(native_fs::to_path(folder), ec);
    if (ec) return false;
    // Both paths are resolved first, so links and ".." cannot disguise the place. With /tmp/q as
    // the temporary folder, /tmp/q/ab gives "ab" and passes, /tmp/q gives "." and fails, and
    // /tmp/x gives "../x" and fails.
    const auto rel = dir.lexically_relative(temp);
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// LocalFileStatus

LocalFileStatus::LocalFileStatus(std::string p, Clock& clock) : path(std::move(p)), clock_(&clock) {
    const fs::path fp = native_fs::to_path(path);
    std::vector<std::string> parts;
    for (const auto& c : fp)
        if (!c.empty() && c != fp.root_directory()) parts.push_back(native_fs::from_path(c));
    // At most the last three components are kept for log lines: /a/b/c/d.txt has four, so the loop
    // starts at 1 and gives "b/c/d.txt".
    const std::size_t from = parts.size() > 3 ? parts.size() - 3 : 0;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) short_path += "/";
        short_path += parts[i];
    }
}

// Merges an observation into the state; fields the observation leaves unset keep their old value.
// Returns true when something differed. Wall-clock times are kept for the log and for "was it seen
// at all" tests, monotonic times for measuring delays, so that a clock step does not stretch or
// shorten them.
bool LocalFileStatus::update(const Observation& seen) {
    const double now = clock_->time();
    const double mono = clock_->monotonic();
    bool changed = false;
    if (seen.mtime) {
        // Without nanoseconds the whole second is scaled up, so 5 s becomes 5000000000 ns.
        const std::int64_t ns = seen.mtime_ns.value_or(*seen.mtime * 1'000'000'000);
        // Nanoseconds and size are compared as well, so a second save within the same second still
        // counts as a change.
        if (*seen.mtime != mtime || ns != mtime_ns || seen.size != size) {
            mtime = *seen.mtime;
            mtime_ns = ns;
            size = seen.size;
            mtime_updated = now;
            mtime_updated_monotonic = mono;
            changed = true;
        }
    }
    if (seen.is_open && *seen.is_open != is_open) {
        is_open = *seen.is_open;
        is_open_updated = now;
        changed = true;
    }
    if (seen.is_deleted && *seen.is_deleted != is_deleted) {
        is_deleted = *seen.is_deleted;
        is_deleted_updated = now;
        is_deleted_updated_monotonic = mono;
        changed = true;
    }
    // The time of the look advances even when nothing changed. should_cleanup() and
    // is_not_changed_recently() measure up to this time, so their delays can only run out through
    // further observations.
    checked = now;
    checked_monotonic = mono;
    if (!changed) return false;
    updated = now;
    updated_monotonic = mono;
    log::info("Local file status changed: {0}", CTX_MONITOR, to_string());
    return true;
}

bool LocalFileStatus::should_cleanup() const {
    // The delay runs from the look that first found the copy missing to the latest look. If the
    // copy comes back, is_deleted turns false and a later disappearance starts a new delay.
    return is_deleted && is_deleted_updated_monotonic + FILE_CLEANUP_DELAY < checked_monotonic;
}

bool LocalFileStatus::is_not_changed_recently() const {
    return updated_monotonic + FILE_CHANGED_RECENTLY_TIME < checked_monotonic;
}

std::string LocalFileStatus::to_string() const {
    auto when = [](double t) { return timestamp_to_str(t).value_or("None"); };
    auto flag = [](bool b) { return b ? "True" : "False"; };
    return log::quote(short_path) + ": mtime: " + std::to_string(mtime) + " (" +
           when(mtime_updated) + ") is_locked: " + flag(is_open) + " (" + when(is_open_updated) +
           ") is_deleted: " + flag(is_deleted) + " (" + when(is_deleted_updated) + ")";
}

// ---------------------------------------------------------------------------------------------
// QuilletFile: record, handle, text

QuilletFile::QuilletFile(const EditRecord& record, EditServices& services)
    : ctx(CTX_MONITOR),
      services_(services),
      local_path_(record.local_path),
      fs_path_(record.fs_path),
      local_user_id_(record.local_user_id),
      token_(record.token),
      record_(record),
      local_file_status_(record.local_path, services.clock),
      last_ui_check_(services.clock.monotonic()),
      lock_retry_(1.0, std::nullopt, MAX_LOCK_ATTEMPTS, &services.clock),
      push_retry_(1.0, static_cast<double>(get_local_config().retry_connection_interval),
                  MAX_RETRIES, &services.clock),
      copy_retry_(COPY_RETRY_MULTIPLIER, COPY_RETRY_MAX_PAUSE, std::nullopt, &services.clock) {}

// Pairs with the watch() in build(); objects constructed directly, as in cleanup(), have no watch
// to end.
QuilletFile::~QuilletFile() {
    if (watching_) services_.holds->unwatch(local_path_);
}

// Makes a file ready for passes, or returns null when its user or server client cannot be had. The
// watch starts last, after the steps that commonly fail, and watching_ is set only once it has
// begun, so the destructor ends no watch that was not started.
std::shared_ptr<QuilletFile> QuilletFile::build(const EditRecord& record, EditServices& services) {
    try {
        auto file = std::make_shared<QuilletFile>(record, services);
        file->set_broval_obj();
        if (services.holds) {
            services.holds->watch(file->local_path_);
            file->watching_ = true;
        }
        return file;
    } catch (const std::exception&) {
        const std::string text =
            "(" + log::quote(record.local_path) + ", " + log::quote(record.fs_path) + ", " +
            std::to_string(record.mtime) + ", " + log::quote(record.checksum) + ", " +
            log::quote(to_text(record.status)) + ", " + log::quote(to_text(record.page_refresh)) +
            ", " + log::quote(record.lock_token) + ", " + std::to_string(record.local_user_id) +
            ", " + std::to_string(record.token) + ")";
        log::exception("Cannot load QuilletFile: {0}", CTX_MONITOR, log::FmtArg::text(text, text));
        return nullptr;
    }
}

// Resolves the user row into names and a server client. An exception on the way, a missing user
// row included, removes the record from the database and is passed on, which makes build() return
// null. The folder then has no record, the case remove_unclaimed_folders() deals with.
void QuilletFile::set_broval_obj() {
    try {
        const auto user = services_.records.user(local_user_id_);
        if (!user)
            throw std::runtime_error("no user row for local_user_id " +
                                     std::to_string(local_user_id_));
        // The result is ignored on purpose of no harm to the passes: without a domain, domain_
        // stays empty and a rescue uses "unknown" in its place.
        set_broval_domain(*user);
        username_ = user->username;
        storage_type_ = user->storage_type;
        store_name_ = notify::DEFAULT_STORE;
        server_ = services_.servers.client(user->username, user->fs_url);
    } catch (const std::exception& e) {
        log::exception("Failed to create broval_obj: {}", ctx, e.what());
        services_.records.remove(local_path_, local_user_id_);
        log::exception("Cleaned db entry for {!r} {}", ctx, fs_path_, local_user_id_);
        throw;
    }
}

bool QuilletFile::set_broval_domain(const db::UserRow& user_row) {
    try {
        const std::string& url = user_row.fs_url;
        auto d = get_broval_domain(url);
        if (!d) {
            log::warn("Cannot find domain name for {!r}", ctx, url);
            return false;
        }
        domain_ = *d;
        return true;
    } catch (const std::exception&) {
        log::exception("Cannot set broval username", ctx);
        return false;
    }
}

std::string QuilletFile::to_string() const {
    return "<QuilletFile: " + log::quote(local_path_) + " " + log::quote(fs_path_) + " " +
           to_text(status()) + ">";
}

// ---------------------------------------------------------------------------------------------
// The record: changed under the record lock

EditRecord QuilletFile::record() const {
    // Hands out a copy made under the lock, so the caller sees fields that belong together and
    // holds no lock while using them.
    std::lock_guard g(record_lock_);
    return record_;
}

FileStatus QuilletFile::status() const {
    std::lock_guard g(record_lock_);
    return record_.status;
}

PageRefresh QuilletFile::page_refresh() const {
    std::lock_guard g(record_lock_);
    return record_.page_refresh;
}

// Called for a poll by the page. It notes the time of the poll, which page_is_polling() and
// is_refreshed_in_fs() rely on, and consumes the flag: `required` answers true once, and both it
// and `not_required` become `none`, which lets a waiting deletion go ahead.
bool QuilletFile::take_page_refresh() {
    last_ui_check_ = services_.clock.monotonic();
    polled_by_page_ = true;
    std::lock_guard g(record_lock_);
    return std::exchange(record_.page_refresh, PageRefresh::none) == PageRefresh::required;
}

// Like the other setters, this changes memory only; a caller that needs the change to survive a
// restart follows it with commit_state().
void QuilletFile::set_status(FileStatus value) {
    std::lock_guard g(record_lock_);
    record_.status = value;
}

void QuilletFile::set_page_refresh(PageRefresh value) {
    std::lock_guard g(record_lock_);
    record_.page_refresh = value;
}

void QuilletFile::set_lock_token(std::string value) {
    std::lock_guard g(record_lock_);
    record_.lock_token = std::move(value);
}

void QuilletFile::set_problem(std::optional<FileProblem> problem) {
    std::lock_guard g(record_lock_);
    problem_ = std::move(problem);
}

void QuilletFile::clear_problem(ProblemCode code) {
    std::lock_guard g(record_lock_);
    // Only a problem of the given code is cleared, so a lock that succeeds does not wipe out a
    // failed upload that is still unsolved.
    if (problem_ && problem_->code == code) problem_.reset();
}

std::optional<FileProblem> QuilletFile::take_page_problem(bool offline) {
    std::lock_guard g(record_lock_);
    // A rescue comes before everything else, because it tells the user where the work went. It is
    // reported once, but on every call once the file is given up. Being offline comes next and
    // hides the server's problem, which stays stored and shows again later.
    if (rescued_path_ && (!rescued_read_ || given_up_)) {
        rescued_read_ = true;
        return FileProblem{.code = ProblemCode::rescued, .path = rescued_path_};
    }
    if (offline) return FileProblem{.code = ProblemCode::offline};
    return problem_;
}

std::optional<FileProblem> QuilletFile::page_problem(bool offline) const {
    std::lock_guard g(record_lock_);
    // The same order of precedence as take_page_problem(), but the rescue is not marked as read,
    // so other readers do not take the message away from the page.
    if (rescued_path_ && (!rescued_read_ || given_up_))
        return FileProblem{.code = ProblemCode::rescued, .path = rescued_path_};
    if (offline) return FileProblem{.code = ProblemCode::offline};
    return problem_;
}

bool QuilletFile::has_unread_rescue() const {
    std::lock_guard g(record_lock_);
    return rescued_path_ && !rescued_read_;
}

std::optional<std::string> QuilletFile::rescued_path() const {
    std::lock_guard g(record_lock_);
    return rescued_path_;
}

std::optional<FileProblem> QuilletFile::server_problem() const {
    std::lock_guard g(record_lock_);
    return problem_;
}

void QuilletFile::set_content(std::int64_t mtime, std::string checksum) {
    // Time and checksum change under one lock, since a reader that saw the new time with the old
    // checksum would describe a version that never existed.
    std::lock_guard g(record_lock_);
    record_.mtime = mtime;
    record_.checksum = std::move(checksum);
}

void QuilletFile::commit_state() {
    // The snapshot is taken first and the record lock is free again before the database is used,
    // so a slow write does not block threads that read the status.
    const EditRecord r = record();
    const std::string values =
        "(" + std::to_string(r.local_user_id) + ", " + log::quote(r.fs_path) + ", " +
        log::quote(r.local_path) + ", " + std::to_string(r.mtime) + ", " + log::quote(r.checksum) +
        ", " + log::quote(to_text(r.status)) + ", " + log::quote(to_text(r.page_refresh)) + ", " +
        log::quote(r.lock_token) + ")";
    log::info("commit_state: {0}", ctx, log::FmtArg::text(values, values));
    services_.records.save(r);
}

// ---------------------------------------------------------------------------------------------
// Predicates

bool QuilletFile::is_open_for_edit() const {
    // The second test requires that an observation has actually set the flag.
    return local_file_status_.is_open && local_file_status_.is_open_updated > 0;
}

bool QuilletFile::is_modified() const {
    // Before the first observation there is nothing to compare, so the answer is false; callers
    // must observe the copy first.
    if (local_file_status_.mtime_updated <= 0) return false;
    // Any difference counts, also an earlier time: a copy replaced by an older file is a change
    // too. With 100 recorded, both 99 and 101 are modified, and 100 goes on to the content test.
    if (local_file_status_.mtime != record_.mtime) return true;
    // The same whole second as the record: the content decides (two saves within one second).
    return modified_identity_ && *modified_identity_ == local_file_status_.identity();
}

bool QuilletFile::is_very_old() const {
    // Uses the wall clock, because the file's own modification time is wall time. The age is that
    // of the content, not of the record.
    return local_file_status_.mtime_updated > 0 &&
           services_.clock.time() - static_cast<double>(local_file_status_.mtime) >
               static_cast<double>(get_local_config().file_delete_max_timeout);
}

bool QuilletFile::is_lock_required() const {
    // An unlocked copy held again (the user opened it once more) needs the lock again as well.
    const FileStatus s = record_.status;
    return (s == FileStatus::downloaded || s == FileStatus::uploaded || s == FileStatus::unlocked ||
            s == FileStatus::unlocked_uploaded) &&
           is_open_for_edit();
}

bool QuilletFile::is_locked_on_server() const {
    return record_.status == FileStatus::locked || record_.status == FileStatus::locked_uploaded;
}

bool QuilletFile::is_lock_released() const {
    // pending_delete counts as released, so a file whose removal was begun still qualifies for
    // clean-up after a restart.
    return record_.status == FileStatus::unlocked ||
           record_.status == FileStatus::unlocked_uploaded ||
           record_.status == FileStatus::pending_delete;
}

bool QuilletFile::is_uploaded() const {
    // The lock policies ask this to keep the "uploaded" half of the status when only the lock half
    // changes, as from locked_uploaded to unlocked_uploaded.
    return record_.status == FileStatus::uploaded ||
           record_.status == FileStatus::unlocked_uploaded ||
           record_.status == FileStatus::locked_uploaded;
}

// Quiet time is needed as well as a released lock, so that a copy saved or closed a moment ago is
// not removed under the user.
bool QuilletFile::is_ready_for_cleanup() const {
    return is_lock_released() && local_file_status_.is_not_changed_recently();
}

bool QuilletFile::is_save_finished() const {
    const double settle = services_.save_settle_time;
    const double now = services_.clock.monotonic();
    // With write events, a closed write ends the wait at once. A write still open counts as
    // finished after the settle time: with 2 seconds and a last write at 10.0, the answer turns
    // true at 12.0.
    if (watching_ && activity_.watched && activity_.last_write) {
        if (activity_.write_closed) return true;
        return now - *activity_.last_write >= settle;
    }
    // No write seen by the watcher (none, or made before it watched): the copy must have held
    // still, as observed, for the settle time.
    return now - local_file_status_.mtime_updated_monotonic >= settle;
}

bool QuilletFile::is_lock_refresh_required() const {
    return services_.locks.need_lock_refresh(token_);
}

// Tells whether the deletion may go ahead: the page has taken its pending refresh, or has stayed
// away for too long. The waiting time starts at construction, so a page that has not polled yet
// gets the full timeout.
bool QuilletFile::is_refreshed_in_fs() {
    if (page_refresh() == PageRefresh::none) return true;
    if (last_ui_check_.load() + UI_REFRESH_WAIT_TIMEOUT < services_.clock.monotonic()) {
        log::info("WebUI didn't check status of {0} for {1} sec - disabling UI refresh", CTX_PROC,
                  fs_path_, UI_REFRESH_WAIT_TIMEOUT);
        set_page_refresh(PageRefresh::none);
        return true;
    }
    return false;
}

bool QuilletFile::page_is_polling() const {
    // The flag is needed because last_ui_check_ starts at construction time, which alone would
    // look like a recent poll.
    return polled_by_page_.load() &&
           last_ui_check_.load() + UI_REFRESH_WAIT_TIMEOUT >= services_.clock.monotonic();
}

// ---------------------------------------------------------------------------------------------
// A refused token

std::string QuilletFile::current_token_digest() {
    // Gives a fingerprint of the stored token, so that a changed token can be noticed without
    // keeping the token itself in this object. Empty means there is no token to compare.
    if (!server_) return "";
    std::string token;
    try {
        token = services_.tokens.access_token(server_->uuid());
    } catch (const std::exception&) {
        return "";  // none stored, or none that can be read: a new sign-in is still awaited
    }
    const auto hash = make_hash("SHA-256");
    hash->update(token);
    return hex_digest(*hash);
}

// Starts the wait for a new sign-in after a 401. It needs a page that is polling, since nobody
// else would act on the problem; when it answers false, the caller treats the 401 as an ordinary
// failure.
bool QuilletFile::begin_token_wait() {
    if (!server_ || !page_is_polling()) return false;
    // The digest of the refused token is the mark for the end of the wait:
    // keep_waiting_for_token() goes on as long as the stored token gives the same digest.
    refused_token_ = current_token_digest();
    set_problem(FileProblem{.code = ProblemCode::token_invalid,
                            .device_id = server_->uuid(),
                            .cfs_url = server_->cfs_url()});
    log::warn(
        "The file server refused the access token for {0!r}: waiting for the page to sign in "
        "again",
        ctx, fs_path_);
    return true;
}

bool QuilletFile::keep_waiting_for_token() {
    if (!refused_token_) return false;
    // Without a page the wait would have no end. The problem stays set, but requests start again
    // and further refusals count against the usual budgets.
    if (!page_is_polling()) {
        log::warn(
            "No page asked about {0!r} for {1} sec - no longer waiting for a new access token", ctx,
            fs_path_, UI_REFRESH_WAIT_TIMEOUT);
        refused_token_.reset();
        return false;
    }
    if (current_token_digest() == *refused_token_) return true;
    log::info("A new access token is there for {0!r}: trying again", ctx, fs_path_);
    refused_token_.reset();
    clear_problem(ProblemCode::token_invalid);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Observation

bool QuilletFile::update_local_file_status() {
    // Looks at the copy once and feeds the result to local_file_status_, on which the next pass
    // bases its decisions. Returns whether anything changed. It makes no server request, so it
    // also works while offline.
    std::error_code stat_ec;
    std::optional<native_fs::Info> st = native_fs::status(local_path_, false, stat_ec);
    if (!st || !st->is_regular()) {
        // Missing, or no longer a regular file (a folder, or a link that could point anywhere).
        return local_file_status_.update(LocalFileStatus::Observation::missing());
    }
    bool open = false;
    if (watching_) activity_ = services_.holds->activity(local_path_);
    if (activity_.watched) {
        // Every open by another process since the last look counts, however short: an
        // application that opens, saves and closes between two passes held the copy. Holds made
        // before the watch began were looked up when it began (`held_by_process`).
        const bool opened_since = activity_.foreign_opens != seen_foreign_opens_;
        // Remembering the count makes a short open count for one look only. If it goes from 4 to
        // 6, this look reports the copy as open; with 6 again next time, the other signs decide.
        seen_foreign_opens_ = activity_.foreign_opens;
        open = opened_since || activity_.open_now > 0 || activity_.held_by_process ||
               editor_holds(local_path_);
    } else {
        // Without events: the open-file listing, and the editors' swap files and locks.
        open = is_held_by_application(local_path_);
    }
    // These stay unset when the times cannot be read. The update below then keeps the last known
    // time and size but still takes in the open state.
    std::optional<std::int64_t> seen_mtime;
    std::optional<std::int64_t> seen_ns;
    std::int64_t seen_size = 0;
    try {
        if (st->atime.sec < 1 || st->mtime.sec < 1 || st->ctime.sec < 1) {
            // Times before 1970 are repaired first, as everywhere else.
            sanitized_stat(local_path_);
            st = native_fs::status(local_path_, false, stat_ec);
            if (!st) throw fs::filesystem_error("lstat", native_fs::to_path(local_path_), stat_ec);
        }
        seen_mtime = st->mtime.sec;
        seen_ns = st->mtime_ns();
        seen_size = st->size;
    } catch (const std::exception& e) {
        log::warn("{}", CTX_MONITOR, "Cannot stat file " + local_path_ + ": " + e.what());
    }
    const bool changed = local_file_status_.update({.mtime = seen_mtime,
                                                    .size = seen_size,
                                                    .is_open = open,
                                                    .is_deleted = false,
                                                    .mtime_ns = seen_ns});
    // Must follow the update, because the check works on the identity just stored there.
    if (seen_mtime) check_content_of_observed_copy();
    return changed;
}

// Settles the case the record's whole seconds leave open: the same second but perhaps other
// content. The result is kept as a verified or a modified identity, which is_modified() then
// reads.
void QuilletFile::check_content_of_observed_copy() {
    // In a different second is_modified() answers true by itself, so reading the file would be
    // wasted.
    if (local_file_status_.mtime != record_.mtime) return;
    const FileIdentity id = local_file_status_.identity();
    // This identity has been judged before. Without the test each look would read and hash the
    // whole copy again.
    if (verified_identity_ == id || modified_identity_ == id) return;
    // Read once per identity: an unreadable copy cannot be shown to be unchanged.
    const std::string sum = get_own_checksum();
    if (!sum.empty() && sum == record_.checksum) {
        verified_identity_ = id;
    } else {
        modified_identity_ = id;
        log::info("{0} content differs from the recorded version within the same second", ctx,
                  local_path_);
    }
}

// Marks the version just recorded as known to match, so the next look need not read it. A save
// made in the meantime has another identity and is checked anew.
void QuilletFile::adopt_identity(const FileIdentity& identity) {
    verified_identity_ = identity;
    modified_identity_.reset();
}

// ---------------------------------------------------------------------------------------------
// A pass

PassOutcome QuilletFile::process_file() {
    // Runs the policies in a fixed order: upload first, so that changes go up before the lock is
    // released, then lock or unlock, then removal. `discarded` means the copy and its folder have
    // been dealt with and the file needs no more passes. The counter paces
    // preserve_unexpected_files_policy().
    ++processing_counter_;
    // After giving up, the server is not asked again; what remains is to rescue unsaved work and
    // clear the folder.
    if (given_up_) return finish_giving_up();

    if (local_file_status_.is_deleted) {
        // A missing copy is not final at once, since many applications save by replacing the file
        // and the path can be absent for a moment. Until the delay is over, the pass does nothing.
        if (local_file_status_.should_cleanup()) {
            log::info("Cleanup file {0!r} {1} - missing for 60 sec", ctx, fs_path_, local_user_id_);
            // With give_up set, a changed copy that has reappeared since the last look is rescued
            // instead of blocking the clean-up.
            if (process_delete(true)) return PassOutcome::discarded;
            // Work left in the folder could not be rescued: the file stays recorded and the
            // clean-up is tried again after the pass pause.
            push_retry_.delay();
            log::warn("Cannot clean up the folder of {0!r} - retry after {1} seconds", ctx,
                      local_path_, static_cast<std::int64_t>(push_retry_.sleep));
        }
        return PassOutcome::kept;
    }

    // While the page is asked to sign in again, the file makes no requests and its pass budget
    // does not run down: the work waits for the new token.
    if (keep_waiting_for_token()) return PassOutcome::kept;
    upload_file_policy();
    // Asked after each step that can meet a 401. Leaving here keeps the refusal from being charged
    // to push_retry_ below.
    if (awaiting_new_token()) return PassOutcome::kept;
    // An unlock is considered only when no lock request was made, so a failed lock attempt is not
    // followed by an unlock in the same pass.
    if (!retain_lock_policy()) release_lock_policy();
    if (awaiting_new_token()) return PassOutcome::kept;
    if (delete_local_file_policy()) return PassOutcome::discarded;
    preserve_unexpected_files_policy();

    // The flag holds the outcome of the latest request that set it. A pass without requests keeps
    // the earlier outcome, so after a failure the budget goes on running down until a request
    // succeeds.
    if (last_request_ok_) {
        push_retry_.reset();
        return PassOutcome::kept;
    }
    push_retry_.delay();
    // False once the attempts are used up, whether one by one or through expend() in
    // process_push(). The file is then given up within this same pass.
    if (!push_retry_) {
        log::error("Max retries reached, giving up for file : {0}", ctx, fs_path_);
        mark_given_up();
        return finish_giving_up();
    }
    log::info("Retry after {0} seconds: {1}", CTX_API_CFS,
              static_cast<std::int64_t>(push_retry_.sleep),
              server_ ? server_->cfs_url() : std::string());
    log::warn("Retry no. {0}", CTX_API_CFS, push_retry_.attempt);
    return PassOutcome::kept;
}

void QuilletFile::notify_offline() {
    // One popup for each saved version: after a message for time 100, the same version stays
    // silent and a save at 105 is announced again.
    if (is_modified() && offline_notification_sent_tm_ < local_file_status_.mtime) {
        offline_notification_sent_tm_ = local_file_status_.mtime;
        notify::send_message(notify::Popup::upload_failed_offline, base_name(local_path_));
    }
}

// ---------------------------------------------------------------------------------------------
// Upload

bool QuilletFile::upload_file_policy() {
    // Uploads the copy when it differs from the record. True means that an upload was attempted,
    // not that it succeeded; process_push() leaves the outcome in last_request_ok_ and the
    // problem.
    if (!is_modified()) return false;
    // A copy that could not be read is tried again after a pause of its own: an unreadable copy or
    // a full disk is no refusal of the server and never uses up the pass budget.
    if (copy_retry_.attempt > 0 && !copy_retry_.wait(0)) return false;
    // Half a save is never a version on the server.
    if (!is_save_finished()) return false;
    // Separates an error from "not now". An empty copy, or one that changed while being read, also
    // yields no copy, but is looked at again without the pause an error brings.
    bool failed = false;
    auto copy = prepare_upload_copy(failed);
    if (failed) {
        copy_retry_.delay();
        log::info("Upload copy of {0} tried again in {1} seconds", ctx, local_path_,
                  static_cast<std::int64_t>(copy_retry_.sleep));
        return false;
    }
    copy_retry_.reset();
    if (!copy) return false;

    // The time alone proves nothing, so the content decides whether bytes are sent.
    if (copy->checksum != record_.checksum) {
        try {
            process_push(*copy);
        } catch (...) {
            // A connection error passes through here on its way out of the pass, and the private
            // copy must not stay behind.
            silent_remove(copy->path);
            throw;
        }
        silent_remove(copy->path);
        return true;
    }
    // Touched but not changed: the record takes the new time.
    set_content(copy->mtime, record_.checksum);
    // Without this an earlier "modified" verdict could still match the copy and send it through
    // here again.
    adopt_identity(copy->identity);
    silent_remove(copy->path);
    log::info("{0} mtime updated to: {1} without content change", ctx, local_path_, copy->mtime);
    return false;
}

// Copies the edited file to a private file beside it and hashes the same bytes, so that what is
// uploaded matches the checksum and cannot change during the transfer. No value with `failed`
// false means an empty or moving copy; with `failed` true it means an error. The caller owns the
// returned file and must remove or move it.
std::optional<UploadCopy> QuilletFile::prepare_upload_copy(bool& failed) {
    failed = false;
    // Decided from the last observation, before anything is opened; the size is tested again on
    // the open file below, as it may have changed since.
    if (local_file_status_.size == 0) return std::nullopt;
    const std::string copy_path =
        native_fs::from_path(native_fs::to_path(local_path_).parent_path() / UPLOAD_COPY_FILENAME);
    try {
        // The service's own reading of the copy is no application holding it.
        HoldWatcher::OwnAccess own;
        if (watching_) own = services_.holds->own_access(local_path_);
        // Non-blocking: a path that turned into a pipe must not block the opening.
        std::error_code ec;
        native_fs::File src = native_fs::File::open(watching_ ? own.path() : local_path_,
                                                    {.no_follow = true, .non_block = true}, ec);
        if (!src) throw_code(ec, "open " + log::quote(local_path_));
        own.opened();
        // Taken from the open file and not from the path, so it describes the bytes that are about
        // to be read.
        const native_fs::Info before = src.info();
        if (!before.is_regular())
            throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                    "not a regular file");
        if (before.size == 0) return std::nullopt;  // an empty copy is never uploaded

        native_fs::remove_file(copy_path);  // a copy left over by an interrupted pass
        // Creation must be new, so a leftover that could not be removed makes the attempt fail
        // instead of being written into. Mode 0600 keeps the work readable by its owner only.
        native_fs::File dst = native_fs::File::open(copy_path,
                                                    {.read = false,
                                                     .write = true,
                                                     .create = native_fs::Create::create_new,
                                                     .no_follow = true,
                                                     .create_mode = 0600},
                                                    ec);
        if (!dst) throw_code(ec, "open " + log::quote(copy_path));

        const auto hash = make_hash(HASH_SHA224);
        const UploadCopyObserver& hook = services_.on_upload_copy_block;
        std::vector<std::uint8_t> buf(CHECKSUM_BUFFER_SIZE);
        std::int64_t total = 0;
        std::size_t blocks = 0;
        while (true) {
            std::size_t n = 0;
            try {
                n = src.read(buf.data(), buf.size());
            } catch (const std::system_error& e) {
                // Read and write errors are raised again with the path in the text, since the log
                // line in the handler below shows just the message.
                throw_code(e.code(), "read " + log::quote(local_path_));
            }
            if (n == 0) break;
            hash->update(buf.data(), n);
            try {
                dst.write_all(buf.data(), n);
            } catch (const std::system_error& e) {
                throw_code(e.code(), "write " + log::quote(copy_path));
            }
            total += static_cast<std::int64_t>(n);
            ++blocks;
            if (hook) hook(local_path_, blocks);
        }
        // Some write errors, such as a full disk on a network volume, show up only at closing;
        // unchecked, a short copy could pass as complete.
        if (const std::error_code close_ec = dst.close())
            throw_code(close_ec, "close " + log::quote(copy_path));

        // The copy counts only when the local copy held still while it was read: an application
        // in the middle of a save must never have half a file uploaded as the saved version.
        std::optional<native_fs::Info> after_fd;
        // If this second look fails, after_fd stays empty and the copy counts as not stable.
        try {
            after_fd = src.info();
        } catch (const std::system_error&) {
        }
        // The path is checked besides the open file: an application that saves by renaming a new
        // file over the old one leaves the open file untouched, and only the path shows the new
        // version.
        const auto after_path = native_fs::status(local_path_, false, ec);
        const bool stable = after_fd && after_path && total == before.size &&
                            native_fs::same_content_state(before, *after_fd) &&
                            native_fs::same_content_state(before, *after_path);
        if (!stable) {
            log::info("{0} changed while it was copied - upload postponed", ctx, local_path_);
            silent_remove(copy_path);
            return std::nullopt;
        }
        // The time and identity are those from before the reading, which the test above has shown
        // to hold for the bytes copied.
        return UploadCopy{copy_path, hex_digest(*hash), before.mtime.sec, identity_of(before)};
    } catch (const std::exception& e) {
        log::warn("Cannot create upload copy for {0}: {1}", ctx, local_path_, e.what());
        silent_remove(copy_path);
        failed = true;
        return std::nullopt;
    }
}

// Sends the copy and sorts the answer. A connection error is passed on and ends the pass; other
// failures are recorded as a problem and return normally, leaving process_file() to charge the
// budget. Only a 200 moves the record to the new version, so after a failure the copy still counts
// as modified and is sent again.
void QuilletFile::process_push(const UploadCopy& copy) {
    const std::string filename = base_name(local_path_);
    log::info("process_push: {0!r}, {1!r}", ctx, local_path_, fs_path_);
    notify::send_message(notify::Popup::uploading, filename, store_name_);

    std::optional<hc::Response> resp;
    try {
        if (!server_) throw std::runtime_error("no file-server handle");
        resp.emplace(server_->post_file(fs_path_, copy.path));
    } catch (const hc::ConnectionError& e) {
        last_request_ok_ = false;
        upload_refused_for_rights_ = false;
        notify::send_message(notify::Popup::upload_failed, filename, store_name_);
        log::error("Connection Error: {}", ctx, e.what());
        throw;
    } catch (const std::exception& e) {
        last_request_ok_ = false;
        upload_refused_for_rights_ = false;
        set_problem(FileProblem{.code = ProblemCode::upload_failed});
        notify::send_message(notify::Popup::upload_failed, filename, store_name_);
        log::error("Error occurred while uploading: {}", ctx, e.what());
        return;
    }

    const long code = resp->status_code();
    if (code != 200) {
        last_request_ok_ = false;
        // _register_lock_unlock_failed() reads this so that lock failures are still counted when
        // the account may not write, although last_request_ok_ is false then.
        upload_refused_for_rights_ = code == 401 || code == 403;
        log::warn("File upload failed: status({0}), headers({1}), fs_path_({2})", ctx, code,
                  headers_for_log(resp->headers()), fs_path_);
        // With a page open, the 401 waits for a sign-in and the tests further down, which may give
        // the file up, are not reached.
        if (code == 401 && begin_token_wait()) {
            notify::send_message(notify::Popup::upload_failed, filename, store_name_);
            return;
        }
        if (code == 423) {
            // Another user holds the lock: the server keeps the old content.
            const auto held = server_problem();
            // This answer is not searched for a name, so an owner learned by an earlier lock
            // attempt is carried over; otherwise the message would fall back to "another user".
            set_problem(FileProblem{.code = ProblemCode::locked_by_other,
                                    .owner = held && held->code == ProblemCode::locked_by_other
                                                 ? held->owner
                                                 : std::nullopt});
        } else {
            set_problem(FileProblem{.code = ProblemCode::upload_failed, .http_status = code});
        }
        // Giving up on a 401 requires a released lock and a quiet copy. While the user may still
        // be working, the ordinary retries go on. Spending the budget lets process_file() give up
        // in this same pass.
        if (code == 401 && is_ready_for_cleanup()) {
            log::warn("Unauthorized, giving up '{0}' file upload", ctx, fs_path_);
            push_retry_.expend();
            return;
        }
        if (code == 403) {
            // Of the 403 answers, only one marked "prohibited" on a file ready for clean-up spends
            // the budget at once. No 403 shows the failure popup.
            const std::string* ec = resp->headers().find("X-Broval-ErrorCode");
            if (ec && *ec == "prohibited" && is_ready_for_cleanup()) {
                log::warn("Insufficient permissions, giving up '{0}' file upload", ctx, fs_path_);
                push_retry_.expend();
            }
            return;
        }
        notify::send_message(notify::Popup::upload_failed, filename, store_name_);
        return;
    }

    last_request_ok_ = true;
    upload_refused_for_rights_ = false;
    set_problem(std::nullopt);
    log::info("File upload succeeded: status({0}), headers({1}), fs_path_({2})", ctx, code,
              headers_for_log(resp->headers()), fs_path_);
    // The lock half of the status is kept: locked becomes locked_uploaded and downloaded becomes
    // uploaded. pending_delete becomes unlocked_uploaded, so a copy changed late goes through the
    // clean-up conditions again.
    if (is_locked_on_server())
        set_status(FileStatus::locked_uploaded);
    else if (is_lock_released())
        set_status(FileStatus::unlocked_uploaded);
    else
        set_status(FileStatus::uploaded);
    // The values come from the uploaded copy, not from the file as it is now. A save made during
    // the transfer therefore differs from the record and is uploaded by a later pass.
    set_content(copy.mtime, copy.checksum);
    adopt_identity(copy.identity);
    // The page has to reload to show the new version. Until it takes this flag or stops polling,
    // is_refreshed_in_fs() holds back the deletion.
    set_page_refresh(PageRefresh::required);
    commit_state();
    notify::send_message(notify::Popup::uploaded, filename, store_name_);
}

// ---------------------------------------------------------------------------------------------
// Lock and unlock

bool QuilletFile::retain_lock_policy() {
    if (!lock_retry_) return false;  // locking is off for this file for good
    // The first lock is asked for when an open copy has a status without a lock. A renewal is due
    // when the status already says locked but the cache holds no recent success, which is also the
    // case after a restart.
    const bool initial = is_lock_required();
    const bool refresh = !initial && is_open_for_edit() && is_lock_refresh_required();
    if (!initial && !refresh) return false;

    log::info("Retain lock [{0}] {1}: {2}", ctx, initial ? "initial" : "refresh",
              to_text(record_.status), fs_path_);
    const LockAnswer answer = _lock_file();
    set_lock_token(answer.lock_token);
    set_page_refresh(answer.refresh);
    if (!answer.ok && awaiting_new_token()) return true;  // not counted: a sign-in is awaited
    // The second condition is true when the lock attempts have just run out. The status then moves
    // on without a confirmed lock, so editing continues and the file does not ask again.
    if (answer.ok || _register_lock_unlock_failed("Lock")) {
        set_status(is_uploaded() ? FileStatus::locked_uploaded : FileStatus::locked);
        commit_state();
        if (answer.ok) {
            lock_retry_.reset();
            // Only a success is noted, so a renewal that failed stays due and is tried on the next
            // pass.
            services_.locks.update_lock_refresh_timestamp(token_);
            log::info("Lock succeeded: file {0}, lock_token {1}", ctx, fs_path_,
                      record_.lock_token);
        }
    }
    return true;
}

QuilletFile::LockAnswer QuilletFile::_lock_file() {
    // Asks the server for the lock and translates the answer. `ok` false covers both a refusal and
    // a failed request; last_request_ok_ and the problem tell the two apart. Connection errors are
    // passed on to end the pass.
    std::optional<hc::Response> resp;
    try {
        if (!server_) throw std::runtime_error("no file-server handle");
        resp.emplace(server_->lock_file(fs_path_, record_.lock_token));
    } catch (const hc::ConnectionError& e) {
        log::error("Connection Error: {0}", ctx, e.what());
        throw;
    } catch (const std::exception& e) {
        last_request_ok_ = false;
        log::exception("locking failed for: {0}, {1}", ctx, fs_path_, e.what());
        return {};
    }

    const long code = resp->status_code();
    if (code == 200) {
        std::string token;
        try {
            // Only this storage type reports a token in its JSON answer; the others get a fixed
            // one. An answer without a token is still a success, but the page is then not asked to
            // reload.
            if (storage_type_ == STORAGE_TYPE_CFS) {
                const auto body = resp->json();
                if (body.is_object() && body.contains("lock_token"))
                    token = body.at("lock_token").get<std::string>();
            } else {
                token = FALLBACK_LOCK_TOKEN;
            }
        } catch (const std::exception& e) {
            // A 200 whose body cannot be read counts as a failed request, because the lock token
            // may be lost.
            last_request_ok_ = false;
            log::exception("locking failed for: {0}, {1}", ctx, fs_path_, e.what());
            return {};
        }
        last_request_ok_ = true;
        clear_problem(ProblemCode::locked_by_other);
        log::info("received lock token: {0}", ctx, token);
        return {token, token.empty() ? PageRefresh::none : PageRefresh::required, true};
    }
    if (code == 423) {
        // The server did answer, so a lock held elsewhere is charged to the lock attempts and not
        // to the pass budget. The metadata call that follows finds out whether the user can edit
        // all the same, and who holds the lock.
        last_request_ok_ = true;
        bool can_lock = false;
        std::optional<std::string> owner;
        try {
            auto md = server_->get_file_metadata(fs_path_);
            const auto body = md.json();
            // A missing or wrongly typed field throws and lands in the general handler below,
            // while the owner's name is optional and merely stays empty.
            can_lock = body.at("canUserLockFile").get<bool>();
            if (const auto it = body.find("lockedBy");
                it != body.end() && it->is_string() && !it->get<std::string>().empty())
                owner = it->get<std::string>();
        } catch (const hc::ConnectionError& e) {
            log::error("Connection Error while file metadata call: {0}, {1}", ctx, fs_path_,
                       e.what());
            throw;
        } catch (const std::exception& e) {
            last_request_ok_ = false;
            log::exception("File metadata failed for: {0}, {1}", ctx, fs_path_, e.what());
            return {};
        }
        // The 423 is overruled when the server says this user can lock the file: the result is a
        // success with the fallback token, and the page has nothing to reload.
        if (can_lock) {
            log::error("User {0} can still edit the file {1}", ctx, username_, fs_path_);
            clear_problem(ProblemCode::locked_by_other);
            return {FALLBACK_LOCK_TOKEN, PageRefresh::none, true};
        }
        log::warn("{0} is locked on the server by {1}", ctx, fs_path_,
                  owner.value_or("another user"));
        set_problem(FileProblem{.code = ProblemCode::locked_by_other, .owner = owner});
        return {};
    }
    log::error("locking failed for file {0}: {1} {2}", ctx, fs_path_, code,
               headers_for_log(resp->headers()));
    // The wait begins only if a page is polling. retain_lock_policy() sees it through
    // awaiting_new_token() and then does not count the attempt.
    if (code == 401) begin_token_wait();
    return {};
}

bool QuilletFile::_register_lock_unlock_failed(const std::string& action) {
    // A lock failure counts only while requests otherwise work, or when the upload was refused for
    // missing rights. General server trouble is thus left to the pass budget and does not switch
    // locking off. Returns true once the attempts are used up.
    if (!(last_request_ok_ || upload_refused_for_rights_)) return false;
    lock_retry_.delay();
    log::warn("{0} failed: file {1} - attempt {2}", ctx, action, fs_path_, lock_retry_.attempt);
    if (!lock_retry_) {
        log::warn("Disabling lock/unlock policies after {0} failed attempts", ctx,
                  MAX_LOCK_ATTEMPTS);
        return true;
    }
    return false;
}

bool QuilletFile::release_lock_policy() {
    // Releases the lock once no application holds the copy. The result says whether an unlock was
    // requested. A failure normally leaves the status locked, so the next pass tries again.
    if (is_open_for_edit() || !is_locked_on_server()) return false;
    log::info("process_unlock: {0!r}, {1!r}", ctx, local_path_, fs_path_);
    const LockAnswer answer = _unlock_file();
    set_lock_token(answer.lock_token);
    set_page_refresh(answer.refresh);
    if (!answer.ok && awaiting_new_token()) return true;  // not counted: a sign-in is awaited
    // The status also moves on when either budget is exhausted; otherwise a lock that cannot be
    // released would keep the file from ever being cleaned up.
    if (answer.ok || _register_lock_unlock_failed("Unlock") || !push_retry_) {
        set_status(is_uploaded() ? FileStatus::unlocked_uploaded : FileStatus::unlocked);
        commit_state();
        if (answer.ok) lock_retry_.reset();
    }
    return true;
}

QuilletFile::LockAnswer QuilletFile::_unlock_file() {
    std::optional<hc::Response> resp;
    try {
        if (!server_) throw std::runtime_error("no file-server handle");
        resp.emplace(server_->unlock_file(fs_path_, record_.lock_token));
    } catch (const hc::ConnectionError& e) {
        log::error("Connection Error: {0}", ctx, e.what());
        throw;
    } catch (const std::exception& e) {
        last_request_ok_ = false;
        log::error("unlocking failed: {0}, {1}", ctx, fs_path_, e.what());
        return {};
    }
    const long code = resp->status_code();
    // A 404 means there is nothing left on the server to unlock, so it is as good as a success.
    if (code == 200 || code == 404) {
        last_request_ok_ = true;
        return {"", PageRefresh::required, true};
    }
    log::error("unlocking failed: {0}, {1}", ctx, fs_path_, code);
    if (code == 401) begin_token_wait();
    return {};
}

// ---------------------------------------------------------------------------------------------
// Removal and rescue

bool QuilletFile::delete_local_file_policy() {
    // Removes the copy once the server has everything and nobody uses it. True means that the copy
    // and its folder have been dealt with; false leaves the file for later passes.
    if (is_open_for_edit() || is_modified() || !is_ready_for_cleanup()) return false;
    // The intention is stored before anything is deleted, so a restart in between finds a record
    // that still qualifies for removal.
    if (record_.status != FileStatus::pending_delete) {
        set_status(FileStatus::pending_delete);
        commit_state();
    }
    if (is_refreshed_in_fs()) return process_delete(false);
    return false;
}

// Deletes or rescues the copy, then rescues other work in its folder, then removes the folder.
// Without give_up a changed copy stops the deletion; with it, the copy is moved to the rescue
// folder. False means that something was kept, and the call can be repeated later.
bool QuilletFile::process_delete(bool give_up) {
    log::info("process_delete: {0!r}, {1!r}", ctx, local_path_, fs_path_);
    try {
        std::error_code ec;
        if (const auto st = native_fs::status(local_path_, false, ec)) {
            if (st->is_regular()) {
                // Deleted only when it holds exactly the recorded version: the same time and the
                // same content (two saves within one second keep the same whole-second time).
                bool unchanged = sanitized_stat(local_path_).mtime == record_.mtime;
                // The content is read only when the times agree, as a different time already shows
                // a change.
                if (unchanged) {
                    const std::string sum = get_own_checksum();
                    if (sum.empty() || sum != record_.checksum) {
                        unchanged = false;
                        // Leaves a verdict for is_modified(), so that a pass which sees this same
                        // identity treats the copy as changed and uploads it.
                        modified_identity_ = identity_of(*st);
                        log::info("{0} content differs from the recorded version", ctx,
                                  local_path_);
                    }
                }
                if (!unchanged) {
                    if (give_up) {
                        if (rescued_checksum_ && get_own_checksum() == *rescued_checksum_) {
                            // The rescue folder holds this very content already (rescued while
                            // an application still held the copy).
                            if (const auto rm_ec = native_fs::remove_file(local_path_))
                                throw fs::filesystem_error("unlink",
                                                           native_fs::to_path(local_path_), rm_ec);
                        } else if (!_move_to_desktop_and_notify(local_path_)) {
                            // Whatever its name, the edited copy is the user's work: without a
                            // rescue it stays, and so does its folder.
                            log::warn("Cannot rescue {0!r} - the file and its folder are kept", ctx,
                                      local_path_);
                            return false;
                        }
                    } else {
                        // The change arrived after the caller's checks. The copy stays where it
                        // is, and the upload policy takes it up on a later pass.
                        log::info(
                            "File modification detected during delete {0} - postponing "
                            "operation",
                            ctx, local_path_);
                        return false;
                    }
                } else if (const auto rm_ec = native_fs::remove_file(local_path_)) {
                    throw fs::filesystem_error("unlink", native_fs::to_path(local_path_), rm_ec);
                }
            } else if (st->is_symlink()) {
                // A link holds no saved bytes of its own; what it points to is left alone.
                log::info("Local copy {0!r} is a symbolic link - removing the link", ctx,
                          local_path_);
                if (const auto rm_ec = native_fs::remove_file(local_path_))
                    throw fs::filesystem_error("unlink", native_fs::to_path(local_path_), rm_ec);
            } else {
                // A folder (or another kind of entry) in its place: the files in it are rescued
                // with the other leftovers below.
                log::info("Local copy {0!r} is no longer a regular file", ctx, local_path_);
            }
        } else if (native_fs::is_not_found(ec)) {
            // A missing copy is no failure: there may still be other files in the folder to
            // rescue.
            log::info("Path does not exist {0}, continue with cleanup", ctx, local_path_);
        } else {
            throw fs::filesystem_error("lstat", native_fs::to_path(local_path_), ec);
        }
    } catch (const std::exception& e) {
        log::warn("Unable to delete: {0!r}, {1}", ctx, local_path_, e.what());
        return false;
    }
    log::info("Deleted: {0!r}", ctx, local_path_);

    const std::string folder = folder_of(local_path_);
    // The last check before a recursive removal; the path comes from the stored record and is not
    // taken at its word.
    if (!is_private_edit_folder(folder)) {
        log::warn("Not removing {0!r}: not a folder of an edited copy", ctx, folder);
        return false;
    }
    // Must come before remove_all, which would destroy whatever had not been moved. The copy's own
    // path is included this time, so files in a folder that took its place are rescued as well.
    if (!move_non_uploaded_files(false)) return false;
    std::error_code ec;
    fs::remove_all(native_fs::to_path(folder), ec);
    log::info("Deleted: {0!r}", ctx, folder);
    return true;
}

void QuilletFile::preserve_unexpected_files_policy() {
    // Searching the folder is spread out over the passes: with an interval of 10 it happens on
    // passes 10, 20, 30 and so on.
    if (processing_counter_ % PRESERVE_UNEXPECTED_POLICY_INTERVAL != 0) return;
    // Files close to removal are left out, because process_delete() rescues the leftovers itself.
    if (!local_file_status_.is_deleted && !is_ready_for_cleanup()) move_non_uploaded_files(true);
}

bool QuilletFile::move_non_uploaded_files(bool exclude_local_path) {
    const std::string folder = folder_of(local_path_);
    if (!is_private_edit_folder(folder)) return false;
    // Canonical paths are compared, since the search may spell the copy's path differently, and
    // the copy would then be moved away during editing.
    const std::string own = canonical_path(local_path_);
    bool all_moved = true;
    for (const auto& path : dataguard::find_non_temp_files(folder, !exclude_local_path)) {
        if (exclude_local_path && canonical_path(path) == own) continue;
        log::info("Found non-uploaded file in {0}", ctx, path);
        // One failure does not stop the loop, so the other files are still rescued. The false
        // result makes process_delete() keep the folder.
        if (!_move_to_desktop_and_notify(path)) all_moved = false;
    }
    return all_moved;
}

bool QuilletFile::_move_to_desktop_and_notify(const std::string& path,
                                              std::optional<std::string> as_name) {
    // A snapshot lies under an internal file name, so its caller passes the name the user knows.
    const std::string name = as_name ? *as_name : base_name(path);
    const auto slash = fs_path_.rfind('/');
    // The rescued file keeps its place on the server: with fs_path_ "/Shared/docs/a.docx" and the
    // name "b.txt" the target is "/Shared/docs/b.txt". Without a slash it is "/b.txt".
    const std::string target =
        (slash == std::string::npos ? std::string() : fs_path_.substr(0, slash)) + "/" + name;
    // A record whose user row is gone still gets a folder of its own in the rescue folder.
    const std::string user_domain =
        username_.value_or("unknown") + "@" + domain_.value_or("unknown");
    const auto moved_to = dataguard::move_to_desktop(user_domain, path, target);
    if (!moved_to) return false;
    {
        // The new place and the unread mark are set together, so a page that already read about an
        // earlier rescue is told of this one too.
        std::lock_guard g(record_lock_);
        rescued_path_ = *moved_to;
        rescued_read_ = false;
    }
    const std::string cfs_url = server_ ? server_->cfs_url() : domain_.value_or("");
    notify::send_message(notify::Popup::moving_to_desktop, name, store_name_,
                         "Quillet could not save " + name,
                         {{"cfs_url", cfs_url}, {"folder", folder_of(*moved_to)}});
    return true;
}

void QuilletFile::mark_given_up() {
    // Stored before given_up_ is set, which lives in memory only: after a restart the record still
    // says that the lock is gone and removal is pending.
    set_status(FileStatus::pending_delete);
    set_lock_token("");
    commit_state();
    given_up_ = true;
    // From now on the pass budget only spaces the attempts to rescue work that could not be
    // moved; the passes that wait for the application to let go run every tick.
    push_retry_.reset();
}

PassOutcome QuilletFile::finish_giving_up() {
    // Decides what can be done now: a snapshot while an application holds the copy, otherwise the
    // final removal with a rescue. process_file() comes back here on each pass until the file is
    // discarded.
    if (!local_file_status_.is_deleted && is_open_for_edit()) {
        // An application still holds the copy: removing it (or its folder, with the editor's
        // swap and lock files) would make its next save fail. The work saved so far is rescued
        // as a snapshot; the copy and its folder stay until the application lets go.
        rescue_snapshot();
        return PassOutcome::kept;
    }
    if (process_delete(true)) return PassOutcome::discarded;
    // Unsaved work that could not be rescued is never dropped: the file stays recorded, and after
    // the pass pause the rescue is tried again.
    push_retry_.delay();
    log::warn("Cannot give up {0!r} yet: its work could not be moved to the rescue folder", ctx,
              local_path_);
    return PassOutcome::kept;
}

void QuilletFile::rescue_snapshot() {
    if (!is_modified()) return;  // the server holds what the copy holds
    // A snapshot that could not be made or moved is tried again after a pause, not every pass.
    if (copy_retry_.attempt > 0 && !copy_retry_.wait(0)) return;
    bool failed = false;
    const auto copy = prepare_upload_copy(failed);
    // Only an error brings the pause. A copy caught in the middle of a save is tried on the next
    // pass.
    if (failed) copy_retry_.delay();
    if (!copy) return;  // mid-save, empty or unreadable: tried again on a later pass
    // The server or the rescue folder already has this content. While the file is given up it
    // stays modified, so without this test each pass would rescue the same version again.
    if (copy->checksum == record_.checksum || copy->checksum == rescued_checksum_) {
        silent_remove(copy->path);
        return;
    }
    if (_move_to_desktop_and_notify(copy->path, base_name(local_path_))) {
        copy_retry_.reset();
        // Remembered for two readers: the test above, and process_delete(), which deletes a copy
        // with this content instead of rescuing it a second time.
        rescued_checksum_ = copy->checksum;
        log::info("Rescued a snapshot of {0!r}; the copy stays while an application holds it", ctx,
                  local_path_);
    } else {
        copy_retry_.delay();
        silent_remove(copy->path);
    }
}

// Gives up from outside a pass. When it answers false, given_up_ is already set and later passes
// finish the work.
bool QuilletFile::give_up_processing() {
    mark_given_up();
    return finish_giving_up() == PassOutcome::discarded;
}

// Hashes the copy as an access of the service's own, so the watcher does not take it for an
// application. An empty result means it could not be read, which callers must treat as "not shown
// to be unchanged".
std::string QuilletFile::get_own_checksum() {
    HoldWatcher::OwnAccess own;
    if (watching_) own = services_.holds->own_access(local_path_);
    std::string sum = get_checksum(watching_ ? own.path() : local_path_);
    if (!sum.empty()) own.opened();
    return sum;
}

// ---------------------------------------------------------------------------------------------
// Stale-file clean-up

std::vector<std::string> cleanup(EditServices& services) {
    // Goes through the stored records and removes stale copies. The files are built directly, not
    // with build(), so they have no server client and no watch, and nothing is uploaded or
    // unlocked here. Returns the names of copies kept because they are open or changed.
    std::vector<std::string> kept;
    for (const auto& record : services.records.all()) {
        try {
            QuilletFile file(record, services);
            file.ctx = CTX_UTIL;
            // The names only serve the rescue folder and messages, so a record without a user row
            // is still processed.
            if (const auto user = services.records.user(file.local_user_id())) {
                file.username_ = user->username;
                file.set_broval_domain(*user);
            }
            // The tests below read observed state; without this look every copy would seem closed
            // and unchanged.
            file.update_local_file_status();
            if (file.is_open_for_edit() || file.is_modified()) {
                kept.push_back(base_name(file.local_path()));
                continue;
            }
            // A copy that is neither released nor very old may still belong to work in progress,
            // so it is preserved together with its record.
            if (file.is_lock_released() || file.is_very_old()) {
                log::info("Stale file detected: {0} - deleting", CTX_UTIL, file.to_string());
                try {
                    // The record stays until every leftover beside the copy is rescued: without
                    // it the folder would never be looked at again.
                    if (file.process_delete())
                        services.records.remove(file.local_path(), file.local_user_id());
                    else
                        log::warn("Cannot clean up {0!r} yet - kept for the next start", CTX_UTIL,
                                  file.local_path());
                } catch (const std::exception& e) {
                    log::error("Cannot cleanup stale file: {0}", CTX_UTIL, e.what());
                }
            } else {
                log::warn("Stale file detected: {0} - preserving", CTX_UTIL, file.to_string());
            }
        } catch (const std::exception& e) {
            // Handled for each record separately, so one damaged record does not keep the others
            // from being cleaned up.
            log::error("Cannot cleanup stale file: {0}", CTX_UTIL, e.what());
        }
    }
    return kept;
}

void remove_unclaimed_folders(EditServices& services) {
    // Rescues and removes folders that no record refers to. The records must be complete when this
    // runs: a folder made for an edit whose record is not yet stored would count as unclaimed.
    const std::string temp = get_temp_folder(false);
    std::set<std::string> claimed;
    for (const auto& record : services.records.all())
        claimed.insert(canonical_path(folder_of(record.local_path)));
    std::error_code ec;
    fs::directory_iterator it(native_fs::to_path(temp), ec);
    // If the temporary folder cannot be listed, ec is set and the loop does not run. The same test
    // ends it when a later step fails.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // Links are skipped before anything is searched or removed, so what they point to stays
        // untouched. Plain files directly in the temporary folder are left as well.
        if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
        const fs::path dir = it->path();
        const std::string folder = native_fs::from_path(dir);
        if (claimed.count(canonical_path(folder))) continue;
        bool all_moved = true;
        for (const auto& path : dataguard::find_non_temp_files(folder, false)) {
            // An unfinished download holds no work of the user, so it is not rescued and goes with
            // the folder.
            if (path.ends_with(http_client::Response::DOWNLOAD_SUFFIX)) continue;
            const std::string rel =
                native_fs::to_path(path).lexically_relative(dir).generic_string();
            log::info("Found work in a folder no edit owns: {0}", CTX_UTIL, path);
            const std::string name = base_name(path);
            // Without a record the user and the server path are unknown. The path inside the
            // folder is kept instead, so "x/a.txt" is rescued as "/x/a.txt" and files of the same
            // name in different subfolders stay distinct.
            if (dataguard::move_to_desktop("unknown@unknown", path, "/" + rel)) {
                notify::send_message(notify::Popup::moving_to_desktop, name, std::nullopt,
                                     "Quillet could not save " + name, {{"cfs_url", ""}});
            } else {
                all_moved = false;
            }
        }
        // As long as one file could not be moved, the whole folder stays, and a later call can try
        // again.
        if (!all_moved) {
            log::warn("Keeping {0!r}: its work could not be moved to the rescue folder", CTX_UTIL,
                      folder);
            continue;
        }
        std::error_code rm_ec;
        fs::remove_all(dir, rm_ec);
        if (rm_ec)
            log::warn("Cannot remove {0!r}: {1}", CTX_UTIL, folder, rm_ec.message());
        else
            log::info("Removed a folder no edit owns: {0!r}", CTX_UTIL, folder);
    }
}

}  // namespace quillet
