// The tray icon of Linux desktops: a StatusNotifierItem with its menu (com.canonical.dbusmenu) on
// the session bus, shown by whatever panel runs a status-notifier watcher (the trays of KDE,
// GNOME with its AppIndicator extension, XFCE, Cinnamon, and the bars of sway and others).
//
// The item owns the name "org.kde.StatusNotifierItem-<pid>-<n>", exports the item at
// /StatusNotifierItem and the menu at /MenuBar, and registers with the watcher as soon as both
// the name and a watcher are there; a watcher that comes later (or comes back) gets it then.
// The menu lists the edited files with their state, then "Quit". The list is read again every
// refresh interval and whenever a panel is about to show the menu; a change is announced with
// the menu's LayoutUpdated and the item's NewToolTip.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "systray/icon_pixmap.hpp"
#include "systray/session_bus_linux.hpp"
#include "systray/systray.hpp"
#include "systray/tray_menu.hpp"

namespace quillet {

inline constexpr const char* STATUS_ITEM_PATH = "/StatusNotifierItem";
inline constexpr const char* STATUS_MENU_PATH = "/MenuBar";
inline constexpr const char* STATUS_ITEM_ID = "broval-quillet";
// The desktop theme's icon when the program's own icon file cannot be read.
inline constexpr const char* STATUS_FALLBACK_ICON_NAME = "accessories-text-editor";

// A menu label as the menu protocol reads it: "_" marks the access key there, so a literal one is
// written twice.
std::string dbusmenu_label(const std::string& text);

class StatusIcon : private SessionBus::Listener {
  public:
    struct Options {
        // The icon's images; none: the theme icon STATUS_FALLBACK_ICON_NAME.
        std::vector<IconPixmap> pixmaps;
        std::chrono::milliseconds refresh_interval{1000};
        // Longest wait for the watcher's answer to the registration.
        std::chrono::milliseconds call_timeout{5000};
    };

    // `files` is read on the bus thread; `quit_clicked` is called there when the user chooses
    // "Quit" and must return at once.
    StatusIcon(SessionBus& bus, TrayFileList files, std::function<void()> quit_clicked,
               Options options);
    ~StatusIcon() override = default;
    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;

    // Connects to the session bus and puts the icon up. Any thread; returns at once. Without a
    // session bus, or without a watcher, one line says so in the log and the service goes on.
    void start();
    // Bus thread: takes the icon down and lets go of the bus; nothing runs afterwards.
    void teardown();

    // The watcher took the item. Any thread.
    bool registered() const { return registered_.load(); }
    // The well-known name the item owns (empty before it was exported). Bus thread.
    const std::string& bus_name() const { return name_; }

  private:
    void connection_opened(GDBusConnection* connection) override;
    void connection_lost(GDBusConnection* connection) override;
    void export_on(GDBusConnection* connection);
    void unexport();
    void maybe_register();
    // Reads the list again; true (and the change announced) when it changed.
    bool refresh();

    static void on_method(GDBusConnection*, const gchar* sender, const gchar* path,
                          const gchar* iface, const gchar* method, GVariant* params,
                          GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* on_get_property(GDBusConnection*, const gchar* sender, const gchar* path,
                                     const gchar* iface, const gchar* property, GError** error,
                                     gpointer self);
    void item_method(const gchar* method, GDBusMethodInvocation* invocation);
    void menu_method(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation);
    GVariant* item_property(const gchar* property);
    GVariant* menu_property(const gchar* property);
    GVariant* pixmaps_variant() const;
    GVariant* tooltip_variant() const;
    GVariant* layout_variant(int parent, int depth, GVariant* names) const;
    GVariant* item_properties(const TrayMenuItem& item, GVariant* names) const;
    const TrayMenuItem* item_by_id(int id) const;
    bool handle_event(int id, const char* event);
    void emit(const char* path, const char* iface, const char* signal, GVariant* params);

    SessionBus& bus_;
    TrayFileList files_;
    std::function<void()> quit_clicked_;
    const Options options_;
    std::atomic<bool> registered_{false};

    // Bus thread only.
    bool started_ = false;
    bool torn_down_ = false;
    bool told_no_watcher_ = false;
    GDBusConnection* exported_ = nullptr;
    std::string name_;
    guint item_object_ = 0;
    guint menu_object_ = 0;
    guint name_owner_ = 0;
    guint watcher_watch_ = 0;
    bool name_owned_ = false;
    bool watcher_present_ = false;
    bool registering_ = false;
    gio::SourcePtr refresh_timer_;
    std::vector<TrayFile> listed_;
    std::vector<TrayMenuItem> items_;
    bool listed_once_ = false;
    bool list_failed_ = false;
    std::uint32_t revision_ = 1;
};

}  // namespace quillet
