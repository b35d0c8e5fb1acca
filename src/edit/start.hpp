// The start of an edit: the page asks for a file of a file server; the file is downloaded into a
// private folder of its own, recorded, given its recovery note and opened in its application.
#pragma once
#include <functional>
#include <string>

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
        started,         // downloaded, recorded and opened (or the opening failed and was told)
        busy,            // the file is locked on the server by an edit on this machine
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

class EditStarter {
  public:
    // Opens a local copy in its application; raises when it cannot be started.
    using Opener = std::function<void(const std::string& local_path)>;

    // Files are recorded in `store`, with its services; `open` opens them.
    EditStarter(QuilletFileStore& store, Opener open);

    // Starts the edit `request` asks for. The user's device is registered at the first edit.
    // Database failures and a folder that cannot be made are raised; nothing is left behind.
    EditResult start(const EditRequest& request);

  private:
    // The answer once the user's device id is known.
    EditResult start_for_device(const EditRequest& request, const std::string& device_id);

    QuilletFileStore& store_;
    Opener open_;
};

}  // namespace quillet
