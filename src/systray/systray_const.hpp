// Constants of the tray icon, its menu and its pop-ups.
#pragma once
#include <cstddef>

namespace quillet {

// Command id of the menu item "Quit"; also the menu's default item.
inline constexpr int CMD_EXIT_ID = 1000;
inline constexpr const char* CMD_EXIT_TXT = "Quit";
// Command parameter that marks a forced quit (ends the process at once).
inline constexpr long CMD_EXIT_PARAM_FORCE = 230738;
// The icon's callback message is the window system's first user message plus this offset.
inline constexpr int SYSTRAY_CALLBACK_OFFSET = 20;
// Id of the notification-area icon.
inline constexpr int SYSTRAY_ICON_ID = 0;
// Timeout field of a pop-up balloon.
inline constexpr int SYSTRAY_BALLOON_TIMEOUT = 200;
// Seconds a pop-up waits for the tray to start where starting is asynchronous.
inline constexpr double STARTUP_WAIT = 5;
// Tooltip: application name and major.minor.patch.
inline constexpr const char* SYSTRAY_TOOLTIP = "%s %s.%s.%s";

// The tray icon, below the program's folder (or the working folder at start-up).
inline constexpr const char* TRAY_ICON_RELATIVE_PATH = "media/images/icons/broval_edit_icon.ico";

// The tray menu's list of edited files: at most this many, then one line for the rest.
inline constexpr std::size_t TRAY_MENU_MAX_FILES = 20;
// Between a file's name and its state in the menu and the tooltip.
inline constexpr const char* TRAY_FILE_STATE_SEPARATOR = " \u2014 ";
// The menu's line when no file is being edited.
inline constexpr const char* TRAY_NO_FILES_TXT = "No files being edited";
// Id of the separator above "Quit" in menus that give every item an id.
inline constexpr int TRAY_SEPARATOR_ID = 999;

}  // namespace quillet
