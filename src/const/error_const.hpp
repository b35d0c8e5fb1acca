// Error codes and messages of the local web API's failure answers.
#pragma once

namespace quillet {

// Neither pointer is owned, so both must point to text that outlives every copy, as the string
// literals below do; copying an ErrorCode copies just the pointers.
struct ErrorCode {
    const char* code;
    const char* msg;
};

// Here and below, the code text repeats the constant's name, so a rename has to change both places
// to keep them equal.
inline constexpr ErrorCode PARAMETER_MISSING_OR_INVALID{"PARAMETER_MISSING_OR_INVALID",
                                                        "Parameter missing or invalid"};
inline constexpr ErrorCode INVALID_FILE_PATH{"INVALID_FILE_PATH", "Invalid filepath received"};
inline constexpr ErrorCode FILE_NOT_FOUND{"FILE_NOT_FOUND", "File not found"};
inline constexpr ErrorCode PERMISSION_DENIED{"PERMISSION_DENIED", "Permission denied"};
inline constexpr ErrorCode OAUTH_TOKEN_NOT_FOUND{"OAUTH_TOKEN_NOT_FOUND", "Oauth token not found"};
inline constexpr ErrorCode OAUTH_TOKEN_INVALID{"OAUTH_TOKEN_INVALID", "Oauth token is invalid"};
inline constexpr ErrorCode SESSION_INVALID{"SESSION_INVALID", "Session is not valid"};
inline constexpr ErrorCode UNKNOWN_ERROR{
    "UNKNOWN_ERROR", "Encountered an unexpected error which prevented fulfilling the request"};

}  // namespace quillet
