/*
 * Takes an edit from the page's request to an opened local copy. A start claims its key, finds or
 * registers the user's device, and then either reopens a copy still on disk or downloads a new
 * one. A download goes into a new random folder that is removed again unless the file gets
 * recorded, so an early return or an exception needs no cleanup of its own. The order is fixed:
 * download, record, keep the folder, write the note, open.
 */
#include "edit/start.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "const/client_const.hpp"
#include "const/path_const.hpp"
#include "db/db.hpp"
#include "edit/repository.hpp"
#include "error_reporting/sentry_client.hpp"
#include "http_client/exceptions.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "util/case_insensitive_dict.hpp"
#include "util/files.hpp"
#include "util/fs_native.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// The private folder of one edited copy: made owner-only and new (a name that exists already
// fails), and removed with everything in it unless the edit keeps it.
class EditFolder {
  public:
    explicit EditFolder(fs::path path)
        : path_(std::move(path)), text_(native_fs::from_path(path_)) {
        // When the folder cannot be made the constructor throws, so the destructor never runs and
        // a folder that already had this name is not deleted.
        if (const std::error_code ec = native_fs::make_dir(text_, 0700))
            throw std::system_error(ec, "mkdir " + text_);
    }
    ~EditFolder() {
        if (kept_) return;
        std::error_code ec;
        // The error_code form reports a failed removal in ec, which is ignored, instead of
        // throwing out of a destructor.
        fs::remove_all(path_, ec);
    }
    EditFolder(const EditFolder&) = delete;
    EditFolder& operator=(const EditFolder&) = delete;

    const fs::path& path() const { return path_; }
    const std::string& text() const { return text_; }
    // The folder stays: the edit is recorded and monitored from now on.
    void keep() { kept_ = true; }

  private:
    fs::path path_;
    std::string text_;
    bool kept_ = false;
};

EditResult failed(int http_status) {
    EditResult r;
    r.kind = EditResult::Kind::failed;
    r.http_status = http_status;
    return r;
}

// Set once, when the service stops; every starter without a flag of its own watches it.
const std::shared_ptr<std::atomic<bool>>& process_stop_flag() {
    static const auto flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}

EditResult of_kind(EditResult::Kind kind, std::string device_id = {}) {
    EditResult r;
    r.kind = kind;
    r.device_id = std::move(device_id);
    return r;
}

}  // namespace

void create_readme(const std::string& temp_dir, const std::string& filename,
                   const std::string& local_path, const std::string& cfs_path,
                   const std::string& username, const std::string& domain) {
    // A note with the same name would truncate the edited copy itself. The comparison ignores
    // ASCII case because a case-insensitive file system takes names that differ only in case for
    // one file.
    const fs::path path =
        native_fs::to_path(temp_dir) / (ascii_lower(filename) == ascii_lower(README_FILENAME)
                                            ? ALT_README_FILENAME
                                            : README_FILENAME);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "Use following information to manually upload file to Broval in case of any error:\n"
        << "\n"
        << "LOCAL FILE PATH: " << local_path << "\n"
        << "BROVAL FILE PATH: " << cfs_path << "\n"
        << "USER NAME: " << username << "\n"
        << "DOMAIN NAME: " << domain << "\n";
    // Closing flushes the buffer, so a full disk shows in the stream state tested next; testing
    // before the close could miss it.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + native_fs::from_path(path));
}

// Claims a key for one start; a start of a key already claimed waits until it is given back.
class EditStarter::InFlight {
  public:
    InFlight(EditStarter& owner, StartKey key) : owner_(owner), key_(std::move(key)) {
        std::unique_lock lock(owner_.in_flight_m_);
        if (owner_.in_flight_.count(key_) > 0) {
            // Logged under the lock: once the line is written, the key cannot be given back
            // before this start waits for it.
            log::info("Waiting for the edit of {!r} by {!r} in progress", CTX_CLIENT,
                      std::get<1>(key_), std::get<2>(key_));
            // The key is looked up again at each wake-up: all waiting starts share one condition
            // variable, so a wake-up may be for another key, or another start of this key may have
            // claimed it first.
            owner_.in_flight_cv_.wait(lock, [&] { return owner_.in_flight_.count(key_) == 0; });
        }
        owner_.in_flight_.insert(key_);
    }
    ~InFlight() {
        {
            std::lock_guard g(owner_.in_flight_m_);
            owner_.in_flight_.erase(key_);
        }
        // Waiters for different keys share the variable, so notify_one could wake a start whose
        // key is still claimed and leave the right one asleep.
        owner_.in_flight_cv_.notify_all();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

  private:
    EditStarter& owner_;
    StartKey key_;
};

void stop_edit_downloads() {
    process_stop_flag()->store(true);
}

// A null stop selects the process flag, so stop_ is never null and start_for_device can load it
// unchecked.
EditStarter::EditStarter(QuilletFileStore& store, Opener open,
                         std::shared_ptr<const std::atomic<bool>> stop)
    : store_(store), open_(std::move(open)), stop_(stop ? std::move(stop) : process_stop_flag()) {}

EditResult EditStarter::start(const EditRequest& request) {
    // The claim is a named local so that it lasts until start_alone has returned or thrown. By
    // then a successful download has its record, which the next start of the key finds in
    // reopen_live_copy.
    InFlight claim(*this, StartKey{request.cfs_url, request.fs_path, request.user});
    return start_alone(request);
}

EditResult EditStarter::start_alone(const EditRequest& request) {
    std::string device_id = db::get_uuid(request.user, request.cfs_url).value_or("");
    std::optional<std::int64_t> local_user_id;
    if (device_id.empty()) {
        device_id = generate_uuid();
        local_user_id = db::add_cfs_user(request.user, request.cfs_url, device_id);
    } else {
        local_user_id = db::get_cfs_local_user_id(request.user, request.cfs_url);
    }
    if (!local_user_id) throw std::runtime_error("no local user for " + request.user);

    // This comes before the lock check and the token check: reopening needs neither the server nor
    // a token.
    if (auto reopened = reopen_live_copy(request, *local_user_id)) return *reopened;
    // Another user of this machine holds the file's lock on the server: this user's copy could
    // never be uploaded.
    if (store_.services().records.is_locked_on_server(request.cfs_url, request.fs_path,
                                                      *local_user_id)) {
        log::warn("File is in use on local machine: {!r}", CTX_CLIENT, request.fs_path);
        return of_kind(EditResult::Kind::busy);
    }
    auto scope = sentry().push_scope(request.user, get_broval_domain(request.cfs_url).value_or(""),
                                     device_id);
    return start_for_device(request, device_id, *local_user_id);
}

std::optional<EditResult> EditStarter::reopen_live_copy(const EditRequest& request,
                                                        std::int64_t local_user_id) {
    const std::vector<EditRecord> live =
        store_.services().records.live_records(request.cfs_url, request.fs_path, local_user_id);
    for (const EditRecord& record : live) {
        // A copy the user deleted (or replaced by something else) is not opened: the edit starts
        // afresh, and the monitor clears the old record once the copy has stayed missing.
        std::error_code ec;
        const auto st = native_fs::status(record.local_path, false, ec);
        // A failed status call counts as a missing copy, and so does a folder or another
        // non-regular file at the path.
        if (!st || !st->is_regular()) {
            log::info("Local copy {!r} of {!r} is gone", CTX_CLIENT, record.local_path,
                      request.fs_path);
            continue;
        }
        log::info("File is already being edited: {!r}, opening {!r} again", CTX_CLIENT,
                  request.fs_path, record.local_path);
        // The page's current cookies serve the uploads of the copy from now on.
        db::set_cookies(local_user_id, request.cookies);
        open_copy(record.local_path, request.fs_path.substr(request.fs_path.rfind('/') + 1));
        EditResult reopened;
        reopened.kind = EditResult::Kind::started;
        reopened.token = record.token;
        return reopened;
    }
    return std::nullopt;
}

// Catches what the opener raises, because both callers have a recorded file by now and still
// answer started with its token.
void EditStarter::open_copy(const std::string& local_path, const std::string& filename) {
    try {
        open_(local_path);
    } catch (const std::exception& e) {
        log::error("Error occurred while opening {!r} file: {}", CTX_CLIENT, local_path,
                   std::string(e.what()));
        notify::send_message(notify::Popup::download_failed, filename);
    }
}

EditResult EditStarter::start_for_device(const EditRequest& request, const std::string& device_id,
                                         std::int64_t local_user_id) {
    EditServices& services = store_.services();
    const std::string& fs_path = request.fs_path;
    const std::string& user = request.user;
    try {
        // The token itself is not used here; the call only tests that one can be read, before a
        // folder is made or a pop-up shown.
        services.tokens.access_token(device_id);
    } catch (const std::exception& e) {
        log::info("OAuth token needed for the user {!r}: {}", CTX_CLIENT, user,
                  std::string(e.what()));
        return of_kind(EditResult::Kind::token_needed, device_id);
    }
    log::info("Editing: {!r}, {}", CTX_CLIENT, fs_path, user);
    // Checked before the folder is made. A stop that comes later reaches the download through
    // stop_ and is answered with 500 instead of 503.
    if (stop_->load()) {
        log::info("Not downloading {!r}: the service is stopping", CTX_CLIENT, fs_path);
        return failed(503);
    }

    // From here to keep() each return or exception removes the folder and a partial download in
    // it.
    EditFolder folder(native_fs::to_path(get_temp_folder()) / get_random_string());
    // For /docs/plan.txt rfind gives 5 and substr(6) gives plan.txt. Without a slash rfind gives
    // npos, npos + 1 wraps to 0, and the whole path is the name.
    const std::string filename = fs_path.substr(fs_path.rfind('/') + 1);
    const std::string local_path =
        native_fs::from_path(folder.path() / native_fs::to_path(filename));
    log::info("Downloading to: {!r}", CTX_CLIENT, local_path);
    notify::send_message(notify::Popup::downloading, filename);

    const auto download_failed = [&] {
        notify::send_message(notify::Popup::download_failed, filename);
        return failed(500);
    };

    db::set_cookies(local_user_id, request.cookies);

    int server_status = 0;
    try {
        const auto server = services.servers.client(user, request.cfs_url);
        server->set_cookies(request.cookies);
        // A server's refusal arrives as a status code and is sorted out after the try block. Both
        // handlers return, so the initial 0 is never examined.
        server_status = server->get_file(fs_path, local_path, stop_).status_code();
    } catch (const http_client::DownloadRefused& e) {
        // Too large for the disk or past its bound: nothing was kept, nothing is opened.
        log::error("Cannot download {!r}: {}", CTX_CLIENT, fs_path, std::string(e.what()));
        return download_failed();
    } catch (const std::exception& e) {
        if (stop_->load()) {
            log::info("Download of {!r} ended: the service is stopping", CTX_CLIENT, fs_path);
        } else if (dynamic_cast<const http_client::ConnectionError*>(&e)) {
            log::warn("Error occurred while downloading file: {!r}: {}", CTX_CLIENT, fs_path,
                      std::string(e.what()));
        } else {
            log::exception("Error occurred while downloading file: {!r}: {}", CTX_CLIENT, fs_path,
                           std::string(e.what()));
        }
        return download_failed();
    }

    if (server_status == 401) {
        log::error("OAuth token of {!r} user for {} is invalid", CTX_CLIENT, user, request.cfs_url);
        return of_kind(EditResult::Kind::token_invalid, device_id);
    }
    if (server_status == 404) {
        log::error("File not found on server: {!r}", CTX_CLIENT, fs_path);
        return of_kind(EditResult::Kind::file_not_found);
    }
    // Error codes pass through, so 403 answers 403. Anything else outside 400 to 599, such as 302
    // or 204, becomes 500, because it would not tell the page that the edit failed.
    if (server_status != 200)
        return failed(server_status >= 400 && server_status <= 599 ? server_status : 500);

    try {
        // Clears any row this user has for the path and queues its removal. It must precede
        // add_file, or it would delete the new record; the store's next merge applies removals
        // before additions, so the new file stays monitored.
        store_.delete_file(local_path, local_user_id);
    } catch (const std::exception& e) {
        log::error("Error deleting {!r} from DB: {}", CTX_CLIENT, fs_path, std::string(e.what()));
        return download_failed();
    }
    EditResult started;
    started.kind = EditResult::Kind::started;
    try {
        // The record holds the downloaded version: its time and content as they are now.
        EditRecord record;
        record.local_path = local_path;
        record.fs_path = fs_path;
        // Time and checksum are read before the copy is opened. Read later, they could already
        // include the user's first save, which would then pass for the downloaded version.
        record.mtime = get_lastmtime(local_path);
        record.checksum = get_checksum(local_path);
        record.status = FileStatus::downloaded;
        record.local_user_id = local_user_id;
        started.token = store_.add_file(record);
    } catch (const std::exception& e) {
        log::exception("Error occurred while recording {!r}: {}", CTX_CLIENT, fs_path,
                       std::string(e.what()));
        return download_failed();
    }
    // From here on the file is recorded and monitored: its folder stays.
    folder.keep();
    create_readme(folder.text(), filename, local_path, fs_path, user, request.cfs_url);
    open_copy(local_path, filename);
    return started;
}

}  // namespace quillet
