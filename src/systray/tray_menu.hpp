// What the tray menu and the tooltip show: the edited files with their state in words, then
// "Quit". Kept apart from any window system, so that each tray builds its own menu from it.
#pragma once
#include <string>
#include <vector>

#include "systray/systray.hpp"

namespace quillet {

struct TrayMenuItem {
    enum class Kind {
        file,       // one edited file; informational
        note,       // "No files being edited" or the count of files not listed; informational
        separator,  // the line above "Quit"
        quit,       // "Quit": starts the user's quit flow
    };
    int id = 0;
    Kind kind = Kind::note;
    std::string label;
    bool operator==(const TrayMenuItem&) const = default;
};

// "plan.txt — Locked for you"; the bare name when the state is empty.
std::string tray_file_label(const TrayFile& file);

// The menu, top down: the files in the order given (at most TRAY_MENU_MAX_FILES, then a note with
// the number left out), or a note that none is edited; a separator; "Quit" (id CMD_EXIT_ID).
// Files and notes have the ids 1, 2, ... in menu order.
std::vector<TrayMenuItem> tray_menu_items(const std::vector<TrayFile>& files);

// The tooltip's text below its title: one line per file as in the menu, or the note that none is
// edited.
std::string tray_tooltip_text(const std::vector<TrayFile>& files);

}  // namespace quillet
