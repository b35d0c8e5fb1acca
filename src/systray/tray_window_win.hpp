// The Windows tray: a hidden window that owns the notification-area icon, its one-item menu
// ("Quit"), the pop-up balloons and the quit flow.
//
// Everything that reaches outside the window system is a hook: the stale-file clean-up, the
// bus's exit, the end of the process, the confirmation box and the log. The service wires them to
// the real thing (systray_win.cpp); a test drives the window procedure with synthetic messages
// and answers the box itself, without a visible desktop.
#pragma once
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "systray/systray_const.hpp"

namespace quillet {

// The icon's callback message.
inline constexpr UINT WM_SYSTRAY_CALLBACK = WM_USER + SYSTRAY_CALLBACK_OFFSET;

// UTF-8 to UTF-16 and back; bytes that are not UTF-8 (or lone surrogates) become U+FFFD.
std::wstring widen_utf8(const std::string& text);
std::string narrow_utf16(const std::wstring& text);

// "<folder of this program>\media\images\icons\broval_edit_icon.ico", with the "\\?\" prefix
// when the path is longer than the classic limit.
std::wstring default_icon_path();

class TrayWindow {
  public:
    struct Hooks {
        // The stale-file clean-up: the base names (UTF-8) of the edited files still open or not
        // yet uploaded.
        std::function<std::vector<std::string>()> cleanup;
        // The user confirmed the quit: stop the service.
        std::function<void()> exit_bus;
        // The user's session ends (log-off, shut-down): stop the service, returning once it has
        // stopped, since the system ends the process right after.
        std::function<void()> end_session;
        // A forced quit: end the process at once with exit code 0.
        std::function<void()> exit_process;
        // The confirmation box: IDYES or IDNO. Empty: the system's message box.
        std::function<int(HWND owner, const std::wstring& title, const std::wstring& text)>
            message_box;
        // The menu at the cursor. Empty: the system's popup menu, which posts the chosen command
        // to the window.
        std::function<void(HMENU menu, POINT at, HWND owner)> track_menu;
        // Info and warning lines of the tray.
        std::function<void(const std::string&)> info;
        std::function<void(const std::string&)> warn;
    };

    TrayWindow(Hooks hooks, std::wstring icon_path, std::wstring tooltip);
    // Destroys the window if it still exists (on the thread that made it), the menu and the icon.
    ~TrayWindow();
    TrayWindow(const TrayWindow&) = delete;
    TrayWindow& operator=(const TrayWindow&) = delete;

    // Registers the window class, makes the hidden window, loads the icon (the program's default
    // icon when the file cannot be loaded), builds the menu and adds the icon to the notification
    // area. Throws std::runtime_error when the window cannot be made. An icon that the
    // notification area refuses is only logged.
    void create();
    // Dispatches the calling thread's messages until WM_QUIT.
    static void run_message_loop();
    // Asks the window's thread to close the window, which ends its message loop. Any thread.
    void close();

    // One balloon on the icon; returns at once. Any thread. Throws std::runtime_error before
    // create() or after the window is gone.
    void show_popup(const std::string& title, const std::string& message);
    // The confirmation box, owned by the window; marks the box as shown while it is open.
    int show_message_box(const std::string& title, const std::string& message);

    // The window-message handlers.
    LRESULT on_destroy(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    LRESULT on_command(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    LRESULT on_taskbar_notify(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    // WM_ENDSESSION: when the session really ends, the end_session hook.
    LRESULT on_end_session(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

    HWND hwnd() const { return hwnd_.load(); }
    HMENU menu() const { return menu_; }
    HICON icon() const { return icon_; }
    // True when the icon came from the icon file, false for the default icon.
    bool icon_from_file() const { return own_icon_; }
    // True when the notification area took the icon.
    bool icon_added() const { return icon_added_; }
    bool message_is_displayed() const { return message_is_displayed_; }

  private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    LRESULT dispatch(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    std::vector<std::string> run_cleanup();
    void info(const std::string& line) const;
    void warn(const std::string& line) const;

    Hooks hooks_;
    std::wstring icon_path_;
    std::wstring tooltip_;
    std::wstring class_name_;
    bool class_registered_ = false;
    // Written by create() before the loop starts, read by show_popup on other threads.
    std::atomic<HWND> hwnd_{nullptr};
    HMENU menu_ = nullptr;
    HICON icon_ = nullptr;
    bool own_icon_ = false;
    bool icon_added_ = false;
    // Read and written on the window's thread alone: the box runs a nested message loop in which
    // a second quit can arrive.
    bool message_is_displayed_ = false;
};

}  // namespace quillet
