// The tray's hidden window driven with synthetic messages: the quit flow and its confirmation
// text, the forced quit, the re-entry guard, the icon's clicks and menu, and the end of the
// message loop. The confirmation box and the menu are answered by the test.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "systray/tray_window_win.hpp"

using namespace quillet;

namespace {

// Runs a real TrayWindow on the test's own thread and records, through the hooks handed to it,
// what it does in answer to window messages. A fixture test sets the inputs it needs (the answer,
// the open files, the menu choice), sends or posts a message and compares the recorded events,
// whose order is the order of the hook calls. Sent messages are handled before send() returns;
// posted ones wait until pump() or the message loop dispatches them. The later tests use no
// fixture: they build their own window, or check the icon's path and the text conversions alone.
struct Box {
    HWND owner;
    std::wstring title;
    std::wstring text;
};

// The hooks capture this fixture, so it has to outlive the window: TearDown() destroys the tray
// while the lists the hooks write to still exist.
class TrayWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TrayWindow::Hooks h;
        // The returned names choose the question: an empty list gives the plain one, otherwise the
        // names are listed in it.
        h.cleanup = [this] {
            events.push_back("cleanup");
            return open_files;
        };
        h.exit_bus = [this] { events.push_back("exit bus"); };
        // Only records, so control comes back to the window procedure and the test process lives
        // on after a forced quit.
        h.exit_process = [this] { events.push_back("exit process"); };
        h.end_session = [this] { events.push_back("end session"); };
        h.message_box = [this](HWND owner, const std::wstring& title, const std::wstring& text) {
            events.push_back("box");
            boxes.push_back({owner, title, text});
            // Has to be read while the box is open: the flag is false again by the time the quit
            // returns, so a check after send() could not see it.
            displayed_during_box = tray->message_is_displayed();
            // Runs before the answer is given, so whatever it sends meets a box that is still
            // open.
            if (during_box) during_box();
            return answer;
        };
        // The choice is posted, not sent: the command runs only after this hook has returned and
        // the queue is dispatched. With 0 nothing is chosen.
        h.track_menu = [this](HMENU menu, POINT, HWND owner) {
            events.push_back("menu");
            menus.push_back(menu);
            if (choose_from_menu) PostMessageW(owner, WM_COMMAND, choose_from_menu, 0);
        };
        h.info = [this](const std::string& line) { info.push_back(line); };
        h.warn = [this](const std::string& line) { warnings.push_back(line); };
        // The icon path is meant not to exist, so the fixture's tests run with the default icon
        // and a warning is already recorded when they start.
        tray = std::make_unique<TrayWindow>(h, L"C:\\nowhere\\broval_edit_icon.ico",
                                            L"Broval Quillet 2.4.9");
        tray->create();
        ASSERT_NE(tray->hwnd(), nullptr);
    }
    void TearDown() override {
        tray.reset();
        // The end of a window leaves WM_QUIT in the queue of this thread, which the next test
        // shares. Left there, it would end that test's message loop early.
        pump();
    }

    // Dispatches what is queued for this thread; true when WM_QUIT was among it.
    static bool pump(int* quit_code = nullptr) {
        bool quit = false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // PeekMessageW hands out WM_QUIT like any other message, where GetMessageW would
            // return 0, so it is recognised by hand. The loop goes on after it until the queue is
            // empty.
            if (msg.message == WM_QUIT) {
                quit = true;
                if (quit_code) *quit_code = static_cast<int>(msg.wParam);
                continue;
            }
            DispatchMessageW(&msg);
        }
        return quit;
    }

    // The window belongs to this thread, so SendMessageW calls its procedure directly, without the
    // queue.
    LRESULT send(UINT msg, WPARAM w, LPARAM l) { return SendMessageW(tray->hwnd(), msg, w, l); }
    // Compares whole lines; where the line stands and how often it was logged does not matter.
    bool logged(const std::string& line) const {
        for (const auto& l : info)
            if (l == line) return true;
        return false;
    }

    // What a test sets before it sends a message.
    std::vector<std::string> open_files;
    int answer = IDYES;
    std::function<void()> during_box;
    UINT choose_from_menu = 0;

    // What the hooks recorded. A test that sends several messages clears these in between to see
    // each one's effect alone.
    std::vector<std::string> events;
    std::vector<Box> boxes;
    std::vector<HMENU> menus;
    bool displayed_during_box = false;
    std::vector<std::string> info;
    std::vector<std::string> warnings;
    std::unique_ptr<TrayWindow> tray;
};

TEST_F(TrayWindowTest, WindowHasTheApplicationNameAsClassAndTitleAndIsNeverShown) {
    // FindWindowW searches top-level windows and passes over message-only ones, so this also shows
    // that the window can be found by name from outside.
    EXPECT_EQ(FindWindowW(L"Broval Quillet", L"Broval Quillet"), tray->hwnd());
    EXPECT_FALSE(IsWindowVisible(tray->hwnd()));
}

TEST_F(TrayWindowTest, UserQuitAsksAndActsOnTheAnswer) {
    struct Case {
        int answer;
        std::vector<std::string> events;
        bool aborted;
    };
    const Case cases[] = {
        {IDYES, {"cleanup", "box", "exit bus"}, false},
        {IDNO, {"cleanup", "box"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        // The cases share one window and one set of records; without this the second case would
        // find two boxes.
        events.clear(), boxes.clear(), info.clear();
        answer = c.answer;
        // A last parameter of 0 is the user's quit, which asks first. Yes leads to the bus hook,
        // not to the process hook that the forced quit uses.
        send(WM_COMMAND, CMD_EXIT_ID, 0);
        EXPECT_EQ(events, c.events);
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].owner, tray->hwnd());
        EXPECT_EQ(boxes[0].title, L"Broval Quillet Alert");
        EXPECT_EQ(boxes[0].text, L"Do you really want to Quit?");
        EXPECT_TRUE(displayed_during_box);
        EXPECT_FALSE(tray->message_is_displayed());
        EXPECT_TRUE(logged("received quit signal from user"));
        EXPECT_TRUE(logged("Showing message box. hwnd: " +
                           std::to_string(reinterpret_cast<std::uintptr_t>(tray->hwnd()))));
        EXPECT_EQ(logged("Quit aborted by user"), c.aborted);
    }
}

TEST_F(TrayWindowTest, ConfirmationListsTheOpenFilesWholeOnePerLine) {
    // Names outside any ANSI code page: Cyrillic, Japanese and a character beyond the BMP.
    open_files = {"a.docx",
                  "\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 \xe6\x97\xa5\xe6\x9c\xac.xlsx",
                  "\xf0\x9f\x93\x84 notes.txt"};
    answer = IDNO;
    send(WM_COMMAND, CMD_EXIT_ID, 0);
    ASSERT_EQ(boxes.size(), 1u);
    // The clean-up gives the names as UTF-8 and the box gets UTF-16: the four bytes f0 9f 93 84
    // arrive as the one character U+1F4C4, held in two wchar_t.
    EXPECT_EQ(boxes[0].text,
              L"Following files are currently open and will not be saved to Broval. \n\n"
              L"a.docx\n\u041e\u0442\u0447\u0451\u0442 \u65e5\u672c.xlsx\n\U0001F4C4 notes.txt"
              L"\n\n Do you really want to Quit?");
}

TEST_F(TrayWindowTest, ForcedQuitCleansUpAndEndsTheProcessWithoutAsking) {
    send(WM_COMMAND, CMD_EXIT_ID, CMD_EXIT_PARAM_FORCE);
    EXPECT_EQ(events, (std::vector<std::string>{"cleanup", "exit process"}));
    EXPECT_TRUE(logged("received forced quit signal"));

    // The marker value alone makes a quit forced; any other parameter is the user's quit.
    events.clear();
    // With No as the answer the list ends at the box; with Yes "exit bus" would follow.
    answer = IDNO;
    send(WM_COMMAND, CMD_EXIT_ID, CMD_EXIT_PARAM_FORCE + 1);
    EXPECT_EQ(events, (std::vector<std::string>{"cleanup", "box"}));
}

TEST_F(TrayWindowTest, QuitPostedFromOutsideThroughTheWindowsNameIsHandled) {
    // What another program (an installer) does: find the window by name and post the command.
    HWND found = FindWindowW(L"Broval Quillet", L"Broval Quillet");
    ASSERT_TRUE(PostMessageW(found, WM_COMMAND, CMD_EXIT_ID, CMD_EXIT_PARAM_FORCE));
    // The posted command has not run before this; pump() delivers it to the window procedure.
    pump();
    EXPECT_EQ(events, (std::vector<std::string>{"cleanup", "exit process"}));
}

TEST_F(TrayWindowTest, CommandIdIsTheLowWordAndOtherIdsAreOnlyLogged) {
    struct Case {
        WPARAM wparam;
        bool quit;
        const char* log;
    };
    // MAKEWPARAM(1000, 1) is 65536 + 1000 = 66536, whose low word is still 1000, so it quits. The
    // last case has it the other way round: 1000 (0x03E8) in the high word and 1001 in the low
    // one, which must not count as a quit.
    const Case cases[] = {
        {1001, false, "invalid command id: 1001"},
        {0, false, "invalid command id: 0"},
        // An accelerator sets the high word; the id is still 1000.
        {MAKEWPARAM(CMD_EXIT_ID, 1), true, "received forced quit signal"},
        {MAKEWPARAM(1001, 0x03E8), false, "invalid command id: 1001"},
    };
    answer = IDNO;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        events.clear(), info.clear();
        // The force marker goes with each case, so an id accepted by mistake would show as a
        // clean-up and an exit.
        send(WM_COMMAND, c.wparam, CMD_EXIT_PARAM_FORCE);
        if (c.quit) {
            EXPECT_EQ(events, (std::vector<std::string>{"cleanup", "exit process"}));
        } else {
            EXPECT_TRUE(events.empty());
        }
        EXPECT_TRUE(logged(c.log));
    }
}

TEST_F(TrayWindowTest, SecondQuitWhileTheBoxIsOpenShowsNoSecondBox) {
    answer = IDNO;
    during_box = [this] {
        // The box's nested loop dispatches a second quit and a double-click on the icon.
        send(WM_COMMAND, CMD_EXIT_ID, 0);
        send(WM_SYSTRAY_CALLBACK, 0, WM_LBUTTONDBLCLK);
    };
    // The second quit comes from inside the first box only, so that a missing guard shows as a
    // second box rather than as boxes without end.
    auto nested = std::move(during_box);
    // std::exchange empties nested before the call, so a box opened from inside it would find
    // nothing to run and just return its answer.
    during_box = [&] {
        if (auto once = std::exchange(nested, nullptr)) once();
    };
    send(WM_COMMAND, CMD_EXIT_ID, 0);
    // Each quit runs its clean-up; only the first shows a box.
    EXPECT_EQ(events, (std::vector<std::string>{"cleanup", "box", "cleanup", "cleanup"}));

    // Closed, the box may be shown again.
    during_box = nullptr;
    events.clear();
    send(WM_COMMAND, CMD_EXIT_ID, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"cleanup", "box"}));
}

TEST_F(TrayWindowTest, DoubleClickOnTheIconRunsTheUsersQuit) {
    answer = IDNO;
    // No pump() follows: the quit has to run inside the handling of the double-click itself,
    // unlike a choice from the menu.
    EXPECT_EQ(send(WM_SYSTRAY_CALLBACK, 0, WM_LBUTTONDBLCLK), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"cleanup", "box"}));
    EXPECT_TRUE(logged("captured double-clicked in systray"));
    EXPECT_FALSE(logged("Can't find a default!"));
}

TEST_F(TrayWindowTest, RightClickOpensTheOneItemMenuAndQuitFromItRunsTheUsersQuit) {
    answer = IDNO;
    choose_from_menu = CMD_EXIT_ID;  // the user picks "Quit"
    EXPECT_EQ(send(WM_SYSTRAY_CALLBACK, 0, WM_RBUTTONUP), 1);
    EXPECT_TRUE(logged("captured right clicked in systray"));
    ASSERT_EQ(menus.size(), 1u);

    // Looked at after the click was handled, so the menu must not be destroyed when tracking ends.
    HMENU menu = menus[0];
    ASSERT_EQ(GetMenuItemCount(menu), 1);
    EXPECT_EQ(GetMenuItemID(menu, 0), static_cast<UINT>(CMD_EXIT_ID));
    wchar_t text[16] = {};
    GetMenuStringW(menu, 0, text, 16, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(text), L"Quit");
    // With FALSE the default item is given as its id, not its position.
    EXPECT_EQ(GetMenuDefaultItem(menu, FALSE, 0), static_cast<UINT>(CMD_EXIT_ID));

    // The chosen command arrives through the queue, as from the system's menu.
    pump();
    EXPECT_EQ(events, (std::vector<std::string>{"menu", "cleanup", "box"}));
}

TEST_F(TrayWindowTest, OtherMouseMessagesDoNothing) {
    for (LPARAM m : {WM_MOUSEMOVE, WM_LBUTTONUP, WM_RBUTTONDOWN, WM_LBUTTONDOWN}) {
        EXPECT_EQ(send(WM_SYSTRAY_CALLBACK, 0, m), 1);
    }
    // Brings out a command that a click might have posted rather than run at once.
    pump();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(info.empty());
}

TEST_F(TrayWindowTest, DestroyingTheWindowEndsTheMessageLoopAndLaterPopupsFail) {
    EXPECT_NO_THROW(tray->show_popup("Saved to Broval", "a.txt has been saved"));
    DestroyWindow(tray->hwnd());
    // Starts at a value other than 0, so the 0 below can only come from the WM_QUIT message.
    int code = -1;
    EXPECT_TRUE(pump(&code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(tray->hwnd(), nullptr);
    EXPECT_THROW(tray->show_popup("Saved to Broval", "a.txt has been saved"), std::runtime_error);
}

TEST_F(TrayWindowTest, CloseFromAnotherThreadEndsTheLoop) {
    // Windows lets only the thread that created a window destroy it, so close() depends on this
    // thread running the loop below.
    std::thread other([this] { tray->close(); });
    TrayWindow::run_message_loop();  // returns once the window is gone
    // Joined after the loop, since a close() that waits for the window's thread could not return
    // before it.
    other.join();
    EXPECT_EQ(tray->hwnd(), nullptr);
    EXPECT_FALSE(tray->icon_added());
}

TEST_F(TrayWindowTest, TheEndOfTheSessionStopsTheServiceWithoutAskingAndOnlyWhenItEnds) {
    // Even with a file open, the end of the session must bring no question.
    open_files = {"report.docx"};
    // Asked whether the session may end: yes, with nothing stopped yet.
    EXPECT_EQ(send(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_TRUE(events.empty());
    // Another program refused: the session goes on, and so does the service.
    EXPECT_EQ(send(WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF), 0);
    EXPECT_TRUE(events.empty());
    // It ends: the service stops before the handler returns, with no box and no clean-up.
    EXPECT_EQ(send(WM_ENDSESSION, TRUE, 0), 0);
    // The list was never cleared, so this also shows that the hook ran exactly once over the three
    // messages.
    EXPECT_EQ(events, std::vector<std::string>{"end session"});
    EXPECT_TRUE(logged("the session ends: shutting down"));
}

TEST_F(TrayWindowTest, MissingIconFileFallsBackToTheDefaultIcon) {
    EXPECT_NE(tray->icon(), nullptr);
    EXPECT_FALSE(tray->icon_from_file());
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings[0].find("broval_edit_icon.ico"), std::string::npos);
}

// A 16x16 icon of one colour, 32 bits per pixel, in the icon file format.
std::string icon_file_bytes() {
    // Appends the low byte first, as the icon format wants it: 0x0120 becomes 20 01.
    const auto u16 = [](std::string& out, unsigned v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    };
    // Low half first, so 40 becomes 28 00 00 00.
    const auto u32 = [&](std::string& out, unsigned v) {
        u16(out, v & 0xFFFF);
        u16(out, v >> 16);
    };
    // 16 * 16 * 4 = 1024 bytes of pixels. A mask row has 16 bits but is padded to 4 bytes, which
    // makes 16 * 4 = 64.
    const unsigned n = 16, pixels = n * n * 4, mask = n * 4;
    std::string image;
    // The 40-byte bitmap header. Its height is 32, twice the icon's, because it counts the rows of
    // the colours and of the mask together.
    u32(image, 40), u32(image, n), u32(image, 2 * n), u16(image, 1), u16(image, 32);
    u32(image, 0), u32(image, pixels + mask), u32(image, 0), u32(image, 0), u32(image, 0);
    u32(image, 0);
    for (unsigned i = 0; i < n * n; ++i) image += std::string("\xd6\x6c\x2b\xff", 4);
    // Zero bits in the mask leave the pixels visible.
    image += std::string(mask, '\0');
    std::string file;
    u16(file, 0), u16(file, 1), u16(file, 1);
    file += static_cast<char>(n), file += static_cast<char>(n), file += '\0', file += '\0';
    // The image is 40 + 1024 + 64 = 1128 bytes long and starts at 22, after the 6-byte file header
    // and this one 16-byte entry.
    u16(file, 1), u16(file, 32), u32(file, static_cast<unsigned>(image.size())), u32(file, 22);
    return file + image;
}

TEST(TrayWindowIcon, IconFileInAFolderOutsideTheAnsiCodePageIsLoaded) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // GetTempPathW ends its result with a backslash, so the name is appended directly. The process
    // id keeps parallel runs apart.
    const std::wstring dir = std::wstring(temp) +
                             L"\u043a\u0432\u0438\u043b\u043b\u0435\u0442-\u65e5-" +
                             std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    const std::wstring path = dir + L"\\broval_edit_icon.ico";
    {
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        const std::string bytes = icon_file_bytes();
        DWORD written = 0;
        WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        // Opened without sharing, so it must be closed before the window can read the icon.
        CloseHandle(f);
        ASSERT_EQ(written, bytes.size());
    }
    std::vector<std::string> warnings;
    {
        TrayWindow::Hooks h;
        // The other hooks stay empty, as this test sends no command that would need them.
        h.warn = [&](const std::string& line) { warnings.push_back(line); };
        TrayWindow tray(h, path, L"tip");
        tray.create();
        EXPECT_TRUE(tray.icon_from_file());
        EXPECT_NE(tray.icon(), nullptr);
    }
    MSG msg;
    // Empties the queue of what the destroyed window left, so that later tests on this thread do
    // not meet its WM_QUIT.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    // Only a failed load counts here; other warnings are let through.
    for (const auto& w : warnings) EXPECT_EQ(w.find("Cannot load"), std::string::npos) << w;
    // RemoveDirectoryW removes only an empty folder, so the file goes first.
    DeleteFileW(path.c_str());
    RemoveDirectoryW(dir.c_str());
}

TEST(TrayWindowBeforeStart, PopupBeforeTheWindowExistsFails) {
    // Constructed but without create(), so there is no window to show a popup from.
    TrayWindow tray({}, L"x.ico", L"tip");
    EXPECT_THROW(tray.show_popup("t", "m"), std::runtime_error);
}

TEST(TrayIconPath, IconIsLookedUpInTheMediaFolderBesideTheProgram) {
    wchar_t module[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
    ASSERT_GT(n, 0u);
    std::wstring dir(module, n);
    // Cuts the program's name but keeps the separator: C:\app\test.exe becomes C:\app\.
    dir.resize(dir.find_last_of(L"\\/") + 1);
    EXPECT_EQ(default_icon_path(), dir + L"media\\images\\icons\\broval_edit_icon.ico");
}

// The invalid text below is written as two literals because "\xffb" would be read as one long hex
// escape. Its stray byte becomes a single U+FFFD and the b after it survives.
TEST(TrayText, Utf8AndUtf16ConvertBothWays) {
    const std::string utf8 = "\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82 \xf0\x9f\x93\x84";
    const std::wstring utf16 = L"\u041e\u0442\u0447\u0451\u0442 \U0001F4C4";
    EXPECT_EQ(widen_utf8(utf8), utf16);
    EXPECT_EQ(narrow_utf16(utf16), utf8);
    // Bytes that are not UTF-8 do not swallow the rest of the text.
    EXPECT_EQ(widen_utf8("a\xff"
                         "b"),
              L"a\uFFFDb");
}

}  // namespace
