// What keeps an edited file from reaching the file server, as the web page is told of it with the
// file's status: the page shows it to the user and, for a refused token, signs in again.
#pragma once
#include <optional>
#include <string>

#include "edit/file_status.hpp"

namespace quillet {

enum class ProblemCode {
    locked_by_other,  // "LOCKED_BY_OTHER": another user holds the file's lock on the server
    token_invalid,    // "OAUTH_TOKEN_INVALID": the server refused the device's access token
    upload_failed,    // "UPLOAD_FAILED": uploads fail and are tried again
    offline,          // "OFFLINE": the file server cannot be reached
    rescued,          // "RESCUED": the work was moved into the rescue folder
};

// The code as the page reads it ("LOCKED_BY_OTHER", ...).
const char* to_text(ProblemCode code);

struct FileProblem {
    ProblemCode code = ProblemCode::upload_failed;
    std::optional<std::string> owner = {};      // locked_by_other: who holds the lock, when named
    std::optional<std::string> device_id = {};  // token_invalid: the device to get a new token for
    std::optional<std::string> cfs_url = {};    // token_invalid: its file server (not shown)
    std::optional<long> http_status = {};  // upload_failed: the server's answer, when it gave one
    std::optional<std::string> path = {};  // rescued: where the work is now

    bool operator==(const FileProblem&) const = default;
};

// The sentence of `problem` for the page ("The file is locked by bob on the server; ...").
std::string problem_message(const FileProblem& problem);

// Where an edited file stands, in the words a user reads beside its name (the tray's menu):
// the problem when there is one ("Locked by bob: your changes are kept on this computer"), else
// the status ("Locked for you", "Saved to the server", ...).
std::string state_in_words(FileStatus status, const std::optional<FileProblem>& problem);

}  // namespace quillet
