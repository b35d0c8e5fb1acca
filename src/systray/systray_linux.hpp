// The tray of Linux desktops: a status icon whose menu lists the edited files and offers "Quit"
// (status_icon_linux.hpp), and pop-ups through the desktop's notification service
// (notifications_linux.hpp), all over one session-bus connection.
//
// Quit asks first, as on other systems: the stale-file clean-up runs, then a pop-up with the
// actions "Quit" and "Cancel" names the files still open or not yet uploaded; only "Quit" ends the
// service. Where no notification service offers actions, a dialog program (zenity, kdialog) asks
// instead; with neither, the log says so and the service keeps running.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "systray/notifications_linux.hpp"
#include "systray/session_bus_linux.hpp"
#include "systray/status_icon_linux.hpp"
#include "systray/systray.hpp"

namespace quillet {

// The programs that can ask the quit question where pop-ups cannot, in the order tried.
inline const std::vector<std::string> QUIT_DIALOG_PROGRAMS = {"zenity", "kdialog"};

// The command line that asks `title`/`text` as a yes-or-no question with the dialog program
// `program` (a name of QUIT_DIALOG_PROGRAMS) found at `path`; the texts are shown as they are.
std::vector<std::string> quit_dialog_command(const std::string& program, const std::string& path,
                                             const std::string& title, const std::string& text);

// The first executable file `name` in the folders of `search_path` (a PATH value); none when
// there is none.
std::optional<std::string> find_program(const std::string& name, const std::string& search_path);

// The tray icon file: TRAY_ICON_RELATIVE_PATH below the working folder, the program's folder,
// its parent, or the parent's "share/broval-quillet"; the first that exists, else none.
std::optional<std::string> find_tray_icon_file();

class LinuxSystray final : public SystrayBackend {
  public:
    struct Options {
        std::chrono::milliseconds connect_timeout{2000};
        DesktopNotifications::Options notifications;
        StatusIcon::Options icon;
        // Shows a folder for a pop-up's "Show file" (off the bus thread). Empty: nothing.
        std::function<void(const std::string& folder)> open_folder;
        // Ends the service once the user confirmed the quit (off the bus thread).
        std::function<void()> quit;
    };

    // Touches no bus: the connection is made by start() or the first pop-up.
    LinuxSystray(StaleFileCleanup cleanup, TrayFileList files, Options options);
    // Takes the icon down, ends an open quit dialog and waits for the tray's threads.
    ~LinuxSystray() override;
    LinuxSystray(const LinuxSystray&) = delete;
    LinuxSystray& operator=(const LinuxSystray&) = delete;

    // Puts the icon up (when the desktop has a tray); returns at once.
    void start() override;
    void stop() override {}
    // Queue the pop-up and return at once.
    void show_popup(const std::string& title, const std::string& message) override;
    void show_file_popup(const TrayPopup& popup) override;

    // Runs the user's quit flow as a click on "Quit" does. Any thread.
    void quit_clicked();

    DesktopNotifications& notifications() { return notes_; }
    StatusIcon& icon() { return icon_; }

  private:
    class Worker;
    class Dialog;
    enum class Prompt { none, notification, dialog };

    void ask(const std::vector<std::string>& open_files);
    void ask_with_dialog(const std::vector<std::string>& open_files);
    bool prompt_is(Prompt kind, std::uint64_t generation);
    void end_prompt(std::uint64_t generation);
    std::vector<std::string> run_cleanup();

    StaleFileCleanup cleanup_;
    Options options_;
    SessionBus session_;
    DesktopNotifications notes_;
    StatusIcon icon_;
    std::unique_ptr<Dialog> dialog_;
    std::unique_ptr<Worker> quit_worker_;
    std::unique_ptr<Worker> open_worker_;

    std::mutex prompt_mutex_;
    Prompt prompt_ = Prompt::none;
    std::uint64_t prompt_generation_ = 0;
};

}  // namespace quillet
