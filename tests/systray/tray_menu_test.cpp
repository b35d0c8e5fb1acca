// The tray menu's items and texts, and the lookups the Linux tray makes on the file system.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "systray/status_icon_linux.hpp"
#include "systray/systray_const.hpp"
#include "systray/systray_linux.hpp"
#include "systray/tray_menu.hpp"

using namespace quillet;
using quillet::testing::TempDir;
using Kind = TrayMenuItem::Kind;

namespace {

// Counts from 1, as the menu's ids do, so file f3.txt is expected under id 3.
std::vector<TrayFile> numbered_files(std::size_t n) {
    std::vector<TrayFile> files;
    for (std::size_t i = 1; i <= n; ++i)
        files.push_back({"f" + std::to_string(i) + ".txt", "Done"});
    return files;
}

TEST(TrayMenu, ListsTheFilesWithTheirStateThenQuit) {
    const TrayMenuItem separator{TRAY_SEPARATOR_ID, Kind::separator, ""};
    const TrayMenuItem quit{CMD_EXIT_ID, Kind::quit, "Quit"};
    struct Case {
        const char* name;
        std::vector<TrayFile> files;
        std::vector<TrayMenuItem> items;
        std::string tooltip;
    };
    std::vector<TrayMenuItem> at_limit, past_limit;
    for (int i = 1; i <= static_cast<int>(TRAY_MENU_MAX_FILES); ++i)
        at_limit.push_back({i, Kind::file, "f" + std::to_string(i) + ".txt \u2014 Done"});
    // Copied before the note is added, since at_limit is also the expected list of a case of its
    // own. The note takes the id after the last listed file and counts only the files left out.
    past_limit = at_limit;
    past_limit.push_back(
        {static_cast<int>(TRAY_MENU_MAX_FILES) + 1, Kind::note, "and 2 more files"});
    // Takes the list by value, so the separator and the quit item do not end up in at_limit or
    // past_limit.
    auto with_end = [&](std::vector<TrayMenuItem> items) {
        items.push_back(separator);
        items.push_back(quit);
        return items;
    };
    const std::vector<Case> cases = {
        {"none", {}, with_end({{1, Kind::note, "No files being edited"}}), "No files being edited"},
        {"two, in the order given",
         {{"report.rtf", "Saved to the server"}, {"plan.txt", "Locked for you"}},
         with_end({{1, Kind::file, "report.rtf \u2014 Saved to the server"},
                   {2, Kind::file, "plan.txt \u2014 Locked for you"}}),
         "report.rtf \u2014 Saved to the server\nplan.txt \u2014 Locked for you"},
        {"a state without words",
         {{"plan.txt", ""}},
         with_end({{1, Kind::file, "plan.txt"}}),
         "plan.txt"},
        {"as many as the menu lists", numbered_files(TRAY_MENU_MAX_FILES), with_end(at_limit), ""},
        {"more than the menu lists", numbered_files(TRAY_MENU_MAX_FILES + 2), with_end(past_limit),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto items = tray_menu_items(c.files);
        // Must stop the test on a mismatch, because the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(items.size(), c.items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(items[i].id, c.items[i].id);
            EXPECT_EQ(items[i].kind, c.items[i].kind);
            EXPECT_EQ(items[i].label, c.items[i].label);
        }
        // An empty expected tooltip means that it is not compared; the long lists are checked by
        // their line count further down.
        if (!c.tooltip.empty()) {
            EXPECT_EQ(tray_tooltip_text(c.files), c.tooltip);
        }
    }
    // The tooltip has one line per listed item: the files shown and the note of the rest.
    const std::string tip = tray_tooltip_text(numbered_files(TRAY_MENU_MAX_FILES + 2));
    // The listed files and the note make one line more than the limit, and so exactly as many line
    // breaks as the limit, with none at the end.
    EXPECT_EQ(std::count(tip.begin(), tip.end(), '\n'), static_cast<long>(TRAY_MENU_MAX_FILES));
    EXPECT_TRUE(tip.ends_with("\nand 2 more files"));
    // One file over the limit is not listed in place of the note: the item right after the last
    // listed file is still a note, now in the singular.
    EXPECT_EQ(tray_menu_items(numbered_files(TRAY_MENU_MAX_FILES + 1))[TRAY_MENU_MAX_FILES].label,
              "and 1 more file");
}

// In dbusmenu labels a single underscore marks the access key of the next character and a double
// one stands for itself, so each underscore has to be doubled.
TEST(TrayMenu, MenuLabelsKeepTheirUnderscores) {
    EXPECT_EQ(dbusmenu_label("my_plan_v2.txt \u2014 Done"), "my__plan__v2.txt \u2014 Done");
    EXPECT_EQ(dbusmenu_label("__"), "____");
    EXPECT_EQ(dbusmenu_label("Quit"), "Quit");
    EXPECT_EQ(dbusmenu_label(""), "");
}

TEST(LinuxTrayLookups, ProgramsAreFoundOnlyAsExecutableFilesInAbsoluteFolders) {
    TempDir a, b;
    quillet::testing::write_file(a / "zenity", "not executable");
    // Folders normally carry execute permission too, so this entry shows that the permission alone
    // does not make a program.
    std::filesystem::create_directory(b / "kdialog");
    quillet::testing::write_file(b / "zenity", "#!/bin/sh\n");
    std::filesystem::permissions(b / "zenity", std::filesystem::perms::owner_all);
    const std::string path = a.str() + "::relative:" + b.str();
    // The search has to go on past the first folder's file, which is not executable, and past the
    // empty and the relative entry to reach the last folder.
    EXPECT_EQ(find_program("zenity", path), (b / "zenity").string());
    EXPECT_EQ(find_program("kdialog", path), std::nullopt);
    EXPECT_EQ(find_program("zenity", a.str()), std::nullopt);
    EXPECT_EQ(find_program("zenity", ""), std::nullopt);

    // A relative entry (here the working folder, which holds an executable of that name) is not
    // searched.
    const auto cwd = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is put back below for the tests that
    // follow.
    std::filesystem::current_path(b.path());
    EXPECT_EQ(find_program("zenity", "."), std::nullopt);
    std::filesystem::current_path(cwd);
}

TEST(LinuxTrayLookups, TheIconFileIsFoundBelowTheWorkingFolder) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(QUILLET_SOURCE_DIR);
    const auto found = find_tray_icon_file();
    // Restored before the assertion, which leaves the test when it fails and would otherwise keep
    // later tests in the source folder.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(found);
    // Compares the files themselves, not the spelling of their paths. The working folder is
    // already restored here, so a result relative to the source folder would not resolve unless
    // the tests run there.
    EXPECT_TRUE(std::filesystem::equivalent(
        *found, std::filesystem::path(QUILLET_SOURCE_DIR) / TRAY_ICON_RELATIVE_PATH));

    // Elsewhere the program's folder and its parent are looked at; the test program's build
    // folder has no icon.
    TempDir empty;
    // An empty folder makes sure that the working folder cannot supply the icon.
    std::filesystem::current_path(empty.path());
    const auto elsewhere = find_tray_icon_file();
    std::filesystem::current_path(cwd);
    EXPECT_EQ(elsewhere, std::nullopt);
}

}  // namespace
