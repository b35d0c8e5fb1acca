/*
 * Turns problem codes and file statuses into text: a fixed code for the page, a full sentence for
 * the page, and a shorter phrase for the tray's menu. The functions are pure and share no state.
 * Optional details such as an owner, an HTTP status or a path are worked into the words when
 * present and replaced by general wording when absent.
 */
#include "edit/file_problem.hpp"

#include "const/error_const.hpp"

namespace quillet {

const char* to_text(ProblemCode code) {
    switch (code) {
        case ProblemCode::locked_by_other:
            return "LOCKED_BY_OTHER";
        case ProblemCode::token_invalid:
            // Taken from the shared error constant, so the code and the sentence built from the
            // same constant below stay in step.
            return OAUTH_TOKEN_INVALID.code;
        case ProblemCode::upload_failed:
            return "UPLOAD_FAILED";
        case ProblemCode::offline:
            return "OFFLINE";
        case ProblemCode::rescued:
            return "RESCUED";
    }
    // Reached only by a value outside the enumeration; the caller then gets an empty text, not a
    // null pointer.
    return "";
}

std::string problem_message(const FileProblem& p) {
    switch (p.code) {
        case ProblemCode::locked_by_other:
            return "The file is locked on the server by " +
                   (p.owner ? *p.owner : std::string("another user")) +
                   "; the changes are kept on this computer";
        case ProblemCode::token_invalid:
            return std::string(OAUTH_TOKEN_INVALID.msg) + ": sign in again to save the changes";
        case ProblemCode::upload_failed:
            // With a status of 507 this reads "The upload failed (HTTP 507); it is tried again";
            // without an answer from the server the bracket is left out.
            return p.http_status ? "The upload failed (HTTP " + std::to_string(*p.http_status) +
                                       "); it is tried again"
                                 : std::string("The upload failed; it is tried again");
        case ProblemCode::offline:
            return "The file server cannot be reached; the changes are kept on this computer";
        case ProblemCode::rescued:
            return "The changes could not be saved to the server and were moved to " +
                   p.path.value_or("the rescue folder");
    }
    return "";
}

std::string state_in_words(FileStatus status, const std::optional<FileProblem>& problem) {
    // A problem hides the status: a file that is locked_uploaded but has an upload_failed problem
    // reads as "Saving failed", not as "Saved to the server".
    if (problem) {
        switch (problem->code) {
            case ProblemCode::locked_by_other:
                return "Locked by " + problem->owner.value_or("another user") +
                       ": your changes are kept on this computer";
            case ProblemCode::token_invalid:
                return "Sign in again to save";
            case ProblemCode::upload_failed:
                return problem->http_status ? "Saving failed (HTTP " +
                                                  std::to_string(*problem->http_status) +
                                                  "): trying again"
                                            : std::string("Saving failed: trying again");
            case ProblemCode::offline:
                return "Waiting for the network: your changes are kept on this computer";
            case ProblemCode::rescued:
                return "Moved to " + problem->path.value_or("the rescue folder");
        }
    }
    switch (status) {
        case FileStatus::none:
        case FileStatus::downloaded:
            return "Opening in your application";
        case FileStatus::locked:
            return "Locked for you";
        case FileStatus::uploaded:
        case FileStatus::locked_uploaded:
        case FileStatus::unlocked_uploaded:
            return "Saved to the server";
        case FileStatus::unlocked:
            return "Closed without changes";
        case FileStatus::pending_delete:
            return "Done";
    }
    return "";
}

}  // namespace quillet
