// One row of the edited-file table.
#pragma once
#include <cstdint>
#include <string>

#include "edit/file_status.hpp"

namespace quillet {

// The integer handed to the web page for an edited file (0 .. 2^32 - 1).
using FileToken = std::int64_t;

struct EditRecord {
    std::string local_path;  // the local copy
    std::string fs_path;     // its path on the file server
    std::int64_t mtime = 0;  // whole-second time of the copy last uploaded or downloaded
    std::string checksum;    // SHA-224 of that content
    FileStatus status = FileStatus::none;
    PageRefresh page_refresh = PageRefresh::none;
    std::string lock_token;          // the server's lock, empty when none is held
    std::int64_t local_user_id = 0;  // the user row the file belongs to
    FileToken token = 0;             // the page's handle of the file

    bool operator==(const EditRecord&) const = default;
};

}  // namespace quillet
