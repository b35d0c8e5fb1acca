/*
 * Keeps an icon in the notification area through a window that is not shown and whose procedure
 * receives the icon's clicks, menu commands and session messages. create() makes the window, the
 * icon and the menu; run_message_loop() must then run on the same thread, as messages go to the
 * thread that made the window. The menu's "Quit" and a double-click both end in on_command(),
 * which runs the clean-up, asks the user and calls the exit hook. Destroying the window removes
 * the icon and ends the loop.
 */
#include "systray/tray_window_win.hpp"

#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <exception>
#include <stdexcept>
#include <utility>

#include "const/client_const.hpp"
#include "systray/quit_prompt.hpp"
#include "util/utf16_win.hpp"

namespace quillet {
namespace {

// Written with backslashes because default_icon_path() may add the "\\?\" prefix, after which
// Windows no longer converts forward slashes.
constexpr const wchar_t* ICON_RELATIVE_PATH = L"media\\images\\icons\\broval_edit_icon.ico";

// Copies `text` into a fixed field of `N` characters, cut so that the terminating NUL fits and
// no surrogate pair is split.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    // With N = 4 and a text of "ab" plus one surrogate pair, n is first 3 and would keep half of
    // the pair; the high surrogate at index 2 lowers it to 2.
    if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    std::wmemcpy(field, text.data(), n);
    field[n] = L'\0';
}

// The window and uID together identify the icon, so adding, changing and deleting it all start
// from this one structure.
NOTIFYICONDATAW icon_data(HWND hwnd) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = SYSTRAY_ICON_ID;
    return nid;
}

std::string handle_text(const void* handle) {
    return std::to_string(reinterpret_cast<std::uintptr_t>(handle));
}

// The class name: the application name. The window procedure finds its object through the
// window's user data, set from the creation parameter.
std::wstring app_name() {
    return widen_utf8(APP_NAME);
}

}  // namespace

std::wstring widen_utf8(const std::string& text) {
    return utf16::widen(text);
}

std::string narrow_utf16(const std::wstring& text) {
    return utf16::narrow(text);
}

// Falls back to the bare relative path, which depends on the working folder, when the program's
// own path cannot be read.
std::wstring default_icon_path() {
    std::wstring module(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameW(nullptr, module.data(), static_cast<DWORD>(module.size()));
        if (n == 0) return ICON_RELATIVE_PATH;
        // A path that does not fit is cut and the buffer's full size returned, so only a smaller n
        // is a complete path. The buffer otherwise doubles: 260, 520, 1040 and so on.
        if (n < module.size()) {
            module.resize(n);
            break;
        }
        module.resize(module.size() * 2);
    }
    const auto slash = module.find_last_of(L"\\/");
    std::wstring path =
        (slash == std::wstring::npos ? std::wstring() : module.substr(0, slash + 1)) +
        ICON_RELATIVE_PATH;
    // Paths of MAX_PATH characters or more generally open only with the "\\?\" prefix; one that
    // has it already is left alone. A share such as \\srv\data\x loses its two leading backslashes
    // and becomes \\?\UNC\srv\data\x.
    if (path.size() >= MAX_PATH && path.rfind(L"\\\\?\\", 0) != 0) {
        // A drive path gets "\\?\", a share "\\?\UNC\".
        if (path.rfind(L"\\\\", 0) == 0)
            path = L"\\\\?\\UNC\\" + path.substr(2);
        else
            path = L"\\\\?\\" + path;
    }
    return path;
}

TrayWindow::TrayWindow(Hooks hooks, std::wstring icon_path, std::wstring tooltip)
    : hooks_(std::move(hooks)),
      icon_path_(std::move(icon_path)),
      tooltip_(std::move(tooltip)),
      class_name_(app_name()) {}

// Must run on the thread that called create(), as DestroyWindow works only there. Each part is
// tested by itself, so this also tidies up after a create() that threw halfway.
TrayWindow::~TrayWindow() {
    // Goes first: it calls window_proc() before it returns, which still needs the members to take
    // the icon down, and a class cannot be unregistered while it has a window.
    if (HWND hwnd = hwnd_.load()) DestroyWindow(hwnd);
    if (menu_) DestroyMenu(menu_);
    if (icon_ && own_icon_) DestroyIcon(icon_);
    if (class_registered_) UnregisterClassW(class_name_.c_str(), GetModuleHandleW(nullptr));
}

void TrayWindow::info(const std::string& line) const {
    if (hooks_.info) hooks_.info(line);
}

void TrayWindow::warn(const std::string& line) const {
    if (hooks_.warn) hooks_.warn(line);
}

void TrayWindow::create() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &TrayWindow::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = class_name_.c_str();
    // A class that exists already is used as it is; class_registered_ then stays false, so the
    // destructor leaves it registered.
    if (RegisterClassExW(&wc)) {
        class_registered_ = true;
    } else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        throw std::runtime_error("Cannot register the tray window class (error " +
                                 std::to_string(GetLastError()) + ")");
    }

    const std::wstring title = app_name();
    // The last argument hands this object to window_proc(), which gets it with WM_NCCREATE before
    // this call returns.
    HWND hwnd =
        CreateWindowExW(0, class_name_.c_str(), title.c_str(), WS_OVERLAPPED | WS_SYSMENU, 0, 0,
                        CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (!hwnd) {
        throw std::runtime_error("Cannot create the tray window (error " +
                                 std::to_string(GetLastError()) + ")");
    }
    // From here on close() and show_popup() have a window to work with.
    hwnd_.store(hwnd);
    UpdateWindow(hwnd);

    icon_ = static_cast<HICON>(LoadImageW(nullptr, icon_path_.c_str(), IMAGE_ICON,
                                          GetSystemMetrics(SM_CXSMICON),
                                          GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE));
    // Only an icon loaded from the file belongs to this object; the fallbacks below are shared
    // ones.
    own_icon_ = icon_ != nullptr;
    if (!icon_) {
        warn("Cannot load the tray icon " + narrow_utf16(icon_path_) +
             "; using the program's own icon");
        // The program's icon resource (shared, so never destroyed here), else the system's.
        icon_ = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXSMICON),
                                              GetSystemMetrics(SM_CYSMICON), LR_SHARED));
        if (!icon_) icon_ = LoadIconW(nullptr, IDI_APPLICATION);
    }

    menu_ = CreatePopupMenu();
    if (!menu_) {
        throw std::runtime_error("Cannot create the tray menu (error " +
                                 std::to_string(GetLastError()) + ")");
    }
    const std::wstring quit = widen_utf8(CMD_EXIT_TXT);
    InsertMenuW(menu_, 0, MF_BYPOSITION | MF_STRING, CMD_EXIT_ID, quit.c_str());
    // The default item is what a double-click on the icon triggers in on_taskbar_notify().
    SetMenuDefaultItem(menu_, CMD_EXIT_ID, FALSE);

    NOTIFYICONDATAW nid = icon_data(hwnd);
    nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
    nid.uCallbackMessage = WM_SYSTRAY_CALLBACK;
    nid.hIcon = icon_;
    copy_field(nid.szTip, tooltip_);
    // A refusal is only logged: the window exists all the same and goes on handling commands and
    // the end of the session.
    icon_added_ = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    if (!icon_added_) warn("The notification area did not take the tray icon");
}

void TrayWindow::run_message_loop() {
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error; the comparison ends the loop on both.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void TrayWindow::close() {
    // Posted rather than destroyed directly, so that any thread may call this: the window's own
    // thread handles WM_CLOSE, whose default handling destroys the window.
    if (HWND hwnd = hwnd_.load()) PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

void TrayWindow::show_popup(const std::string& title, const std::string& message) {
    HWND hwnd = hwnd_.load();
    if (!hwnd) throw std::runtime_error("The tray has no window to show a pop-up on");
    NOTIFYICONDATAW nid = icon_data(hwnd);
    // Only the balloon's fields are marked as valid, so the icon and its tooltip stay as they are.
    // Long texts are cut by copy_field() to 255 characters for the message and 63 for the title.
    nid.uFlags = NIF_INFO;
    copy_field(nid.szInfo, widen_utf8(message));
    copy_field(nid.szInfoTitle, widen_utf8(title));
    nid.uTimeout = SYSTRAY_BALLOON_TIMEOUT;
    nid.dwInfoFlags = 0;
    if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) {
        warn("The notification area did not show the pop-up '" + title + "'");
    }
}

int TrayWindow::show_message_box(const std::string& title, const std::string& message) {
    HWND hwnd = hwnd_.load();
    info("Showing message box. hwnd: " + handle_text(hwnd));
    // The message box runs a message loop of its own, so on_command() can be entered again while
    // the box is open; this flag lets it notice.
    message_is_displayed_ = true;
    // Clears the flag on every way out, also when the message_box hook throws; a flag left set
    // would block later quit questions.
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{message_is_displayed_};
    const std::wstring wtitle = widen_utf8(title);
    const std::wstring wtext = widen_utf8(message);
    if (hooks_.message_box) return hooks_.message_box(hwnd, wtitle, wtext);
    return MessageBoxW(hwnd, wtext.c_str(), wtitle.c_str(),
                       MB_YESNO | MB_ICONWARNING | MB_SYSTEMMODAL);
}

// Any failure becomes an empty list. An exception let through would end up in window_proc(), and
// the user's quit would be lost without a question.
std::vector<std::string> TrayWindow::run_cleanup() {
    if (!hooks_.cleanup) return {};
    try {
        return hooks_.cleanup();
    } catch (const std::exception& e) {
        warn(std::string("The clean-up before quitting failed: ") + e.what());
    } catch (...) {
        warn("The clean-up before quitting failed");
    }
    return {};
}

LRESULT TrayWindow::on_destroy(HWND hwnd, UINT, WPARAM, LPARAM) {
    NOTIFYICONDATAW nid = icon_data(hwnd);
    // Removed while the window still exists, as the icon is identified by it; a leftover icon
    // could linger in the notification area.
    Shell_NotifyIconW(NIM_DELETE, &nid);
    icon_added_ = false;
    // Makes GetMessageW return 0 and so ends run_message_loop().
    PostQuitMessage(0);
    return 0;
}

LRESULT TrayWindow::on_command(HWND, UINT, WPARAM wparam, LPARAM lparam) {
    const int id = LOWORD(wparam);
    if (id != CMD_EXIT_ID) {
        info("invalid command id: " + std::to_string(id));
        return 0;
    }
    // A menu click and on_taskbar_notify() both come with an lparam of 0, so only a message sent
    // with the special parameter is a forced quit.
    const bool forced = lparam == static_cast<LPARAM>(CMD_EXIT_PARAM_FORCE);
    info(forced ? "received forced quit signal" : "received quit signal from user");

    // Runs for both kinds of quit, and before the check for an open box.
    const std::vector<std::string> open_files = run_cleanup();

    if (forced) {
        if (hooks_.exit_process)
            hooks_.exit_process();
        else
            std::_Exit(0);
        // Reached only when the exit_process hook returns; a forced quit must not go on to the
        // question.
        return 0;
    }
    // A box is already open (a second double-click in its nested loop): nothing more.
    if (message_is_displayed_) return 0;

    const int answer = show_message_box(quit_alert_title(), quit_alert_text(open_files));
    if (answer == IDNO) {
        info("Quit aborted by user");
        return 0;
    }
    if (hooks_.exit_bus) hooks_.exit_bus();
    return 0;
}

LRESULT TrayWindow::on_end_session(HWND, UINT, WPARAM wparam, LPARAM) {
    // The session goes on when another program refused to let it end.
    if (!wparam) return 0;
    info("the session ends: shutting down");
    // The system may end the process as soon as this returns: the service stops first.
    if (hooks_.end_session) hooks_.end_session();
    return 0;
}

LRESULT TrayWindow::on_taskbar_notify(HWND hwnd, UINT, WPARAM, LPARAM lparam) {
    // The callback message carries the mouse message in the low word of lparam.
    switch (LOWORD(lparam)) {
        case WM_RBUTTONUP: {
            info("captured right clicked in systray");
            POINT at{};
            GetCursorPos(&at);
            // Without the foreground, the menu would stay open when the user clicks elsewhere.
            SetForegroundWindow(hwnd);
            if (hooks_.track_menu)
                hooks_.track_menu(menu_, at, hwnd);
            else
                TrackPopupMenu(menu_, TPM_LEFTALIGN, at.x, at.y, 0, hwnd, nullptr);
            // An empty message after the menu makes the window's thread switch back properly, so
            // that the menu also behaves the next time it is opened.
            PostMessageW(hwnd, WM_NULL, 0, 0);
            break;
        }
        case WM_LBUTTONDBLCLK: {
            info("captured double-clicked in systray");
            const UINT id = GetMenuDefaultItem(menu_, FALSE, 0);
            // Without a default item the id is -1, whose low word is 65535; on_command() logs it
            // as invalid and does not quit.
            if (id == static_cast<UINT>(-1)) info("Can't find a default!");
            on_command(hwnd, WM_COMMAND, id, 0);
            break;
        }
        default:
            break;
    }
    return 1;
}

LRESULT TrayWindow::dispatch(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_DESTROY:
            return on_destroy(hwnd, msg, wparam, lparam);
        case WM_COMMAND:
            return on_command(hwnd, msg, wparam, lparam);
        case WM_SYSTRAY_CALLBACK:
            return on_taskbar_notify(hwnd, msg, wparam, lparam);
        case WM_QUERYENDSESSION:
            // Agrees to the end of the session but stops nothing yet, since another program may
            // still refuse; on_end_session() acts on the outcome.
            return TRUE;
        case WM_ENDSESSION:
            return on_end_session(hwnd, msg, wparam, lparam);
        case WM_NCDESTROY:
            // The last message a window receives. Clearing the handle keeps close(), show_popup()
            // and the destructor from using a window that is gone.
            hwnd_.store(nullptr);
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK TrayWindow::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        // Stored in the window itself, so that this static function finds its object again for
        // later messages.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<TrayWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Some messages, such as WM_GETMINMAXINFO, can arrive before WM_NCCREATE, when no object is
    // known yet.
    if (!self) return DefWindowProcW(hwnd, msg, wparam, lparam);
    // No exception may cross the window system's frames.
    try {
        return self->dispatch(hwnd, msg, wparam, lparam);
    } catch (const std::exception& e) {
        self->warn(std::string("Error in the tray's window procedure: ") + e.what());
    } catch (...) {
        self->warn("Error in the tray's window procedure");
    }
    return 0;
}

}  // namespace quillet
