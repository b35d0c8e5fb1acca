/*
 * Keeps a locally edited copy of a server file in step with the server, from upload and locking to
 * the removal of the copy. update_local_file_status() records what the disk shows, and
 * process_file() then runs the upload, lock, unlock, delete and rescue policies on that
 * observation. The policies share the status, the recorded mtime and checksum, and the
 * push_success and push_forbidden results of the latest requests; commit_state() writes the record
 * to the database. Status and refresh flag have accessors under ui_lock_ for the web page's side.
 * cleanup() applies the same predicates to stored rows without uploading anything.
 */
#include "monitor/quillet_file.hpp"

#include <botan/hash.h>
#include <botan/hex.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "api/api.hpp"
#include "const/client_const.hpp"
#include "const/path_const.hpp"
#include "dataguard/dataguard.hpp"
#include "db/db_const.hpp"
#include "http_client/exceptions.hpp"
#include "lock_cache/lock_cache.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "util/clock.hpp"
#include "util/config.hpp"
#include "util/files.hpp"
#include "util/fs_native.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
namespace hc = http_client;

// Guards g_block_hook. The copy loop takes its own copy of the hook under this lock and calls it
// after releasing it, so a hook may call the setter without a deadlock.
std::mutex g_hook_lock;
std::function<void(const std::string&, std::size_t)> g_block_hook;

std::string base_name(const std::string& path) {
    return native_fs::from_path(native_fs::to_path(path).filename());
}

std::string folder_of(const std::string& path) {
    return native_fs::from_path(native_fs::to_path(path).parent_path());
}

// The time is in nanoseconds, so two saves within one second can be told apart, which the record's
// whole-second mtime cannot do.
FileIdentity identity_of(const native_fs::Info& st) {
    return {st.size, st.mtime_ns()};
}

[[noreturn]] void throw_code(const std::error_code& ec, const std::string& what) {
    throw std::system_error(ec, what);
}

// Response headers for a log line, with the values of cookies the server sets masked.
std::string headers_for_log(const hc::Headers& headers) {
    // Masking works on a copy, because process_push() still reads the response's own headers after
    // logging them.
    hc::Headers shown = headers.copy();
    for (auto& [name, value] : shown)
        if (ascii_lower(name) == "set-cookie") value = "***";
    return shown.str();
}

// The folder of an edited copy may be removed as a whole only when it lies strictly inside the
// service's temporary folder: a damaged record must never make the service empty another folder.
bool is_private_edit_folder(const std::string& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    // Both paths are made canonical first, so links and ".." in a recorded path are resolved
    // before the two are compared.
    const fs::path temp = fs::weakly_canonical(native_fs::to_path(get_temp_folder(false)), ec);
    if (ec || temp.empty()) return false;
    const fs::path dir = fs::weakly_canonical(native_fs::to_path(folder), ec);
    if (ec) return false;
    // With the temporary folder /t/q, the folder /t/q/ab gives "ab" and is accepted, /t/q itself
    // gives "." and is refused, and /t/x gives "../x" and is refused by its first component.
    const auto rel = dir.lexically_relative(temp);
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

std::string optional_text_repr(const std::optional<std::int64_t>& v) {
    return v ? std::to_string(*v) : "None";
}

}  // namespace

const char* DiscardFileException::what() const noexcept {
    return "DiscardFileException";
}

void set_upload_copy_block_hook_for_tests(
    std::function<void(const std::string& local_path, std::size_t blocks)> hook) {
    std::lock_guard g(g_hook_lock);
    g_block_hook = std::move(hook);
}

// ---------------------------------------------------------------------------------------------
// LocalFileStatus

LocalFileStatus::LocalFileStatus(std::string p) : path(std::move(p)) {
    const fs::path fp = native_fs::to_path(path);
    std::vector<std::string> parts;
    // The root directory is left out: it would count as one of the three components and add a
    // slash of its own.
    for (const auto& c : fp)
        if (!c.empty() && c != fp.root_directory()) parts.push_back(native_fs::from_path(c));
    // Keeps the last three components for log lines: /a/b/c/d.txt becomes b/c/d.txt, while a path
    // of three or fewer components keeps them all.
    const std::size_t from = parts.size() > 3 ? parts.size() - 3 : 0;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (i > from) short_path += "/";
        short_path += parts[i];
    }
}

// Merges one observation into the status. An empty optional means "not observed" and leaves that
// field and its change time alone; new_size is used only together with new_mtime. Each change time
// moves only when its own value changes, and the result tells whether anything did.
bool LocalFileStatus::update(std::optional<std::int64_t> new_mtime, std::int64_t new_size,
                             std::optional<bool> new_is_locked, std::optional<bool> new_is_deleted,
                             std::optional<std::int64_t> new_mtime_ns) {
    const double now = get_clock().time();
    bool changed = false;
    if (new_mtime) {
        // Without a nanosecond time the whole second stands in for it: an mtime of 5 gives
        // 5000000000.
        const std::int64_t ns = new_mtime_ns.value_or(*new_mtime * 1'000'000'000);
        if (*new_mtime != mtime || ns != mtime_ns || new_size != size) {
            mtime = *new_mtime;
            mtime_ns = ns;
            size = new_size;
            mtime_updated = now;
            changed = true;
        }
    }
    if (new_is_locked && *new_is_locked != is_locked) {
        is_locked = *new_is_locked;
        is_locked_updated = now;
        changed = true;
    }
    if (new_is_deleted && *new_is_deleted != is_deleted) {
        is_deleted = *new_is_deleted;
        is_deleted_updated = now;
        changed = true;
    }
    // This moves on every call, changed or not. should_cleanup() and is_not_changed_recently()
    // measure up to this moment and not up to the current time, so they advance only with new
    // observations.
    checked = now;
    if (!changed) return false;
    updated = now;
    log::info("Local file status changed: {0}", CTX_MONITOR, to_string());
    return true;
}

bool LocalFileStatus::should_cleanup() const {
    // The observation that first finds the file missing sets both times to the same value, so the
    // delay has to pass before a later observation makes this true. A file that reappears clears
    // is_deleted and ends the wait.
    return is_deleted && is_deleted_updated + FILE_CLEANUP_DELAY < checked;
}

bool LocalFileStatus::is_not_changed_recently() const {
    // Any change restarts this wait, not only a save: closing the file in the application changes
    // is_locked and so moves the updated time as well.
    return updated + FILE_CHANGED_RECENTLY_TIME < checked;
}

std::string LocalFileStatus::to_string() const {
    auto when = [](double t) { return timestamp_to_str(t).value_or("None"); };
    auto flag = [](bool b) { return b ? "True" : "False"; };
    return log::quote(short_path) + ": mtime: " + std::to_string(mtime) + " (" +
           when(mtime_updated) + ") is_locked: " + flag(is_locked) + " (" +
           when(is_locked_updated) + ") is_deleted: " + flag(is_deleted) + " (" +
           when(is_deleted_updated) + ")";
}

// ---------------------------------------------------------------------------------------------
// QuilletFile: record, handle, text

QuilletFile::QuilletFile(const db::FileRow& row)
    : local_path(std::get<0>(row)),
      fs_path(std::get<1>(row)),
      mtime(std::get<2>(row)),
      checksum(std::get<3>(row)),
      status(std::get<4>(row)),
      fs_refresh(std::get<5>(row)),
      lock_token(std::get<6>(row)),
      local_user_id(std::get<7>(row)),
      local_file_token(std::get<8>(row)),
      local_file_status(std::get<0>(row)),
      last_ui_check(get_clock().time()),
      lock_retry(1.0, std::nullopt, MAX_LOCK_ATTEMPTS),
      push_retry(1.0, static_cast<double>(get_local_config().retry_connection_interval),
                 MAX_RETRIES),
      ctx(CTX_MONITOR) {}

// Turns a database row into a usable object, or returns nullptr when that fails, so callers must
// check the result. The whole row is logged on failure, because set_broval_obj() may already have
// removed it from the database.
std::shared_ptr<QuilletFile> QuilletFile::build(const db::FileRow& row) {
    try {
        auto file = std::make_shared<QuilletFile>(row);
        file->set_broval_obj();
        return file;
    } catch (const std::exception&) {
        const auto& [lp, fp, mt, cs, st, rf, lt, uid, tok] = row;
        const std::string text = "(" + log::quote(lp) + ", " + log::quote(fp) + ", " +
                                 std::to_string(mt) + ", " + log::quote(cs) + ", " +
                                 log::quote(st) + ", " + log::quote(rf) + ", " + log::quote(lt) +
                                 ", " + std::to_string(uid) + ", " + std::to_string(tok) + ")";
        log::exception("Cannot load QuilletFile: {0}", CTX_MONITOR, log::FmtArg::text(text, text));
        return nullptr;
    }
}

// Looks up the record's user and creates the file-server handle from that row. On a failure the
// record is deleted from the database and the exception is passed on, which build() turns into a
// null result.
void QuilletFile::set_broval_obj() {
    try {
        const auto user = db::get_user_details(local_user_id);
        if (!user)
            throw std::runtime_error("no user row for local_user_id " +
                                     std::to_string(local_user_id));
        // The result is not needed here: a missing domain does not prevent the handle, and the
        // rescue code puts "unknown" in its place.
        set_broval_domain(*user);
        username = std::get<1>(*user);
        storage_type = std::get<0>(*user);
        store_name = notify::DEFAULT_STORE;
        broval_obj = api::get_broval_obj(std::get<1>(*user), std::get<2>(*user));
    } catch (const std::exception& e) {
        log::exception("Failed to create broval_obj: {}", ctx, e.what());
        db::delete_file(local_path, local_user_id);
        log::exception("Cleaned db entry for {!r} {}", ctx, fs_path, local_user_id);
        throw;
    }
}

// On failure the domain keeps its earlier value and nothing is thrown, so callers can go on
// without one.
bool QuilletFile::set_broval_domain(const db::UserRow& user_row) {
    try {
        const std::string& url = std::get<2>(user_row);
        auto d = get_broval_domain(url);
        if (!d) {
            log::warn("Cannot find domain name for {!r}", ctx, url);
            return false;
        }
        domain = *d;
        return true;
    } catch (const std::exception&) {
        log::exception("Cannot set broval username", ctx);
        return false;
    }
}

std::string QuilletFile::to_string() const {
    return "<QuilletFile: " + log::quote(local_path) + " " + log::quote(fs_path) + " " + status +
           ">";
}

// ---------------------------------------------------------------------------------------------
// The web page's side: status and refresh flag under the UI lock

bool QuilletFile::get_and_clear_fs_refresh() {
    // Each call also proves that the web page is still asking. is_refreshed_in_fs() reads this
    // time to decide whether waiting for the page still makes sense.
    last_ui_check = get_clock().time();
    std::string taken;
    {
        std::lock_guard g(ui_lock_);
        // Reading and clearing happen under one lock, so a flag set by a policy at the same moment
        // is either returned now or kept for the next call, and a single flag is reported once.
        taken = std::exchange(fs_refresh, std::string());
    }
    return taken == FS_REFRESH_REQUIRED;
}

// Returns a copy made under the lock, since set_status() may replace the string right afterwards.
std::string QuilletFile::status_text() {
    std::lock_guard g(ui_lock_);
    return status;
}

void QuilletFile::set_status(const std::string& value) {
    std::lock_guard g(ui_lock_);
    status = value;
}

void QuilletFile::set_fs_refresh(const std::string& value) {
    std::lock_guard g(ui_lock_);
    fs_refresh = value;
}

std::string QuilletFile::fs_refresh_text() {
    std::lock_guard g(ui_lock_);
    return fs_refresh;
}

// ---------------------------------------------------------------------------------------------
// Predicates

bool QuilletFile::is_open_for_edit() const {
    // Besides the lock itself this needs a time at which update() saw the lock state change, so a
    // record that has not been observed yet does not count as open.
    return local_file_status.is_locked && local_file_status.is_locked_updated > 0;
}

bool QuilletFile::is_modified() const {
    // Until an observation has set the time, nothing is known about the file, so a freshly loaded
    // record does not count as modified.
    if (local_file_status.mtime_updated <= 0) return false;
    // Any difference counts, in both directions: with a recorded mtime of 100, a file showing 99
    // is as modified as one showing 101. A record without an mtime counts as modified too.
    if (!mtime || local_file_status.mtime != *mtime) return true;
    // The same whole second as the record: the content decides (two saves within one second).
    return modified_identity_ && *modified_identity_ == local_file_status.identity();
}

bool QuilletFile::is_very_old() const {
    // The age comes from the file's own mtime and is judged only after an observation; an mtime
    // that was never filled in would otherwise look extremely old.
    return local_file_status.mtime_updated > 0 &&
           get_clock().time() - static_cast<double>(local_file_status.mtime) >
               static_cast<double>(get_local_config().file_delete_max_timeout);
}

// Asks for the first lock only. Once the status is one of the locked ones this turns false, and
// renewals are decided by is_lock_refresh_required().
bool QuilletFile::is_lock_required() const {
    return (status == STATUS_DOWNLOADED || status == STATUS_UPLOADED) && is_open_for_edit();
}

bool QuilletFile::is_locked_in_fs() const {
    return status == STATUS_LOCKED || status == STATUS_LOCKED_AND_UPLOADED;
}

// A pending deletion counts as released, so a removal that was interrupted or put off still passes
// is_ready_for_cleanup() in later passes.
bool QuilletFile::is_lock_released() const {
    return status == STATUS_UNLOCKED || status == STATUS_UNLOCKED_AND_UPLOADED ||
           status == STATUS_PENDING_DELETE;
}

// The lock and unlock steps use this to carry the upload through a status change: uploaded becomes
// locked-and-uploaded and then unlocked-and-uploaded, while downloaded becomes locked and then
// unlocked.
bool QuilletFile::is_uploaded() const {
    return status == STATUS_UPLOADED || status == STATUS_UNLOCKED_AND_UPLOADED ||
           status == STATUS_LOCKED_AND_UPLOADED;
}

bool QuilletFile::is_ready_for_cleanup() const {
    return is_lock_released() && local_file_status.is_not_changed_recently();
}

bool QuilletFile::is_lock_refresh_required() const {
    return lock_cache::need_lock_refresh(local_file_token);
}

// Holds back the deletion until the web page has fetched the refresh flag. An empty flag means
// there is nothing to wait for.
bool QuilletFile::is_refreshed_in_fs() {
    {
        // The block releases the lock before set_fs_refresh() below takes it again.
        std::lock_guard g(ui_lock_);
        if (fs_refresh.empty()) return true;
    }
    // The constructor sets last_ui_check to the current time, so a reloaded record gives the page
    // the full timeout before its flag is dropped.
    if (last_ui_check.load() + UI_REFRESH_WAIT_TIMEOUT < get_clock().time()) {
        log::info("WebUI didn't check status of {0} for {1} sec - disabling UI refresh", CTX_PROC,
                  fs_path, UI_REFRESH_WAIT_TIMEOUT);
        set_fs_refresh("");
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Observation

bool QuilletFile::update_local_file_status() {
    std::error_code stat_ec;
    std::optional<native_fs::Info> st = native_fs::status(local_path, false, stat_ec);
    // A failed look at the path counts as deleted whatever the error was. That is only an
    // observation: process_delete() looks again later and tells a missing file from other errors.
    if (!st || !st->is_regular()) {
        // Missing, or no longer a regular file (a folder, or a link that could point anywhere).
        return local_file_status.update(std::nullopt, 0, std::nullopt, true);
    }
    const bool open = is_locked(local_path);
    std::optional<std::int64_t> seen_mtime;
    std::optional<std::int64_t> seen_ns;
    std::int64_t seen_size = 0;
    try {
        if (st->atime.sec < 1 || st->mtime.sec < 1 || st->ctime.sec < 1) {
            // Times before 1970 are repaired first, as everywhere else.
            sanitized_stat(local_path);
            // The repair changed the times on disk, so they are read again; the earlier result
            // still holds the old values.
            st = native_fs::status(local_path, false, stat_ec);
            if (!st) throw fs::filesystem_error("lstat", native_fs::to_path(local_path), stat_ec);
        }
        seen_mtime = st->mtime.sec;
        seen_ns = st->mtime_ns();
        seen_size = st->size;
    } catch (const std::exception& e) {
        log::warn("{}", CTX_MONITOR, "Cannot stat file " + local_path + ": " + e.what());
    }
    // If reading the times failed, seen_mtime is empty: the old mtime and size stay, while the
    // lock state is still recorded and the file counts as present.
    const bool changed = local_file_status.update(seen_mtime, seen_size, open, false, seen_ns);
    // Has to follow update(), because the check works on the identity that update() has just
    // stored.
    if (seen_mtime) check_content_of_observed_copy();
    return changed;
}

void QuilletFile::check_content_of_observed_copy() {
    // Only equal whole seconds need a look at the content; another mtime already makes
    // is_modified() true. Example: the record says 100 and the file was saved at 100.2 and again
    // at 100.8, so both saves show 100 and only the checksum can tell them apart.
    if (!mtime || local_file_status.mtime != *mtime) return;
    const FileIdentity id = local_file_status.identity();
    // Each identity is hashed once, so an unchanged file is not read again on every pass. The two
    // identities are not part of commit_state(), so a reloaded record is hashed afresh.
    if (verified_identity_ == id || modified_identity_ == id) return;
    // Read once per identity: an unreadable copy cannot be shown to be unchanged.
    const std::string sum = get_checksum(local_path);
    if (!sum.empty() && sum == checksum) {
        verified_identity_ = id;
    } else {
        modified_identity_ = id;
        log::info("{0} content differs from the recorded version within the same second", ctx,
                  local_path);
    }
}

// Marks this exact state of the file as equal to the record. Callers pass the identity taken when
// the upload copy was made, not the current one, so a save that came later still gets its own
// check.
void QuilletFile::adopt_identity(const FileIdentity& identity) {
    verified_identity_ = identity;
    modified_identity_.reset();
}

// ---------------------------------------------------------------------------------------------
// A pass

void QuilletFile::process_file() {
    // The counter paces preserve_unexpected_files_policy(). copy_failed_ describes this pass
    // alone, whereas push_success keeps its value from earlier passes until a request sets it
    // again.
    ++processing_counter;
    copy_failed_ = false;

    // A missing file is neither uploaded nor locked. Until should_cleanup() agrees the pass does
    // nothing, which leaves an application time to put the file back during a save.
    if (local_file_status.is_deleted) {
        if (local_file_status.should_cleanup()) {
            log::info("Cleanup file {0!r} {1} - missing for 60 sec", ctx, fs_path, local_user_id);
            // With give_up set, a changed file that turns up again at this moment is moved to the
            // rescue folder instead of stopping the clean-up. The exception tells the caller that
            // this file is finished.
            if (process_delete(true)) throw DiscardFileException();
            // Work left in the folder could not be rescued: the file stays recorded and the
            // clean-up is tried again after the pass pause.
            push_retry.delay();
            log::warn("Cannot clean up the folder of {0!r} - retry after {1} seconds", ctx,
                      local_path, static_cast<std::int64_t>(push_retry.sleep));
        }
        return;
    }

    // The order matters: the upload comes before the unlock, so a last save goes up while the
    // server lock is still held, and the deletion comes after both because it depends on the
    // status they leave behind.
    upload_file_policy();
    // The unlock is tried only when no lock request was made in this pass.
    if (!retain_lock_policy()) release_lock_policy();
    if (delete_local_file_policy()) throw DiscardFileException();
    preserve_unexpected_files_policy();

    // push_success also reflects lock and unlock requests. A copy that could not be made sends no
    // request and leaves push_success untouched, which is why it has a flag of its own.
    if (push_success && !copy_failed_) {
        push_retry.reset();
        return;
    }
    push_retry.delay();
    // push_retry tests false once its attempts are used up. process_push() can bring this about
    // early with expend() when further attempts have no point.
    if (!push_retry) {
        log::error("Max retries reached, giving up for file : {0}", ctx, fs_path);
        if (give_up_processing()) throw DiscardFileException();
        // Unsaved work that could not be rescued is never dropped: the file stays recorded, and
        // after the pass pause it is uploaded or given up again.
        log::warn("Cannot give up {0!r} yet: its work could not be moved to the rescue folder", ctx,
                  local_path);
        return;
    }
    log::info("Retry after {0} seconds: {1}", CTX_API_CFS,
              static_cast<std::int64_t>(push_retry.sleep),
              broval_obj ? broval_obj->cfs_url() : std::string());
    log::warn("Retry no. {0}", CTX_API_CFS, push_retry.attempt);
}

void QuilletFile::notify_offline() {
    // One message per saved version: a save at 100 is announced once however often this is called,
    // and a later save at 105 is announced again.
    if (is_modified() && offline_notification_sent_tm < local_file_status.mtime) {
        offline_notification_sent_tm = local_file_status.mtime;
        notify::send_message(notify::STATUS_UPLOAD_FAILED_OFFLINE, base_name(local_path));
    }
}

// ---------------------------------------------------------------------------------------------
// Upload

bool QuilletFile::upload_file_policy() {
    // The result tells whether an upload was tried, not whether it succeeded; success is left in
    // push_success.
    if (!is_modified()) return false;
    bool failed = false;
    auto copy = prepare_upload_copy(failed);
    // A copy that was merely postponed leaves this unset, so it does not use up a retry.
    if (failed) copy_failed_ = true;
    if (!copy) return false;

    if (copy->checksum != checksum) {
        try {
            // process_push() lets connection errors out, so the temporary copy is removed on that
            // way as well.
            process_push(*copy);
        } catch (...) {
            silent_remove(copy->path);
            throw;
        }
        silent_remove(copy->path);
        return true;
    }
    // Touched but not changed: the record takes the new time.
    mtime = copy->mtime;
    // Also clears a modified mark for this state; with the mark left in place, is_modified() would
    // stay true and each pass would make the same copy again.
    adopt_identity(copy->identity);
    silent_remove(copy->path);
    log::info("{0} mtime updated to: {1} without content change", ctx, local_path, copy->mtime);
    return false;
}

std::optional<UploadCopy> QuilletFile::prepare_upload_copy(bool& failed) {
    failed = false;
    // An empty file yields no copy but is no failure either. The size is checked once more on the
    // opened file, because this observation may be out of date.
    if (local_file_status.size == 0) return std::nullopt;
    const std::string copy_path =
        native_fs::from_path(native_fs::to_path(local_path).parent_path() / UPLOAD_COPY_FILENAME);
    try {
        // Non-blocking: a path that turned into a pipe must not block the opening.
        std::error_code ec;
        native_fs::File src =
            native_fs::File::open(local_path, {.no_follow = true, .non_block = true}, ec);
        if (!src) throw_code(ec, "open " + log::quote(local_path));
        // Taken from the open handle, so it describes the very file that is read, even if the path
        // is given to another file meanwhile.
        const native_fs::Info before = src.info();
        if (!before.is_regular())
            throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                    "not a regular file");
        if (before.size == 0) return std::nullopt;  // an empty copy is never uploaded

        native_fs::remove_file(copy_path);  // a copy left over by an interrupted pass
        // create_new needs a free path, hence the removal just before; together with no_follow it
        // keeps the copy from being written into an existing file or through a link.
        native_fs::File dst = native_fs::File::open(copy_path,
                                                    {.read = false,
                                                     .write = true,
                                                     .create = native_fs::Create::create_new,
                                                     .no_follow = true,
                                                     .create_mode = 0600},
                                                    ec);
        if (!dst) throw_code(ec, "open " + log::quote(copy_path));

        auto hash = Botan::HashFunction::create_or_throw("SHA-224");
        std::function<void(const std::string&, std::size_t)> hook;
        {
            std::lock_guard g(g_hook_lock);
            hook = g_block_hook;
        }
        std::vector<std::uint8_t> buf(CHECKSUM_BUFFER_SIZE);
        std::int64_t total = 0;
        std::size_t blocks = 0;
        while (true) {
            std::size_t n = 0;
            try {
                n = src.read(buf.data(), buf.size());
            } catch (const std::system_error& e) {
                // Thrown again with the path and the action, because the handler at the end logs
                // only the text and could not otherwise tell a read error from a write error.
                throw_code(e.code(), "read " + log::quote(local_path));
            }
            if (n == 0) break;
            // The same buffer feeds the hash and the copy, so the checksum describes exactly the
            // bytes that will be uploaded.
            hash->update(buf.data(), n);
            try {
                dst.write_all(buf.data(), n);
            } catch (const std::system_error& e) {
                throw_code(e.code(), "write " + log::quote(copy_path));
            }
            total += static_cast<std::int64_t>(n);
            ++blocks;
            if (hook) hook(local_path, blocks);
        }
        // Some write errors show up only on closing, so a copy whose close fails must not be
        // uploaded.
        if (const std::error_code close_ec = dst.close())
            throw_code(close_ec, "close " + log::quote(copy_path));

        // The copy counts only when the local copy held still while it was read: an application
        // in the middle of a save must never have half a file uploaded as the saved version.
        std::optional<native_fs::Info> after_fd;
        try {
            after_fd = src.info();
        } catch (const std::system_error&) {
        }
        // The path is checked besides the handle: an application that saves by renaming a new file
        // into place leaves the opened old file unchanged, and only the path shows the new one.
        const auto after_path = native_fs::status(local_path, false, ec);
        const bool stable = after_fd && after_path && total == before.size &&
                            native_fs::same_content_state(before, *after_fd) &&
                            native_fs::same_content_state(before, *after_path);
        // The postponed copy is not reported as failed. The file still counts as modified, so the
        // next pass tries again without a retry delay.
        if (!stable) {
            log::info("{0} changed while it was copied - upload postponed", ctx, local_path);
            silent_remove(copy_path);
            return std::nullopt;
        }
        // A SHA-224 digest has 28 bytes and becomes 56 lower-case hex digits. The form must stay
        // equal to that of get_checksum(), since results of both are compared with the recorded
        // checksum.
        const auto digest = hash->final();
        // Time and identity are those from before the copying, so a save made after it differs
        // from the record and is noticed.
        return UploadCopy{copy_path, Botan::hex_encode(digest.data(), digest.size(), false),
                          before.mtime.sec, identity_of(before)};
    } catch (const std::exception& e) {
        // Unlike a postponed copy, this is reported as a failure, and process_file() counts it
        // towards the retry limit.
        log::warn("Cannot create upload copy for {0}: {1}", ctx, local_path, e.what());
        silent_remove(copy_path);
        failed = true;
        return std::nullopt;
    }
}

// Sends the copy and leaves the outcome in push_success and push_forbidden. Among failed requests
// only a connection error is thrown on to the caller; other errors end here, so the rest of the
// pass still runs.
void QuilletFile::process_push(const UploadCopy& copy) {
    const std::string filename = base_name(local_path);
    log::info("process_push: {0!r}, {1!r}", ctx, local_path, fs_path);
    notify::send_message(notify::STATUS_UPLOADING, filename, store_name);

    std::optional<hc::Response> resp;
    try {
        if (!broval_obj) throw std::runtime_error("no file-server handle");
        resp.emplace(broval_obj->post_file(fs_path, copy.path));
    } catch (const hc::ConnectionError& e) {
        push_success = false;
        push_forbidden = false;
        notify::send_message(notify::STATUS_UPLOAD_FAILED, filename, store_name);
        log::error("Connection Error: {}", ctx, e.what());
        throw;
    } catch (const std::exception& e) {
        push_success = false;
        push_forbidden = false;
        notify::send_message(notify::STATUS_UPLOAD_FAILED, filename, store_name);
        log::error("Error occurred while uploading: {}", ctx, e.what());
        return;
    }

    const long code = resp->status_code();
    if (code != 200) {
        push_success = false;
        // A refusal still shows that the server answered, so _register_lock_unlock_failed() may
        // count a failed lock although push_success is false.
        push_forbidden = code == 401 || code == 403;
        log::warn("File upload failed: status({0}), headers({1}), fs_path({2})", ctx, code,
                  headers_for_log(resp->headers()), fs_path);
        // Giving up at once is limited to files whose lock is released and which have been quiet
        // for a while. In other cases a 401 goes through the normal retries, with a message to the
        // user.
        if (code == 401 && is_ready_for_cleanup()) {
            log::warn("Unauthorized, giving up '{0}' file upload", ctx, fs_path);
            push_retry.expend();
            return;
        }
        // A 403 returns without the upload-failed message in both cases; the retries are spent
        // early only for the error code "prohibited" on a file that is ready for clean-up.
        if (code == 403) {
            const std::string* ec = resp->headers().find("X-Broval-ErrorCode");
            if (ec && *ec == "prohibited" && is_ready_for_cleanup()) {
                log::warn("Insufficient permissions, giving up '{0}' file upload", ctx, fs_path);
                push_retry.expend();
            }
            return;
        }
        notify::send_message(notify::STATUS_UPLOAD_FAILED, filename, store_name);
        return;
    }

    push_success = true;
    push_forbidden = false;
    log::info("File upload succeeded: status({0}), headers({1}), fs_path({2})", ctx, code,
              headers_for_log(resp->headers()), fs_path);
    // A save uploaded while the deletion was pending takes the status back to
    // unlocked-and-uploaded, so the deletion policy starts over from there.
    if (is_locked_in_fs())
        set_status(STATUS_LOCKED_AND_UPLOADED);
    else if (is_lock_released())
        set_status(STATUS_UNLOCKED_AND_UPLOADED);
    else
        set_status(STATUS_UPLOADED);
    // The record takes the version that was copied, not what the disk holds now. If the user saved
    // again during the upload, the file differs from the record and is uploaded in a later pass.
    mtime = copy.mtime;
    checksum = copy.checksum;
    adopt_identity(copy.identity);
    // Set before commit_state(), so the stored row carries the refresh request too.
    set_fs_refresh(FS_REFRESH_REQUIRED);
    commit_state();
    notify::send_message(notify::STATUS_UPLOADED, filename, store_name);
}

// ---------------------------------------------------------------------------------------------
// Lock and unlock

bool QuilletFile::retain_lock_policy() {
    // From here on, true means that a lock request was made, even an unsuccessful one;
    // process_file() then skips the unlock for this pass.
    if (!lock_retry) return false;  // locking is off for this file for good
    const bool initial = is_lock_required();
    const bool refresh = !initial && is_open_for_edit() && is_lock_refresh_required();
    if (!initial && !refresh) return false;

    log::info("Retain lock [{0}] {1}: {2}", ctx, initial ? "initial" : "refresh", status, fs_path);
    auto [token, refresh_value, ok] = _lock_file();
    lock_token = token;
    set_fs_refresh(refresh_value);
    // The last permitted failure also takes the locked status, though no lock was obtained. The
    // file can then still go through release_lock_policy() and reach the clean-up.
    if (ok || _register_lock_unlock_failed("Lock")) {
        set_status(is_uploaded() ? STATUS_LOCKED_AND_UPLOADED : STATUS_LOCKED);
        commit_state();
        if (ok) {
            lock_retry.reset();
            // Starts the period after which need_lock_refresh() may ask for a renewal.
            lock_cache::update_lock_refresh_timestamp(local_file_token);
            log::info("Lock succeeded: file {0}, lock_token {1}", ctx, fs_path, lock_token);
        }
    }
    return true;
}

// Returns the new token, the new refresh flag and whether the file counts as locked. Connection
// errors are thrown on; other failures give empty strings and false.
std::tuple<std::string, std::string, bool> QuilletFile::_lock_file() {
    std::optional<hc::Response> resp;
    try {
        if (!broval_obj) throw std::runtime_error("no file-server handle");
        resp.emplace(broval_obj->lock_file(fs_path, lock_token));
    } catch (const hc::ConnectionError& e) {
        log::error("Connection Error: {0}", ctx, e.what());
        throw;
    } catch (const std::exception& e) {
        push_success = false;
        log::exception("locking failed for: {0}, {1}", ctx, fs_path, e.what());
        return {"", "", false};
    }

    const long code = resp->status_code();
    if (code == 200) {
        std::string token;
        try {
            // Only this storage type is asked for a token in the response body; others get the
            // fallback token. A body without the field still counts as locked, but with an empty
            // token, and then no page refresh is requested.
            if (storage_type == STORAGE_TYPE_CFS) {
                const auto body = resp->json();
                if (body.is_object() && body.contains("lock_token"))
                    token = body.at("lock_token").get<std::string>();
            } else {
                token = FALLBACK_LOCK_TOKEN;
            }
        } catch (const std::exception& e) {
            push_success = false;
            log::exception("locking failed for: {0}, {1}", ctx, fs_path, e.what());
            return {"", "", false};
        }
        push_success = true;
        log::info("received lock token: {0}", ctx, token);
        return {token, token.empty() ? "" : FS_REFRESH_REQUIRED, true};
    }
    // 423 is the HTTP status for a locked resource. The server did answer, so push_success is set
    // and a failure counts against the lock attempts. The file's metadata then decides: if this
    // user may lock the file, it is treated as locked with the fallback token, otherwise the lock
    // has failed. A missing or non-boolean field ends in the error branch.
    if (code == 423) {
        push_success = true;
        bool can_lock = false;
        try {
            auto md = broval_obj->get_file_metadata(fs_path);
            can_lock = md.json().at("canUserLockFile").get<bool>();
        } catch (const hc::ConnectionError& e) {
            log::error("Connection Error while file metadata call: {0}, {1}", ctx, fs_path,
                       e.what());
            throw;
        } catch (const std::exception& e) {
            push_success = false;
            log::exception("File metadata failed for: {0}, {1}", ctx, fs_path, e.what());
            return {"", "", false};
        }
        if (can_lock) {
            log::error("User {0} can still edit the file {1}", ctx, username, fs_path);
            return {FALLBACK_LOCK_TOKEN, "", true};
        }
        return {"", "", false};
    }
    // Other answers leave push_success as it was, so an earlier result decides whether this
    // failure counts as a lock attempt.
    log::error("locking failed for file {0}: {1} {2}", ctx, fs_path, code,
               headers_for_log(resp->headers()));
    return {"", "", false};
}

bool QuilletFile::_register_lock_unlock_failed(const std::string& action) {
    // Without a usable answer from the server the failure says nothing about the lock, so it is
    // not counted here and is left to push_retry.
    if (!(push_success || push_forbidden)) return false;
    lock_retry.delay();
    log::warn("{0} failed: file {1} - attempt {2}", ctx, action, fs_path, lock_retry.attempt);
    if (!lock_retry) {
        log::warn("Disabling lock/unlock policies after {0} failed attempts", ctx,
                  MAX_LOCK_ATTEMPTS);
        // True only when the attempts are used up; the callers then change the status as if the
        // request had succeeded.
        return true;
    }
    return false;
}

bool QuilletFile::release_lock_policy() {
    // Nothing to do while the application still has the file open, or when the record holds no
    // lock.
    if (is_open_for_edit() || !is_locked_in_fs()) return false;
    log::info("process_unlock: {0!r}, {1!r}", ctx, local_path, fs_path);
    auto [token, refresh_value, ok] = _unlock_file();
    lock_token = token;
    set_fs_refresh(refresh_value);
    // The status also moves on when the lock attempts or the push retries are used up, so a server
    // that keeps refusing cannot hold the file in a locked status for good.
    if (ok || _register_lock_unlock_failed("Unlock") || !push_retry) {
        set_status(is_uploaded() ? STATUS_UNLOCKED_AND_UPLOADED : STATUS_UNLOCKED);
        commit_state();
        if (ok) lock_retry.reset();
    }
    return true;
}

std::tuple<std::string, std::string, bool> QuilletFile::_unlock_file() {
    std::optional<hc::Response> resp;
    try {
        if (!broval_obj) throw std::runtime_error("no file-server handle");
        resp.emplace(broval_obj->unlock_file(fs_path, lock_token));
    } catch (const hc::ConnectionError& e) {
        log::error("Connection Error: {0}", ctx, e.what());
        throw;
    } catch (const std::exception& e) {
        push_success = false;
        log::error("unlocking failed: {0}, {1}", ctx, fs_path, e.what());
        return {"", "", false};
    }
    const long code = resp->status_code();
    // A 404 counts as success: the file is gone from the server, so no lock is left to release.
    if (code == 200 || code == 404) {
        push_success = true;
        return {"", FS_REFRESH_REQUIRED, true};
    }
    log::error("unlocking failed: {0}, {1}", ctx, fs_path, code);
    return {"", "", false};
}

// ---------------------------------------------------------------------------------------------
// Removal and rescue

bool QuilletFile::delete_local_file_policy() {
    // Unsaved or open work rules out deletion, and so does a lock that is still held or a change
    // that is too recent.
    if (is_open_for_edit() || is_modified() || !is_ready_for_cleanup()) return false;
    // The pending status is stored before anything is removed, so after a restart the record is
    // still recognised as ready for deletion.
    if (status != STATUS_PENDING_DELETE) {
        set_status(STATUS_PENDING_DELETE);
        commit_state();
    }
    // Waits for the web page to fetch the refresh flag. A change found at the last moment puts the
    // deletion off, as give_up is false.
    if (is_refreshed_in_fs()) return process_delete(false);
    return false;
}

bool QuilletFile::process_delete(bool give_up) {
    log::info("process_delete: {0!r}, {1!r}", ctx, local_path, fs_path);
    try {
        std::error_code ec;
        // Looks at the disk again, because the stored observation may be older than the user's
        // latest save.
        if (const auto st = native_fs::status(local_path, false, ec)) {
            if (st->is_regular()) {
                // Deleted only when it holds exactly the recorded version: the same time and the
                // same content (two saves within one second keep the same whole-second time).
                bool unchanged = mtime && sanitized_stat(local_path).mtime == *mtime;
                if (unchanged) {
                    const std::string sum = get_checksum(local_path);
                    // An unreadable file has an empty checksum and counts as changed, so it is not
                    // deleted on the strength of its time alone.
                    if (sum.empty() || sum != checksum) {
                        unchanged = false;
                        // Marks this state as modified, so is_modified() turns true once the
                        // observed status shows the same identity and the upload policy takes
                        // over.
                        modified_identity_ = identity_of(*st);
                        log::info("{0} content differs from the recorded version", ctx, local_path);
                    }
                }
                if (!unchanged) {
                    if (give_up) {
                        // If this move fails, move_non_uploaded_files(false) below does not skip
                        // the local copy, and a failure there stops the folder from being removed.
                        _move_to_desktop_and_notify(local_path);
                    } else {
                        log::info(
                            "File modification detected during delete {0} - postponing "
                            "operation",
                            ctx, local_path);
                        return false;
                    }
                } else if (const auto rm_ec = native_fs::remove_file(local_path)) {
                    throw fs::filesystem_error("unlink", native_fs::to_path(local_path), rm_ec);
                }
            } else if (st->is_symlink()) {
                // A link holds no saved bytes of its own; what it points to is left alone.
                log::info("Local copy {0!r} is a symbolic link - removing the link", ctx,
                          local_path);
                if (const auto rm_ec = native_fs::remove_file(local_path))
                    throw fs::filesystem_error("unlink", native_fs::to_path(local_path), rm_ec);
            } else {
                // A folder (or another kind of entry) in its place: the files in it are rescued
                // with the other leftovers below.
                log::info("Local copy {0!r} is no longer a regular file", ctx, local_path);
            }
        } else if (native_fs::is_not_found(ec)) {
            // A missing copy is no error: its folder may still hold other files to rescue, so the
            // clean-up goes on.
            log::info("Path does not exist {0}, continue with cleanup", ctx, local_path);
        } else {
            // Any other error must not pass for a missing file, since the folder would then be
            // removed while the file might still be in it.
            throw fs::filesystem_error("lstat", native_fs::to_path(local_path), ec);
        }
    } catch (const std::exception& e) {
        log::warn("Unable to delete: {0!r}, {1}", ctx, local_path, e.what());
        return false;
    }
    log::info("Deleted: {0!r}", ctx, local_path);

    const std::string folder = folder_of(local_path);
    if (!is_private_edit_folder(folder)) {
        log::warn("Not removing {0!r}: not a folder of an edited copy", ctx, folder);
        return false;
    }
    // The folder is removed only after every leftover found in it has been moved; a single failure
    // keeps the whole folder.
    if (!move_non_uploaded_files(false)) return false;
    std::error_code ec;
    fs::remove_all(native_fs::to_path(folder), ec);
    log::info("Deleted: {0!r}", ctx, folder);
    return true;
}

void QuilletFile::preserve_unexpected_files_policy() {
    // With an interval of 10, for example, the folder is searched on passes 10, 20 and 30, which
    // spares a listing on each pass.
    if (processing_counter % PRESERVE_UNEXPECTED_POLICY_INTERVAL != 0) return;
    // Files that are missing or ready for clean-up are left to process_delete(), which moves the
    // leftovers itself.
    if (!local_file_status.is_deleted && !is_ready_for_cleanup()) move_non_uploaded_files(true);
}

// Moves what the user would lose with the folder into the rescue folder. exclude_local_path is
// true while the copy is still in use and false before the folder goes. Returns false for a folder
// outside the temporary one, and true when nothing was found.
bool QuilletFile::move_non_uploaded_files(bool exclude_local_path) {
    const std::string folder = folder_of(local_path);
    if (!is_private_edit_folder(folder)) return false;
    // Compared in canonical form, so another spelling of the same path does not get the copy in
    // use moved away.
    const std::string own = canonical_path(local_path);
    bool all_moved = true;
    for (const auto& path : dataguard::find_non_temp_files(folder, !exclude_local_path)) {
        if (exclude_local_path && canonical_path(path) == own) continue;
        log::info("Found non-uploaded file in {0}", ctx, path);
        // The loop goes on after a failure, so one file that cannot be moved does not hold back
        // the others.
        if (!_move_to_desktop_and_notify(path)) all_moved = false;
    }
    return all_moved;
}

bool QuilletFile::_move_to_desktop_and_notify(const std::string& path) {
    const std::string name = base_name(path);
    // The rescued file gets a place beside the original: for /docs/a/report.txt, a leftover named
    // notes.txt goes to /docs/a/notes.txt. An fs_path without a slash gives /notes.txt.
    const auto slash = fs_path.rfind('/');
    const std::string target =
        (slash == std::string::npos ? std::string() : fs_path.substr(0, slash)) + "/" + name;
    // A record whose user row is gone still gets a folder of its own in the rescue folder.
    const std::string user_domain = username.value_or("unknown") + "@" + domain.value_or("unknown");
    // The user is told only after the move has succeeded.
    if (!dataguard::move_to_desktop(user_domain, path, target)) return false;
    const std::string cfs_url = broval_obj ? broval_obj->cfs_url() : domain.value_or("");
    notify::send_message(notify::STATUS_MOVING_TO_DESKTOP, name, store_name,
                         "Quillet could not save " + name, {{"cfs_url", cfs_url}});
    return true;
}

// Ends the attempts for this file. No unlock request is sent, the token is simply dropped. The
// state is stored first, so if process_delete() fails the record stays pending and can be tried
// again.
bool QuilletFile::give_up_processing() {
    set_status(STATUS_PENDING_DELETE);
    lock_token.clear();
    commit_state();
    return process_delete(true);
}

void QuilletFile::commit_state() {
    // Read once, so the logged and the stored value agree even if the web page clears the flag in
    // between.
    const std::string refresh = fs_refresh_text();
    const std::string values = "(" + std::to_string(local_user_id) + ", " + log::quote(fs_path) +
                               ", " + log::quote(local_path) + ", " + optional_text_repr(mtime) +
                               ", " + log::quote(checksum) + ", " + log::quote(status) + ", " +
                               log::quote(refresh) + ", " + log::quote(lock_token) + ")";
    log::info("commit_state: {0}", ctx, log::FmtArg::text(values, values));
    db::update_file(local_path, fs_path, local_user_id, mtime, checksum, status, refresh,
                    lock_token);
}

// ---------------------------------------------------------------------------------------------
// Stale-file clean-up

std::vector<std::string> cleanup() {
    // Collects the names of copies that still hold open or unsaved work, for the caller to report
    // or act on.
    std::vector<std::string> kept;
    for (const auto& row : db::get_all_files()) {
        try {
            // Built directly and not through build(): no server handle is needed here, and a
            // failure to create one would delete the record.
            QuilletFile file(row);
            file.ctx = CTX_UTIL;
            // A record whose user row is gone is still processed, just without a user name and
            // domain.
            if (const auto user = db::get_user_details(file.local_user_id)) {
                file.username = std::get<1>(*user);
                file.set_broval_domain(*user);
            }
            // Must come before the predicates: is_open_for_edit() and is_modified() are false
            // until something has been observed, and unsaved work would otherwise look finished.
            file.update_local_file_status();
            if (file.is_open_for_edit() || file.is_modified()) {
                kept.push_back(base_name(file.local_path));
                continue;
            }
            // A very old copy goes even without a released lock, but only past the check above, so
            // open or modified files are not affected by their age.
            if (file.is_lock_released() || file.is_very_old()) {
                log::info("Stale file detected: {0} - deleting", CTX_UTIL, file.to_string());
                try {
                    file.process_delete();
                    db::delete_file(file.local_path, file.local_user_id);
                } catch (const std::exception& e) {
                    log::error("Cannot cleanup stale file: {0}", CTX_UTIL, e.what());
                }
            } else {
                log::warn("Stale file detected: {0} - preserving", CTX_UTIL, file.to_string());
            }
        } catch (const std::exception& e) {
            // Caught per row, so one damaged record does not stop the clean-up of the others.
            log::error("Cannot cleanup stale file: {0}", CTX_UTIL, e.what());
        }
    }
    return kept;
}

}  // namespace quillet
