/*
 * Shows the tray icon by exporting two D-Bus objects, the status item and its menu, and
 * registering the item with the panel's watcher. start() and new connections lead to export_on(),
 * which also claims a bus name and looks out for the watcher; once both are there,
 * maybe_register() announces the item. refresh() polls the file list, rebuilds the menu items and
 * signals changes, and the method and property handlers answer from that same state. After the
 * constructor and the posting in start(), the state is used on the bus thread without locks, so
 * teardown() must run there too, before the bus ends.
 */
#include "systray/status_icon_linux.hpp"

#include <unistd.h>

#include <exception>
#include <utility>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "systray/notifications_linux.hpp"
#include "systray/systray_const.hpp"

namespace quillet {

namespace {

constexpr const char* ITEM_IFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_IFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_IFACE = "org.kde.StatusNotifierWatcher";
constexpr guint32 DBUSMENU_VERSION = 3;

// GDBus checks incoming calls against this description before on_method() sees them. The types
// built in item_property() must agree with the ones declared here.
const char* const ITEM_XML = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Because GDBus refuses calls whose arguments do not match these types, menu_method() unpacks them
// without checking. A change of a signature here needs the same change in the format strings
// there. Of the signals declared, LayoutUpdated is the one that refresh() emits.
const char* const MENU_XML = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg type="i" name="parentId" direction="in"/>
      <arg type="i" name="recursionDepth" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="u" name="revision" direction="out"/>
      <arg type="(ia{sv}av)" name="layout" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="as" name="propertyNames" direction="in"/>
      <arg type="a(ia{sv})" name="properties" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="name" direction="in"/>
      <arg type="v" name="value" direction="out"/>
    </method>
    <method name="Event">
      <arg type="i" name="id" direction="in"/>
      <arg type="s" name="eventId" direction="in"/>
      <arg type="v" name="data" direction="in"/>
      <arg type="u" name="timestamp" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg type="a(isvu)" name="events" direction="in"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg type="i" name="id" direction="in"/>
      <arg type="b" name="needUpdate" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg type="ai" name="ids" direction="in"/>
      <arg type="ai" name="updatesNeeded" direction="out"/>
      <arg type="ai" name="idErrors" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg type="a(ia{sv})" name="updatedProps"/>
      <arg type="a(ias)" name="removedProps"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg type="u" name="revision"/>
      <arg type="i" name="parent"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg type="i" name="id"/>
      <arg type="u" name="timestamp"/>
    </signal>
  </interface>
</node>)xml";

// The first interface of `xml`. The description is parsed once and kept for the life of the
// process: the bus library refers to it for as long as an object is registered.
GDBusInterfaceInfo* first_interface(GDBusNodeInfo* node) {
    // Null when the XML could not be parsed.
    return node ? node->interfaces[0] : nullptr;
}

GDBusInterfaceInfo* item_interface() {
    static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(ITEM_XML, nullptr);
    return first_interface(node);
}
GDBusInterfaceInfo* menu_interface() {
    static GDBusNodeInfo* const node = g_dbus_node_info_new_for_xml(MENU_XML, nullptr);
    return first_interface(node);
}

// A D-Bus string must be valid UTF-8, which a file name on Linux need not be, so menu labels pass
// through here. The result is floating and is consumed by the builder it is added to.
GVariant* text(const std::string& value) {
    return g_variant_new_string(gio::valid_utf8(value).c_str());
}

// Whether `names` (an "as", possibly empty meaning every property) asks for `name`.
bool wanted(GVariant* names, const char* name) {
    // A missing list counts like an empty one: no filter.
    if (!names || g_variant_n_children(names) == 0) return true;
    GVariantIter it;
    g_variant_iter_init(&it, names);
    const gchar* n = nullptr;
    while (g_variant_iter_next(&it, "&s", &n))
        if (g_strcmp0(n, name) == 0) return true;
    return false;
}

// Tells several icons of one process apart in their bus names: with process id 4321 the first two
// are org.kde.StatusNotifierItem-4321-1 and -4321-2. Atomic, since icons on different buses would
// take numbers from different threads.
std::atomic<int> next_item_number{1};

}  // namespace

// In dbusmenu labels a single underscore marks the access key and a doubled one is shown as an
// underscore, so "my_file_v2.txt" is sent as "my__file__v2.txt".
std::string dbusmenu_label(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '_') out += '_';
    }
    return out;
}

StatusIcon::StatusIcon(SessionBus& bus, TrayFileList files, std::function<void()> quit_clicked,
                       Options options)
    : bus_(bus),
      files_(std::move(files)),
      quit_clicked_(std::move(quit_clicked)),
      options_(std::move(options)) {
    // Built from the still empty list, so that the menu has its fixed items before the first
    // refresh().
    items_ = tray_menu_items(listed_);
    // The bus keeps this pointer and has no way to remove it, so the icon must stay alive while
    // the bus can still report connections. Off the bus thread, this must happen before the first
    // job is posted.
    bus_.add_listener(this);
}

// Posted, so that the flags are touched on the bus thread alone. A second start, or one after
// teardown(), does nothing.
void StatusIcon::start() {
    bus_.post([this] {
        if (started_ || torn_down_) return;
        // Set before connecting, because a new connection is told to connection_opened() first,
        // which exports the icon; the callback below then finds it done. After a failed attempt
        // the flag stays set, so a connection made later for other work on this bus still brings
        // up the icon.
        started_ = true;
        bus_.connect([this](GDBusConnection* connection, const std::string& why) {
            if (!connection) {
                if (!bus_.stopping()) log::info("No tray icon: {0}", CTX_SYSTRAY, why);
                return;
            }
            export_on(connection);
        });
    });
}

// Must run on the bus thread. Unexporting leads to the destroy notifies that lower the bus's held
// count, which SessionBus::stop() waits for; the flag keeps a later connection from exporting
// again.
void StatusIcon::teardown() {
    unexport();
    torn_down_ = true;
}

// Also brings the icon back after the bus was lost and connected again.
void StatusIcon::connection_opened(GDBusConnection* connection) {
    if (started_ && !torn_down_) export_on(connection);
}

void StatusIcon::connection_lost(GDBusConnection* connection) {
    if (exported_ == connection) unexport();
}

// Exports both objects, then claims the name, watches for the watcher and starts the refresh
// timer. Repeating it for the same connection does nothing, and a failure to export either object
// leaves nothing registered.
void StatusIcon::export_on(GDBusConnection* connection) {
    if (torn_down_ || exported_ == connection) return;
    if (exported_) unexport();
    // Read before anything is visible, so the first panel to ask gets the current files. exported_
    // is still null here, so a change found on a repeated export sends no signals.
    refresh();

    // One table serves both objects; the handlers tell them apart by interface. The null entry is
    // the setter, as the properties are read-only.
    static const GDBusInterfaceVTable vtable = {
        &StatusIcon::on_method, &StatusIcon::on_get_property, nullptr, {}};
    // Destroy notify for both objects, the name and the watch: it pairs with the held() before
    // each of them, and the icon must not go away until all four have run.
    const auto let_go = +[](gpointer self) { static_cast<StatusIcon*>(self)->bus_.let_go(); };
    gio::ErrorOut error;
    bus_.held();
    item_object_ = g_dbus_connection_register_object(connection, STATUS_ITEM_PATH, item_interface(),
                                                     &vtable, this, let_go, error.out());
    if (!item_object_) {
        // A failed registration does not run the destroy notify, so the count is taken back by
        // hand.
        bus_.let_go();
        log::warn("No tray icon: cannot export the status item: {0}", CTX_SYSTRAY, error.message());
        return;
    }
    bus_.held();
    menu_object_ = g_dbus_connection_register_object(connection, STATUS_MENU_PATH, menu_interface(),
                                                     &vtable, this, let_go, error.out());
    if (!menu_object_) {
        bus_.let_go();
        // An item without its menu would be of no use, so the item is withdrawn too; its own
        // destroy notify lowers its count.
        g_dbus_connection_unregister_object(connection, item_object_);
        item_object_ = 0;
        log::warn("No tray icon: cannot export the tray menu: {0}", CTX_SYSTRAY, error.message());
        return;
    }
    // Set before the name and the watcher are asked for, because maybe_register() does nothing
    // without it.
    exported_ = connection;
    // Chosen once and kept, so the icon comes back under the same name after a reconnect.
    if (name_.empty())
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                std::to_string(next_item_number++);

    bus_.held();
    // Without queuing, a name held by someone else is reported as lost at once instead of being
    // waited for. The callbacks arrive later through the bus context, in no fixed order with those
    // of the watcher, so both sides call maybe_register().
    name_owner_ = g_bus_own_name_on_connection(
        connection, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer p) {
            auto* self = static_cast<StatusIcon*>(p);
            self->name_owned_ = true;
            self->maybe_register();
        },
        +[](GDBusConnection* c, const gchar* name, gpointer p) {
            // name_owned_ still holds the earlier state here: a loss without prior ownership means
            // the name was already taken.
            auto* self = static_cast<StatusIcon*>(p);
            // Also called when the connection closes; that case is told by the bus itself.
            if (c && !g_dbus_connection_is_closed(c) && !self->name_owned_)
                log::warn("No tray icon: the bus name {0} is taken", CTX_SYSTRAY,
                          std::string(name));
            self->name_owned_ = false;
            self->registered_ = false;
        },
        this, let_go);

    bus_.held();
    watcher_watch_ = g_bus_watch_name_on_connection(
        connection, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
            auto* self = static_cast<StatusIcon*>(p);
            self->watcher_present_ = true;
            self->registered_ = false;  // a new watcher knows nothing of the item yet
            self->maybe_register();
        },
        +[](GDBusConnection* c, const gchar*, gpointer p) {
            auto* self = static_cast<StatusIcon*>(p);
            // GDBus also calls this when the watcher is absent from the beginning, so the earlier
            // state separates "it left" from "there was none".
            const bool had = self->watcher_present_;
            self->watcher_present_ = false;
            self->registered_ = false;
            // A closed connection is handled by connection_lost(), and the watcher's absence would
            // be a misleading message then.
            if (!c || g_dbus_connection_is_closed(c)) return;
            if (had) {
                log::info(
                    "The tray icon is hidden: the status-notifier watcher left the session "
                    "bus; it comes back when a watcher appears",
                    CTX_SYSTRAY);
            } else if (!self->told_no_watcher_) {
                // Told once per icon, so that reconnecting to a bus without a watcher does not
                // repeat the message.
                self->told_no_watcher_ = true;
                log::info(
                    "No tray icon: no status-notifier watcher on the session bus (the "
                    "icon appears when one starts); pop-ups go on",
                    CTX_SYSTRAY);
            }
        },
        this, let_go);

    // At least 1 ms, since an interval of 0 would keep the bus thread busy without pause.
    refresh_timer_.reset(g_timeout_source_new(static_cast<guint>(
        std::max<std::chrono::milliseconds::rep>(1, options_.refresh_interval.count()))));
    g_source_set_callback(
        refresh_timer_.get(),
        +[](gpointer self) -> gboolean {
            static_cast<StatusIcon*>(self)->refresh();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    // On the bus context, so files_() is called on the bus thread and a slow one holds up replies
    // and pop-ups.
    g_source_attach(refresh_timer_.get(), bus_.context());
}

// Undoes export_on() and can be called repeatedly. The destroy notifies may run only later, from
// the context, so the bus still counts these registrations when this returns. name_, the file list
// and revision_ are kept for the next export.
void StatusIcon::unexport() {
    refresh_timer_.reset();
    if (!exported_) return;
    if (watcher_watch_) g_bus_unwatch_name(watcher_watch_);
    if (name_owner_) g_bus_unown_name(name_owner_);
    g_dbus_connection_unregister_object(exported_, menu_object_);
    g_dbus_connection_unregister_object(exported_, item_object_);
    watcher_watch_ = name_owner_ = menu_object_ = item_object_ = 0;
    exported_ = nullptr;
    // Cleared as well, or a registration call still under way would block the one for the next
    // export.
    name_owned_ = watcher_present_ = registering_ = false;
    registered_ = false;
}

// Called whenever one of the conditions may have become true; the last one to be met triggers the
// call. If the name is acquired first, nothing happens until the watcher appears; the other way
// round, the name's callback does it. A refusal is not retried on a timer: the next try comes with
// a new watcher or a newly acquired name.
void StatusIcon::maybe_register() {
    if (!exported_ || !name_owned_ || !watcher_present_ || registering_ || registered_) return;
    // Set before the call, because bus_.call() may run the reply, which clears it, before it
    // returns.
    registering_ = true;
    bus_.call(WATCHER_NAME, WATCHER_PATH, WATCHER_IFACE, "RegisterStatusNotifierItem",
              g_variant_new("(s)", name_.c_str()), nullptr, options_.call_timeout,
              [this](GVariant* reply, const GError* error) {
                  registering_ = false;
                  // The icon may have been unexported while the call was under way; its answer no
                  // longer matters then.
                  if (!exported_) return;
                  if (!reply) {
                      if (!bus_.stopping())
                          log::warn(
                              "No tray icon: the status-notifier watcher did not take it: {0}",
                              CTX_SYSTRAY, std::string(error ? error->message : "no answer"));
                      return;
                  }
                  if (!registered_) log::info("Tray icon shown as {0}", CTX_SYSTRAY, name_);
                  registered_ = true;
              });
}

// Returns whether the menu changed since the last reading. The first successful reading stores the
// list silently; afterwards, reading a, then a again, then a and b gives false, false, true, and
// the last one raises revision_ by one and sends both signals.
bool StatusIcon::refresh() {
    std::vector<TrayFile> files;
    if (files_) {
        try {
            files = files_();
            list_failed_ = false;
        } catch (const std::exception& e) {
            // The last list stays; a failure is told once until the list can be read again.
            if (!list_failed_)
                log::warn("The tray cannot list the edited files: {0}", CTX_SYSTRAY,
                          std::string(e.what()));
            list_failed_ = true;
            return false;
        }
    }
    // An empty first list equals the initial listed_, so listed_once_ is tested as well; otherwise
    // that reading would not count as the first and the first real change would go unannounced.
    if (listed_once_ && files == listed_) return false;
    const bool announce = listed_once_;
    listed_once_ = true;
    listed_ = std::move(files);
    // items_ follows listed_ at once, as the tooltip is made from one and the menu from the other.
    // Pointers got from item_by_id() are invalid from here on.
    items_ = tray_menu_items(listed_);
    if (!announce) return false;
    // Raised before the signal, so that LayoutUpdated carries the number which GetLayout will
    // return. Parent 0 in the signal means the whole menu.
    ++revision_;
    emit(STATUS_MENU_PATH, MENU_IFACE, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
    // The tooltip's text is made from the same list, so it changes along with the menu.
    emit(STATUS_ITEM_PATH, ITEM_IFACE, "NewToolTip", nullptr);
    return true;
}

// Takes over `params` on both paths: GDBus consumes the floating variant when sending, and without
// an export it is freed here. The null destination makes the signal a broadcast.
void StatusIcon::emit(const char* path, const char* iface, const char* signal, GVariant* params) {
    if (!exported_) {
        if (params) g_variant_unref(g_variant_ref_sink(params));
        return;
    }
    g_dbus_connection_emit_signal(exported_, nullptr, path, iface, signal, params, nullptr);
}

// ---- The exported objects ----

void StatusIcon::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                           gpointer p) {
    auto* self = static_cast<StatusIcon*>(p);
    // Both objects share this handler and the user data, so the interface name decides.
    if (g_strcmp0(iface, MENU_IFACE) == 0)
        self->menu_method(method, params, invocation);
    else
        self->item_method(method, invocation);
}

GVariant* StatusIcon::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                      const gchar* iface, const gchar* property, GError** error,
                                      gpointer p) {
    auto* self = static_cast<StatusIcon*>(p);
    GVariant* value = g_strcmp0(iface, MENU_IFACE) == 0 ? self->menu_property(property)
                                                        : self->item_property(property);
    // GDBus expects the error to be set whenever the getter returns null.
    if (!value)
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", property);
    return value;
}

// A call has to be answered even when nothing is done, or the caller waits until its time limit.
// Returning the value also gives up the invocation, so it must happen exactly once.
void StatusIcon::item_method(const gchar*, GDBusMethodInvocation* invocation) {
    // ContextMenu, Activate, SecondaryActivate and Scroll: the item is its menu (ItemIsMenu), so
    // a click shows the menu and there is nothing else to do.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns a new floating value that GDBus takes over, or null for an unknown name, which
// on_get_property() turns into an error.
GVariant* StatusIcon::item_property(const gchar* property) {
    const std::string p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(STATUS_ITEM_ID);
    if (p == "Title") return g_variant_new_string(APP_NAME);
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconThemePath") return g_variant_new_string("");
    // Panels may prefer a named icon over pixmaps, so a name is given when there are no pixmaps to
    // show.
    if (p == "IconName")
        return g_variant_new_string(options_.pixmaps.empty() ? STATUS_FALLBACK_ICON_NAME : "");
    if (p == "IconPixmap") return pixmaps_variant();
    if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName")
        return g_variant_new_string("");
    // An empty array has no element to take its type from, so the type is passed explicitly.
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
        return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (p == "ToolTip") return tooltip_variant();
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(STATUS_MENU_PATH);
    return nullptr;
}

// D-Bus carries a byte array unchanged, so the pixel data must already be in the order the
// StatusNotifierItem protocol asks for: ARGB32 with the most significant byte first. The bytes are
// copied into the variant.
GVariant* StatusIcon::pixmaps_variant() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& image : options_.pixmaps) {
        g_variant_builder_add(&builder, "(ii@ay)", image.width, image.height,
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.argb.data(),
                                                        image.argb.size(), 1));
    }
    return g_variant_builder_end(&builder);
}

GVariant* StatusIcon::tooltip_variant() const {
    // Floating, and consumed by the "@" in the format below. The converted strings are
    // temporaries, which is enough because g_variant_new() copies them before the statement ends.
    GVariant* no_pixmaps = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    // Panels read the tooltip's text as markup.
    return g_variant_new(
        "(s@a(iiay)ss)", "", no_pixmaps,
        gio::valid_utf8(escape_notification_markup(systray_tooltip())).c_str(),
        gio::valid_utf8(escape_notification_markup(tray_tooltip_text(listed_))).c_str());
}

GVariant* StatusIcon::menu_property(const gchar* property) {
    const std::string p = property;
    if (p == "Version") return g_variant_new_uint32(DBUSMENU_VERSION);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// The pointer goes into items_ and holds until the next refresh(), so look an item up after
// refreshing, not before.
const TrayMenuItem* StatusIcon::item_by_id(int id) const {
    for (const auto& item : items_)
        if (item.id == id) return &item;
    return nullptr;
}

// Builds the property dictionary of one item, limited to `names`. Properties at their dbusmenu
// default are left out: a file entry sends its label alone, and the panel takes it as a visible,
// enabled, standard item.
GVariant* StatusIcon::item_properties(const TrayMenuItem& item, GVariant* names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // Consumes `value` in both branches: the builder takes the floating reference, or it is sunk
    // and freed when the property was not asked for.
    const auto add = [&](const char* name, GVariant* value) {
        if (wanted(names, name))
            g_variant_builder_add(&props, "{sv}", name, value);
        else
            g_variant_unref(g_variant_ref_sink(value));
    };
    switch (item.kind) {
        case TrayMenuItem::Kind::separator:
            add("type", g_variant_new_string("separator"));
            break;
        case TrayMenuItem::Kind::file:
            add("label", text(dbusmenu_label(item.label)));
            break;
        case TrayMenuItem::Kind::note:
            add("label", text(dbusmenu_label(item.label)));
            // A note is text to read, so it is shown greyed and cannot be clicked.
            add("enabled", g_variant_new_boolean(FALSE));
            break;
        case TrayMenuItem::Kind::quit:
            add("label", text(dbusmenu_label(item.label)));
            add("icon-name", g_variant_new_string("application-exit"));
            break;
    }
    return g_variant_builder_end(&props);
}

// The menu has one level: the root, id 0, holds all items and no item has children. So depth 0
// gives the bare root, while 1, 2 and -1 (no limit) all give the same full list. `parent` must be
// 0 or the id of an existing item, because the lookup below is used without a check; menu_method()
// tests it first.
GVariant* StatusIcon::layout_variant(int parent, int depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (parent == 0) {
        if (depth != 0)
            for (const auto& item : items_) {
                // g_variant_new() uses up the builder it is given, so every item needs a fresh
                // empty one for its children.
                GVariantBuilder none;
                g_variant_builder_init(&none, G_VARIANT_TYPE("av"));
                g_variant_builder_add(
                    &children, "v",
                    g_variant_new("(i@a{sv}av)", item.id, item_properties(item, names), &none));
            }
        GVariantBuilder root;
        g_variant_builder_init(&root, G_VARIANT_TYPE("a{sv}"));
        // Tells the panel that the root has children to display; it is subject to the same filter
        // as the items' properties.
        if (wanted(names, "children-display"))
            g_variant_builder_add(&root, "{sv}", "children-display",
                                  g_variant_new_string("submenu"));
        // This also finishes both builders, with `children` left empty when depth is 0.
        return g_variant_new("(ia{sv}av)", 0, &root, &children);
    }
    const TrayMenuItem* item = item_by_id(parent);
    return g_variant_new("(i@a{sv}av)", parent, item_properties(*item, names), &children);
}

// False means an unknown id. Id 0, the root, is accepted although it has no entry in items_, and
// events that need no action, such as hovering or a click on a file, count as handled.
bool StatusIcon::handle_event(int id, const char* event) {
    const TrayMenuItem* item = item_by_id(id);
    if (id != 0 && !item) return false;
    if (item && item->kind == TrayMenuItem::Kind::quit && g_strcmp0(event, "clicked") == 0) {
        log::info("received quit signal from user", CTX_SYSTRAY);
        // Runs on the bus thread before the panel's call is answered, so the callback should
        // return quickly and must not call SessionBus::stop(), which would join the thread it runs
        // on.
        if (quit_clicked_) quit_clicked_();
    }
    return true;
}

// Each branch answers the invocation exactly once and returns. The argument types are guaranteed
// by MENU_XML, so the unpacking cannot fail.
void StatusIcon::menu_method(const gchar* method, GVariant* params,
                             GDBusMethodInvocation* invocation) {
    const std::string m = method;
    if (m == "GetLayout") {
        gint32 parent = 0, depth = 0;
        GVariant* names = nullptr;
        g_variant_get(params, "(ii@as)", &parent, &depth, &names);
        // "@as" hands out a new reference, released here on all ways out.
        gio::VariantPtr names_owner(names);
        // Asked for the whole menu, the list is read again first.
        if (parent == 0) refresh();
        // Looked up after the refresh, and required by layout_variant().
        if (parent != 0 && !item_by_id(parent)) {
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "No menu item %d", parent);
            return;
        }
        // Revision and layout are read together after the refresh, so they belong to each other.
        // If that refresh sent LayoutUpdated, a panel that asks again finds the list unchanged and
        // gets the same revision, so this does not go round in circles.
        g_dbus_method_invocation_return_value(
            invocation,
            g_variant_new("(u@(ia{sv}av))", revision_, layout_variant(parent, depth, names)));
        return;
    }
    if (m == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(params, "(@ai@as)", &ids, &names);
        gio::VariantPtr ids_owner(ids), names_owner(names);
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        GVariantIter it;
        g_variant_iter_init(&it, ids);
        gint32 id = 0;
        while (g_variant_iter_next(&it, "i", &id)) {
            // Ids without an item are skipped, not refused, since items may have gone since the
            // panel read the layout: for ids 1 and 99 with 99 unknown, the answer holds item 1
            // alone.
            if (const TrayMenuItem* item = item_by_id(id))
                g_variant_builder_add(&out, "(i@a{sv})", id, item_properties(*item, names));
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        return;
    }
    // Reuses item_properties() with a filter of one name and picks the value out of the resulting
    // dictionary. A property the item does not send is answered with the same error as an unknown
    // item.
    if (m == "GetProperty") {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(params, "(i&s)", &id, &name);
        const TrayMenuItem* item = item_by_id(id);
        if (item) {
            const gchar* one[] = {name, nullptr};
            // Sunk, because the owner needs a full reference to release, not a floating one.
            gio::VariantPtr names(g_variant_ref_sink(g_variant_new_strv(one, 1)));
            gio::VariantPtr props(g_variant_ref_sink(item_properties(*item, names.get())));
            if (GVariant* value = g_variant_lookup_value(props.get(), name, nullptr)) {
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
                // The lookup returned a reference of its own and the reply took another, so this
                // one is dropped.
                g_variant_unref(value);
                return;
            }
        }
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "No property %s of menu item %d", name, id);
        return;
    }
    if (m == "Event") {
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        g_variant_get(params, "(i&svu)", &id, &event, &data, &timestamp);
        // The event's data is not used, but "v" returns a new reference that has to be released.
        gio::VariantPtr data_owner(data);
        if (!handle_event(id, event)) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS, "No menu item %d", id);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // A bad id does not stop the group: the other events are still handled in order and the
    // unknown ids come back in the answer.
    if (m == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(params, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        const gchar* event = nullptr;
        GVariant* data = nullptr;
        guint32 timestamp = 0;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &timestamp)) {
            // g_variant_iter_next() does not free what it handed out in the previous round, so
            // each round releases its own data.
            gio::VariantPtr data_owner(data);
            if (!handle_event(id, event)) g_variant_builder_add(&errors, "i", id);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        return;
    }
    if (m == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(params, "(i)", &id);
        // True makes the panel fetch the layout again before it opens the menu. Items other than
        // the root have no submenu that could change.
        const bool changed = id == 0 ? refresh() : false;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", changed));
        return;
    }
    if (m == "AboutToShowGroup") {
        GVariantIter* ids = nullptr;
        g_variant_get(params, "(ai)", &ids);
        GVariantBuilder updates, errors;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        gint32 id = 0;
        bool asked_root = false;
        // The root is just noted here and refreshed once after the loop, even if it is listed
        // twice. For ids 0, 0 and 99, with 99 unknown and a changed list, the answer is updates 0
        // and errors 99.
        while (g_variant_iter_next(ids, "i", &id)) {
            if (id == 0)
                asked_root = true;
            else if (!item_by_id(id))
                g_variant_builder_add(&errors, "i", id);
        }
        g_variant_iter_free(ids);
        if (asked_root && refresh()) g_variant_builder_add(&updates, "i", 0);
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(aiai)", &updates, &errors));
        return;
    }
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "No method %s", method);
}

}  // namespace quillet
