#include "edit/store.hpp"

#include <algorithm>
#include <utility>

#include "http_client/exceptions.hpp"

#include "const/client_const.hpp"
#include "log/format.hpp"
#include "log/log.hpp"

namespace quillet {
namespace {

// A set of paths as a log line shows it: {'a', 'b'}.
std::string paths_text(const std::set<std::string>& paths) {
    std::string out = "{";
    for (const auto& p : paths) {
        if (out.size() > 1) out += ", ";
        out += log::quote(p);
    }
    return out + "}";
}

bool has_path(const std::vector<std::shared_ptr<QuilletFile>>& files, const std::string& path) {
    return std::any_of(files.begin(), files.end(),
                       [&](const auto& f) { return f->local_path() == path; });
}

}  // namespace

QuilletFileStore::QuilletFileStore(EditServices& services) : services_(services) {
    std::lock_guard g(lock_);
    files_.clear();
    for (const auto& record : services_.records.all()) {
        auto file = QuilletFile::build(record, services_);
        if (!file) continue;  // logged; a row whose user is missing is gone from the database
        if (has_path(files_, file->local_path())) continue;
        log::info("Adding to monitor loop: {}", CTX_MONITOR, file->to_string());
        files_.push_back(std::move(file));
    }
    rebuild_index_locked();
}

FileToken QuilletFileStore::add_file(const EditRecord& record) {
    const std::string& local_path = record.local_path;
    FileToken token = services_.records.insert(record);
    const auto row = services_.records.find(local_path, record.local_user_id);
    std::lock_guard g(lock_);
    log::info("Register Add {!r} in QuilletFileStore", CTX_MONITOR, local_path);
    // Without a row to build from, nothing is queued or indexed; the caller still gets the token.
    if (!row) return token;
    token = row->token;
    if (auto file = QuilletFile::build(*row, services_)) {
        // The newest registration of a path replaces one not merged yet: it matches the database.
        std::erase_if(add_queue_, [&](const auto& f) { return f->local_path() == local_path; });
        add_queue_.push_back(file);
        index_[token] = std::move(file);
    }
    return token;
}

void QuilletFileStore::delete_file(const std::string& local_path, std::int64_t local_user_id) {
    services_.records.remove(local_path, local_user_id);
    log::info("Registering Rm {!r} in QuilletFileStore", CTX_MONITOR, local_path);
    std::lock_guard g(lock_);
    remove_queue_.insert(local_path);
}

std::optional<PageStatus> QuilletFileStore::get_and_clear_webui_refresh_status(FileToken token) {
    std::shared_ptr<QuilletFile> file;
    {
        std::lock_guard g(lock_);
        const auto it = index_.find(token);
        if (it == index_.end()) {
            const auto notice = rescue_notices_.find(token);
            if (notice == rescue_notices_.end()) return std::nullopt;
            PageStatus out = std::move(notice->second.status);
            rescue_notices_.erase(notice);
            return out;
        }
        file = it->second;
    }
    PageStatus out;
    out.token = file->token();
    out.status = file->status();
    out.modified = file->take_page_refresh();
    out.problem = file->take_page_problem(offline_for(out.status));
    return out;
}

void QuilletFileStore::keep_rescue_notice_locked(const QuilletFile& file) {
    const auto path = file.rescued_path();
    if (!path || !file.has_unread_rescue()) return;
    const double now = services_.clock.monotonic();
    std::erase_if(rescue_notices_, [&](const auto& entry) {
        return entry.second.kept_at + RESCUE_NOTICE_KEEP_TIME < now;
    });
    if (rescue_notices_.size() >= RESCUE_NOTICES_MAX) {
        const auto oldest = std::min_element(
            rescue_notices_.begin(), rescue_notices_.end(),
            [](const auto& a, const auto& b) { return a.second.kept_at < b.second.kept_at; });
        rescue_notices_.erase(oldest);
    }
    PageStatus status;
    status.token = file.token();
    status.status = FileStatus::pending_delete;
    status.problem = FileProblem{.code = ProblemCode::rescued, .path = path};
    rescue_notices_[file.token()] = RescueNotice{std::move(status), now};
}

const std::vector<std::shared_ptr<QuilletFile>>& QuilletFileStore::get_quillet_files() {
    std::lock_guard g(lock_);
    if (add_queue_.empty() && remove_queue_.empty()) return files_;
    if (!remove_queue_.empty()) {
        const auto removed = std::erase_if(files_, [&](const auto& f) {
            if (remove_queue_.count(f->local_path()) == 0) return false;
            keep_rescue_notice_locked(*f);
            return true;
        });
        if (removed > 0)
            log::info("Removing from monitor loop: {0}", CTX_MONITOR,
                      log::FmtArg::text(paths_text(remove_queue_), paths_text(remove_queue_)));
    }
    for (auto& file : add_queue_) {
        if (has_path(files_, file->local_path())) {
            log::info("File {0} already in monitor loop", CTX_MONITOR, file->to_string());
            continue;
        }
        log::info("Adding to monitor loop: {}", CTX_MONITOR, file->to_string());
        files_.push_back(std::move(file));
    }
    rebuild_index_locked();
    add_queue_.clear();
    remove_queue_.clear();
    return files_;
}

// The caller holds lock_. Only files_ is read, so a merge must append the add queue first or its
// tokens would be lost.
void QuilletFileStore::rebuild_index_locked() {
    index_.clear();
    for (const auto& f : files_) index_[f->token()] = f;
}

PassOutcome QuilletFileStore::run_pass(QuilletFile& file) {
    if (!file.push_retry().wait(0)) return PassOutcome::skipped;
    file.update_local_file_status();
    PassOutcome outcome = PassOutcome::kept;
    try {
        outcome = file.process_file();
    } catch (const http_client::ConnectionError&) {
        // Only this error is turned into an outcome; others from process_file pass to the caller.
        // The record is kept.
        return PassOutcome::offline;
    }
    // delete_file takes lock_, which is not recursive, so run_pass must be called without it. The
    // file stays in files_ until the next merge, which keeps the caller's reference valid.
    if (outcome == PassOutcome::discarded) delete_file(file.local_path(), file.local_user_id());
    return outcome;
}

}  // namespace quillet
