// The closed sets of an edited file's record: where it stands with the file server, and whether
// the web page should reload its view of it. Each value has the text stored in the database and
// served to the page.
#pragma once
#include <string_view>

namespace quillet {

enum class FileStatus {
    none,               // ""
    downloaded,         // "downloaded"
    uploaded,           // "uploaded"
    locked,             // "locked"
    unlocked,           // "unlocked"
    locked_uploaded,    // "locked+uploaded"
    unlocked_uploaded,  // "unlocked+uploaded"
    pending_delete,     // "pending_delete"
};

// The stored text of a status.
const char* to_text(FileStatus status);
// The status of a stored text; "" and any text this release does not know give none.
FileStatus file_status_from_text(std::string_view text);

// Whether the page should reload its view of the file (column fs_refresh).
enum class PageRefresh {
    none,          // ""
    required,      // "required"
    not_required,  // "not_required"
};

const char* to_text(PageRefresh refresh);
// "" and any text this release does not know give none.
PageRefresh page_refresh_from_text(std::string_view text);

}  // namespace quillet
