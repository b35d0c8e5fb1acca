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

// The kinds of pop-up of the message catalogue; the numbers are the catalogue's codes, shown in
// log lines.
enum class Popup : int {
    downloading = 1,
    downloaded = 2,
    uploading = 3,
    uploaded = 4,
    upload_failed = 5,
    download_failed = 6,
    app_started = 7,
    give_up_processing = 8,
    moving_to_desktop = 9,
    upload_failed_offline = 10,
};

// Kind -> (title template, text template). Named placeholders "%(name)s"; app_started takes the
// application name in its positional "%s".
inline const std::map<Popup, std::pair<std::string, std::string>> MSG_DICT = {
    {Popup::downloading,
     {"Downloading from %(store)s", "%(filename)s is being downloaded from %(store)s."}},
    {Popup::downloaded, {"Opening from %(store)s", "%(filename)s has downloaded successfully."}},
    {Popup::uploading, {"Saving to %(store)s", "%(filename)s is being saved to %(store)s."}},
    {Popup::uploaded,
     {"Saved to %(store)s", "%(filename)s has been saved successfully to %(store)s."}},
    {Popup::upload_failed, {"Saving Failed", "Failed to save file %(filename)s to %(store)s."}},
    {Popup::download_failed,
     {"Opening Failed", "Failed to open file %(filename)s from %(store)s."}},
    {Popup::app_started, {"%s started", "%s has started successfully."}},
    {Popup::give_up_processing,
     {"Operation Failed", "Operation failed on file %(filename)s at %(store)s."}},
    {Popup::moving_to_desktop,
     {"%(subtitle)s",
      "It has been moved to your Desktop. Please review and upload via %(cfs_url)s if "
      "needed."}},
    {Popup::upload_failed_offline,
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
