/*
 * Holds the files the monitor loop processes and lets other callers register or drop files between
 * passes. Additions and removals wait in two queues, and get_quillet_files merges them into
 * files_, so the list does not change under a loop walking it. index_ maps a token to its file for
 * status queries. One mutex guards the list, both queues and the index.
 */
#include "monitor/store.hpp"

#include <algorithm>
#include <utility>

#include "const/client_const.hpp"
#include "log/format.hpp"
#include "log/log.hpp"

namespace quillet {
namespace {

// A set of paths as a log line shows it: {'a', 'b'}.
std::string paths_text(const std::set<std::string>& paths) {
    // The size exceeds 1 once a path follows the brace, so the first path gets no comma; an empty
    // set gives {}.
    std::string out = "{";
    for (const auto& p : paths) {
        if (out.size() > 1) out += ", ";
        out += log::quote(p);
    }
    return out + "}";
}

bool has_path(const std::vector<std::shared_ptr<QuilletFile>>& files, const std::string& path) {
    return std::any_of(files.begin(), files.end(),
                       [&](const auto& f) { return f->local_path == path; });
}

}  // namespace

QuilletFileStore::QuilletFileStore() {
    std::lock_guard g(lock_);
    files_.clear();
    for (const auto& row : db::get_all_files()) {
        auto file = QuilletFile::build(row);
        if (!file) continue;  // logged; a row whose user is missing is gone from the database
        // The first row of a path wins; later rows with the same path are skipped.
        if (has_path(files_, file->local_path)) continue;
        log::info("Adding to monitor loop: {}", CTX_MONITOR, file->to_string());
        files_.push_back(std::move(file));
    }
    rebuild_index_locked();
}

std::int64_t QuilletFileStore::add_file(const std::string& local_path, const std::string& fs_path,
                                        std::int64_t local_user_id, const std::string& status) {
    db::FileToken token =
        db::add_file(local_path, fs_path, local_user_id, std::nullopt, std::nullopt, status);
    const auto row = db::get_file(local_path, local_user_id);
    std::lock_guard g(lock_);
    log::info("Register Add {!r} in QuilletFileStore", CTX_MONITOR, local_path);
    if (!row) return token;
    // The token read back from the database row replaces the one db::add_file returned, which
    // serves only when no row is found.
    token = std::get<8>(*row);
    if (auto file = QuilletFile::build(*row)) {
        // The newest registration of a path replaces one not merged yet: it matches the database.
        std::erase_if(add_queue_, [&](const auto& f) { return f->local_path == local_path; });
        add_queue_.push_back(file);
        // Indexed at once, so a status query finds the file before the loop has merged it.
        index_[token] = std::move(file);
    }
    return token;
}

void QuilletFileStore::delete_file(const std::string& local_path, std::int64_t local_user_id) {
    db::delete_file(local_path, local_user_id);
    log::info("Registering Rm {!r} in QuilletFileStore", CTX_MONITOR, local_path);
    // The file stays in files_ and index_ until the next merge.
    std::lock_guard g(lock_);
    remove_queue_.insert(local_path);
}

std::optional<nlohmann::json> QuilletFileStore::get_and_clear_webui_refresh_status(
    std::int64_t local_file_token) {
    std::shared_ptr<QuilletFile> file;
    {
        std::lock_guard g(lock_);
        const auto it = index_.find(local_file_token);
        if (it == index_.end()) return std::nullopt;
        // The shared pointer keeps the file alive after the lock is released, even if a merge
        // drops it meanwhile.
        file = it->second;
    }
    nlohmann::json out;
    out["token"] = file->local_file_token;
    out["status"] = file->status_text();
    out["modified"] = file->get_and_clear_fs_refresh();
    return out;
}

const std::vector<std::shared_ptr<QuilletFile>>& QuilletFileStore::get_quillet_files() {
    std::lock_guard g(lock_);
    if (add_queue_.empty() && remove_queue_.empty()) return files_;
    // Removals come before additions, so a path deleted and then added again between two calls
    // ends up with its new object.
    if (!remove_queue_.empty()) {
        const auto removed = std::erase_if(
            files_, [&](const auto& f) { return remove_queue_.count(f->local_path) > 0; });
        if (removed > 0)
            log::info("Removing from monitor loop: {0}", CTX_MONITOR,
                      log::FmtArg::text(paths_text(remove_queue_), paths_text(remove_queue_)));
    }
    for (auto& file : add_queue_) {
        if (has_path(files_, file->local_path)) {
            log::info("File {0} already in monitor loop", CTX_MONITOR, file->to_string());
            continue;
        }
        log::info("Adding to monitor loop: {}", CTX_MONITOR, file->to_string());
        files_.push_back(std::move(file));
    }
    // Rebuilding drops the tokens of removed files and points a skipped duplicate's token back at
    // the object in the list, if both share it.
    rebuild_index_locked();
    add_queue_.clear();
    remove_queue_.clear();
    return files_;
}

void QuilletFileStore::rebuild_index_locked() {
    index_.clear();
    for (const auto& f : files_) index_[f->local_file_token] = f;
}

}  // namespace quillet
