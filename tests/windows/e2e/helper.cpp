// The Windows side of the end-to-end run under wine: what a test on the Linux side cannot see or
// do from there. Each command prints what it found and exits 0 on success, 1 otherwise.
//
//   quillet-win-helper.exe credentials     the current user's generic credentials: target and
//                                          user name, one per line (never the secret)
//   quillet-win-helper.exe tray            whether the tray's hidden window exists
//   quillet-win-helper.exe quit yes|no     chooses Quit in the tray's menu, prints the
//                                          confirmation box's title and text, and answers it
#include <windows.h>
#include <wincred.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace {

constexpr UINT kQuitCommand = 1000;
const wchar_t* const kTrayName = L"Broval Quillet";
const wchar_t* const kAlertTitle = L"Broval Quillet Alert";
// The system's class of dialog boxes, message boxes among them.
const wchar_t* const kDialogClass = L"#32770";
// A message box's text is the static control of this id.
constexpr int kMessageTextId = 0xFFFF;

void print(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Polls `find` every 100 ms until it gives a window or `seconds` pass.
template <class F>
HWND wait_for(F find, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (HWND w = find()) return w;
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

HWND tray_window() { return FindWindowW(kTrayName, kTrayName); }

int credentials() {
    DWORD count = 0;
    PCREDENTIALW* list = nullptr;
    if (!CredEnumerateW(nullptr, 0, &count, &list)) {
        const DWORD e = GetLastError();
        if (e == ERROR_NOT_FOUND) return 0;
        print(L"CredEnumerate failed: error " + std::to_wstring(e));
        return 1;
    }
    for (DWORD i = 0; i < count; ++i)
        if (list[i]->Type == CRED_TYPE_GENERIC)
            print(std::wstring(list[i]->TargetName) + L"\t" +
                  (list[i]->UserName ? list[i]->UserName : L""));
    CredFree(list);
    return 0;
}

int tray() {
    HWND w = wait_for(tray_window, 30);
    if (!w) {
        print(L"no tray window");
        return 1;
    }
    wchar_t cls[256] = {};
    GetClassNameW(w, cls, 256);
    print(std::wstring(L"tray window: class ") + cls +
          (IsWindowVisible(w) ? L", visible" : L", hidden"));
    return IsWindowVisible(w) ? 1 : 0;
}

int quit(const std::wstring& answer) {
    HWND w = wait_for(tray_window, 30);
    if (!w) {
        print(L"no tray window");
        return 1;
    }
    // The menu's Quit item posts this command to the window.
    PostMessageW(w, WM_COMMAND, kQuitCommand, 0);
    HWND box = wait_for([] { return FindWindowW(kDialogClass, kAlertTitle); }, 60);
    if (!box) {
        print(L"no confirmation box");
        return 1;
    }
    wchar_t text[8192] = {};
    GetDlgItemTextW(box, kMessageTextId, text, 8192);
    print(std::wstring(L"title: ") + kAlertTitle);
    print(std::wstring(L"text: ") + text);
    const int button = answer == L"yes" ? IDYES : IDNO;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
    const bool closed =
        wait_for([box]() -> HWND { return IsWindow(box) ? nullptr : HWND(1); }, 30) != nullptr;
    print(closed ? L"answered" : L"the box stayed open");
    return closed ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring command = argc > 1 ? argv[1] : L"";
    if (command == L"credentials" && argc == 2) return credentials();
    if (command == L"tray" && argc == 2) return tray();
    if (command == L"quit" && argc == 3 && (std::wstring(argv[2]) == L"yes" ||
                                            std::wstring(argv[2]) == L"no"))
        return quit(argv[2]);
    print(L"usage: quillet-win-helper.exe credentials | tray | quit yes|no");
    return 2;
}
