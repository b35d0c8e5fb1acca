// The one set of edited files that the monitor loop processes, fed from the database at start-up
// and afterwards through an add queue and a remove queue that the web API's threads fill, with an
// index from each file's token to the file for the status endpoint.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "monitor/quillet_file.hpp"

namespace quillet {

class QuilletFileStore {
  public:
    // Reloads the monitored set from the database.
    QuilletFileStore();
    QuilletFileStore(const QuilletFileStore&) = delete;
    QuilletFileStore& operator=(const QuilletFileStore&) = delete;

    // Records a freshly downloaded file (its time and checksum taken from the file now), queues
    // it for the monitor and indexes it under its token, which is returned (also when the file
    // could not be built: it is then monitored from the next start on). Database errors pass to
    // the caller.
    std::int64_t add_file(const std::string& local_path, const std::string& fs_path,
                          std::int64_t local_user_id, const std::string& status = "downloaded");
    // Deletes the file's rows and queues its path for removal from the monitored set.
    void delete_file(const std::string& local_path, std::int64_t local_user_id);
    // {"token", "status", "modified"} of the file of that token (reading and clearing its refresh
    // flag), or none when no file has it.
    std::optional<nlohmann::json> get_and_clear_webui_refresh_status(std::int64_t local_file_token);
    // The monitored set after merging the queues. Monitor thread only.
    const std::vector<std::shared_ptr<QuilletFile>>& get_quillet_files();

  private:
    void rebuild_index_locked();

    std::mutex lock_;  // the queues, the index and the merge; taken before the database lock
    std::vector<std::shared_ptr<QuilletFile>> files_;  // unique by local path
    std::map<db::FileToken, std::shared_ptr<QuilletFile>> index_;
    std::vector<std::shared_ptr<QuilletFile>> add_queue_;  // unique by local path
    std::set<std::string> remove_queue_;
};

}  // namespace quillet
