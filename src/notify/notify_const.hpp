// Notification commands, the catalogue of pop-up texts and the quit alerts.
#pragma once
#include <map>
#include <string>
#include <utility>

namespace quillet::notify {

// Commands of the notification queue.
inline constexpr int CMD_MESSAGE = 1;
inline constexpr int CMD_QUIT = 2;
inline constexpr int CMD_APP_STARTED = 3;
inline const std::map<int, std::string> CMD_NAMES = {
    {CMD_MESSAGE, "Message"}, {CMD_QUIT, "Quit"}, {CMD_APP_STARTED, "App Started"}};

// Keys of a Message command's data.
inline constexpr const char* CMD_MESSAGE_TITLE = "title";
inline constexpr const char* CMD_MESSAGE_MSG = "message";

// Longest wait of one consumer tick for an entry, in seconds.
inline constexpr double TIMEOUT = 1;

// Status codes of the message catalogue.
inline constexpr int STATUS_DOWNLOADING = 1;
inline constexpr int STATUS_DOWNLOADED = 2;
inline constexpr int STATUS_UPLOADING = 3;
inline constexpr int STATUS_UPLOADED = 4;
inline constexpr int STATUS_UPLOAD_FAILED = 5;
inline constexpr int STATUS_DOWNLOAD_FAILED = 6;
inline constexpr int MSG_APP_STARTED = 7;
inline constexpr int STATUS_GIVE_UP_PROCESSING = 8;
inline constexpr int STATUS_MOVING_TO_DESKTOP = 9;
inline constexpr int STATUS_UPLOAD_FAILED_OFFLINE = 10;

// Code -> (title template, text template). Named placeholders "%(name)s"; code 7 takes the
// application name in its positional "%s".
inline const std::map<int, std::pair<std::string, std::string>> MSG_DICT = {
    {STATUS_DOWNLOADING, {"Downloading from %(store)s", "File is being downloaded."}},
    {STATUS_DOWNLOADED, {"Opening from %(store)s", "%(filename)s has downloaded successfully."}},
    {STATUS_UPLOADING, {"Saving to %(store)s", "%(filename)s is being saved to %(store)s."}},
    {STATUS_UPLOADED,
     {"Saved to %(store)s", "%(filename)s has been saved successfully to %(store)s."}},
    {STATUS_UPLOAD_FAILED, {"Saving Failed", "Failed to save file %(filename)s to %(store)s."}},
    {STATUS_DOWNLOAD_FAILED,
     {"Opening Failed", "Failed to open file %(filename)s from %(store)s."}},
    {MSG_APP_STARTED, {"%s started", "%s has started successfully."}},
    {STATUS_GIVE_UP_PROCESSING,
     {"Operation Failed", "Operation failed on file %(filename)s at %(store)s."}},
    {STATUS_MOVING_TO_DESKTOP,
     {"%(subtitle)s",
      "It has been moved to your Desktop. Please review and upload via %(cfs_url)s if "
      "needed."}},
    {STATUS_UPLOAD_FAILED_OFFLINE,
     {"No internet connection",
      "%(filename)s could not be saved to Broval. Your changes will be uploaded when you are "
      "back online."}},
};

// Store name used when the sender gives none.
inline constexpr const char* DEFAULT_STORE = "Broval";

// Quit confirmation: (title template with the application name, text template with the open
// file names one per line).
inline const std::pair<std::string, std::string> ALERT_FILES_OPEN = {
    "%s Alert",
    "Following files are currently open and will not be saved to Broval. \n\n%s\n\n Do you "
    "really want to Quit?"};
inline constexpr const char* ALERT_NO_OPEN_FILES = "Do you really want to Quit?";

}  // namespace quillet::notify
