/*
 * Turns the list of edited files into menu entries and derives the tooltip from those same
 * entries, so that both show the same lines in the same order.
 */
#include "systray/tray_menu.hpp"

#include "systray/systray_const.hpp"

namespace quillet {
namespace {

std::string more_files_label(std::size_t left_out) {
    return "and " + std::to_string(left_out) + (left_out == 1 ? " more file" : " more files");
}

}  // namespace

std::string tray_file_label(const TrayFile& file) {
    if (file.state.empty()) return file.name;
    return file.name + TRAY_FILE_STATE_SEPARATOR + file.state;
}

std::vector<TrayMenuItem> tray_menu_items(const std::vector<TrayFile>& files) {
    std::vector<TrayMenuItem> items;
    int next_id = 1;
    if (files.empty()) items.push_back({next_id++, TrayMenuItem::Kind::note, TRAY_NO_FILES_TXT});
    for (std::size_t i = 0; i < files.size() && i < TRAY_MENU_MAX_FILES; ++i)
        items.push_back({next_id++, TrayMenuItem::Kind::file, tray_file_label(files[i])});
    // With 23 files, the first 20 take the ids 1 to 20 and the note "and 3 more files" gets 21, so
    // these ids stay well below those of the separator and "Quit".
    if (files.size() > TRAY_MENU_MAX_FILES)
        items.push_back({next_id++, TrayMenuItem::Kind::note,
                         more_files_label(files.size() - TRAY_MENU_MAX_FILES)});
    items.push_back({TRAY_SEPARATOR_ID, TrayMenuItem::Kind::separator, ""});
    items.push_back({CMD_EXIT_ID, TrayMenuItem::Kind::quit, CMD_EXIT_TXT});
    return items;
}

std::string tray_tooltip_text(const std::vector<TrayFile>& files) {
    std::string text;
    for (const auto& item : tray_menu_items(files)) {
        // The separator and "Quit" make sense only in a menu that can be clicked.
        if (item.kind != TrayMenuItem::Kind::file && item.kind != TrayMenuItem::Kind::note)
            continue;
        if (!text.empty()) text += '\n';
        text += item.label;
    }
    return text;
}

}  // namespace quillet
