// The one set of edited files that the monitor loop processes, fed from the edited-file table at
// start-up and afterwards through an add queue and a remove queue that the web API's threads
// fill, with an index from each file's token to the file for the status endpoint.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "edit/quillet_file.hpp"
#include "edit/record.hpp"
#include "edit/services.hpp"

namespace quillet {

// What the page's status poll learns of one file.
struct PageStatus {
    FileToken token = 0;
    FileStatus status = FileStatus::none;
    bool modified = false;               // changed on the server since the page last asked
    std::optional<FileProblem> problem;  // what needs the user, if anything
};

// A finished file whose rescue no poll has returned yet stays answerable this long (monotonic
// seconds), and at most this many such files are kept.
inline constexpr double RESCUE_NOTICE_KEEP_TIME = 1800;
inline constexpr std::size_t RESCUE_NOTICES_MAX = 256;

class QuilletFileStore {
  public:
    // Reloads the monitored set from the edited-file table.
    explicit QuilletFileStore(EditServices& services);
    QuilletFileStore(const QuilletFileStore&) = delete;
    QuilletFileStore& operator=(const QuilletFileStore&) = delete;

    EditServices& services() { return services_; }

    // Records a file (its values as given, under a new token), queues it for the monitor and
    // indexes it under its token, which is returned (also when the file could not be built: it
    // is then monitored from the next start on). Database errors pass to the caller.
    FileToken add_file(const EditRecord& record);
    // Deletes the file's record and queues its path for removal from the monitored set.
    void delete_file(const std::string& local_path, std::int64_t local_user_id);
    // The status of the file of that token, taking its refresh flag and its problem (a rescue is
    // told once); none when no file has it. A file that left the set with a rescue not yet told
    // is answered once more, as "pending_delete" with the rescue.
    std::optional<PageStatus> get_and_clear_webui_refresh_status(FileToken token);
    // Whether the file servers can be reached, as the monitor last found: while they cannot,
    // every file with work left is answered with the problem OFFLINE.
    void set_offline(bool offline) { offline_ = offline; }
    bool offline() const { return offline_.load(); }
    // What the page would be told of `file` now, without taking anything (the tray's view).
    std::optional<FileProblem> problem_of(const QuilletFile& file) const {
        return file.page_problem(offline_for(file.status()));
    }
    // The files held now: the monitored ones and those queued to be, without those queued for
    // removal, in token order. Any thread.
    std::vector<std::shared_ptr<QuilletFile>> current_files() {
        std::lock_guard g(lock_);
        std::vector<std::shared_ptr<QuilletFile>> out;
        for (const auto& [token, file] : index_)
            if (!remove_queue_.count(file->local_path())) out.push_back(file);
        return out;
    }
    // The monitored set after merging the queues. Monitor thread only.
    const std::vector<std::shared_ptr<QuilletFile>>& get_quillet_files();

    // One pass over a file of the set, as the monitor loop runs it: skipped while its pass
    // budget pauses it, else the copy is observed and the file processed. A discarded file's
    // record is deleted and it leaves the set at the next merge; a file server that cannot be
    // reached gives offline. Monitor thread only.
    PassOutcome run_pass(QuilletFile& file);

  private:
    void rebuild_index_locked();
    // Whether a file of `status` is told it waits for the network: a finished file has nothing
    // left to send.
    bool offline_for(FileStatus status) const {
        return offline() && status != FileStatus::pending_delete;
    }
    // Keeps the rescue notice of a file that leaves the set with it unread.
    void keep_rescue_notice_locked(const QuilletFile& file);

    EditServices& services_;
    std::mutex lock_;  // the queues, the index and the merge; taken before the database lock
    std::vector<std::shared_ptr<QuilletFile>> files_;  // unique by local path
    std::map<FileToken, std::shared_ptr<QuilletFile>> index_;
    std::vector<std::shared_ptr<QuilletFile>> add_queue_;  // unique by local path
    std::set<std::string> remove_queue_;
    struct RescueNotice {
        PageStatus status;
        double kept_at = 0;  // monotonic seconds
    };
    std::map<FileToken, RescueNotice> rescue_notices_;
    std::atomic<bool> offline_ = false;
};

}  // namespace quillet
