// The start of an edit: the page asks for a file of a file server; the file is downloaded into a
// private folder of its own, recorded, given its recovery note and opened in its application.
#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "edit/record.hpp"
#include "edit/store.hpp"

namespace quillet {

struct EditRequest {
    std::string cfs_url;  // the file server
    std::string fs_path;  // the file on it
    std::string user;     // the user's name on that server
    std::string cookies;  // the page's cookies for the server, as a JSON object text
};

struct EditResult {
    enum class Kind {
        started,         // downloaded, recorded and opened (or the opening failed and was told),
                         // or the user's copy already edited here opened again
        busy,            // the file is locked on the server by an edit of another user of this
                         // machine
        token_needed,    // the user's device has no access token yet
        token_invalid,   // the server refused the device's token
        file_not_found,  // the server has no such file
        failed,          // the download failed: answer `http_status`
    };
    Kind kind = Kind::failed;
    FileToken token = 0;    // started
    std::string device_id;  // token_needed, token_invalid: the device to get a token for
    int http_status = 500;  // failed
};

// Writes the recovery note beside an edited copy: where the copy is and where it belongs.
void create_readme(const std::string& temp_dir, const std::string& filename,
                   const std::string& local_path, const std::string& cfs_path,
                   const std::string& username, const std::string& domain);

// Ends the downloads of edit starts for good, as the service stops: a download in progress ends
// within about a second (its start answers as a failed download) and a start that comes later
// downloads nothing.
void stop_edit_downloads();

class EditStarter {
  public:
    // Opens a local copy in its application; raises when it cannot be started.
    using Opener = std::function<void(const std::string& local_path)>;

    // Files are recorded in `store`, with its services; `open` opens them. Downloads end once
    // `stop` turns true (none: the process's flag, see stop_edit_downloads).
    EditStarter(QuilletFileStore& store, Opener open,
                std::shared_ptr<const std::atomic<bool>> stop = nullptr);

    // Starts the edit `request` asks for. The user's device is registered at the first edit.
    // A file the same user already edits here (a record before "pending_delete" whose copy is
    // still on disk) is not downloaded again: its copy is opened again and its token answered.
    // Starts of the same file server, server path and user run one after the other, so that a
    // repeated request waits for the download in progress and then finds its record; other
    // files do not wait. Database failures and a folder that cannot be made are raised; nothing
    // is left behind.
    EditResult start(const EditRequest& request);

  private:
    // (file server URL, server path, user name) of a start.
    using StartKey = std::tuple<std::string, std::string, std::string>;
    // Holds a key among the starts in progress for its lifetime.
    class InFlight;

    // The answer once no other start of the same key is in progress.
    EditResult start_alone(const EditRequest& request);
    // The answer once the user's device id and user row are known and no copy is reopened.
    EditResult start_for_device(const EditRequest& request, const std::string& device_id,
                                std::int64_t local_user_id);
    // Opens again the newest copy of `request`'s file that the user of `local_user_id` edits
    // here and answers its token; none when no such copy is on disk.
    std::optional<EditResult> reopen_live_copy(const EditRequest& request,
                                               std::int64_t local_user_id);
    // Opens a recorded copy; a copy that cannot be opened is told to the user with a pop-up.
    void open_copy(const std::string& local_path, const std::string& filename);

    QuilletFileStore& store_;
    Opener open_;
    std::shared_ptr<const std::atomic<bool>> stop_;

    std::mutex in_flight_m_;
    std::condition_variable in_flight_cv_;  // a key left the set
    std::set<StartKey> in_flight_;          // keys of the starts in progress
};

}  // namespace quillet
