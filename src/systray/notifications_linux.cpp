#include "systray/notifications_linux.hpp"

#include <utility>

#include "const/client_const.hpp"
#include "log/log.hpp"

namespace quillet {

namespace {

constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
constexpr const char* NOTIFICATIONS_IFACE = "org.freedesktop.Notifications";
// No icon of ours is installed in the desktop's icon theme: the service picks its default.
constexpr const char* NOTIFICATION_ICON = "";
// Let the notification service choose how long the pop-up stays.
constexpr gint32 EXPIRE_DEFAULT = -1;
constexpr gint32 EXPIRE_NEVER = 0;
constexpr guchar URGENCY_CRITICAL = 2;
// The service's ids of pop-ups kept for replacing them; the oldest go past this.
constexpr std::size_t MAX_KEPT_IDS = 256;

}  // namespace

std::string escape_notification_markup(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

DesktopNotifications::DesktopNotifications(Options options)
    : options_(options),
      own_bus_(std::make_unique<SessionBus>(SessionBus::Options{options.connect_timeout})),
      bus_(*own_bus_) {
    bus_.add_listener(this);
}

DesktopNotifications::DesktopNotifications(SessionBus& bus, Options options)
    : options_(options), bus_(bus) {
    bus_.add_listener(this);
}

DesktopNotifications::~DesktopNotifications() {
    if (own_bus_) own_bus_->stop([this] { teardown(); });
}

void DesktopNotifications::show_popup(const std::string& title, const std::string& message) {
    DesktopNote note;
    note.title = title;
    note.message = message;
    show(std::move(note));
}

void DesktopNotifications::show(DesktopNote note) {
    auto shared = std::make_shared<DesktopNote>(std::move(note));
    {
        std::lock_guard lock(mutex_);
        if (pending_.size() >= options_.max_pending) {
            drop_locked("too many pop-ups are waiting for the notification service");
            if (shared->delivered) bus_.post([shared] { shared->delivered(false); });
            return;
        }
        pending_.push_back(shared);
    }
    bus_.post([this] { pump(); });
}

DesktopNotifications::Counts DesktopNotifications::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

void DesktopNotifications::teardown() {
    torn_down_ = true;
    if (subscribed_) unsubscribe(subscribed_);
    active_.clear();
    ids_.clear();
}

// ---- Connection ----

void DesktopNotifications::connection_opened(GDBusConnection* connection) {
    if (torn_down_) return;
    if (subscribed_) unsubscribe(subscribed_);
    subscribed_ = connection;
    bus_.held();
    action_signal_ = g_dbus_connection_signal_subscribe(
        connection, NOTIFICATIONS_NAME, NOTIFICATIONS_IFACE, "ActionInvoked", NOTIFICATIONS_PATH,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* params, gpointer self) {
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
            guint32 id = 0;
            const gchar* action = nullptr;
            g_variant_get(params, "(u&s)", &id, &action);
            static_cast<DesktopNotifications*>(self)->on_action(id, action);
        },
        this, +[](gpointer self) { static_cast<DesktopNotifications*>(self)->bus_.let_go(); });
    bus_.held();
    closed_signal_ = g_dbus_connection_signal_subscribe(
        connection, NOTIFICATIONS_NAME, NOTIFICATIONS_IFACE, "NotificationClosed",
        NOTIFICATIONS_PATH, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* params, gpointer self) {
            if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
            guint32 id = 0, reason = 0;
            g_variant_get(params, "(uu)", &id, &reason);
            static_cast<DesktopNotifications*>(self)->on_closed(id);
        },
        this, +[](gpointer self) { static_cast<DesktopNotifications*>(self)->bus_.let_go(); });
    // A notification service that leaves (or is replaced) takes its pop-ups and ids with it.
    bus_.held();
    service_watch_ = g_bus_watch_name_on_connection(
        connection, NOTIFICATIONS_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<DesktopNotifications*>(self)->service_gone();
        },
        this, +[](gpointer self) { static_cast<DesktopNotifications*>(self)->bus_.let_go(); });
}

void DesktopNotifications::connection_lost(GDBusConnection* connection) {
    if (subscribed_ == connection) unsubscribe(connection);
    service_gone();
}

void DesktopNotifications::unsubscribe(GDBusConnection* connection) {
    g_dbus_connection_signal_unsubscribe(connection, action_signal_);
    g_dbus_connection_signal_unsubscribe(connection, closed_signal_);
    g_bus_unwatch_name(service_watch_);
    action_signal_ = closed_signal_ = service_watch_ = 0;
    subscribed_ = nullptr;
}

void DesktopNotifications::service_gone() {
    caps_.reset();
    ids_.clear();
    auto active = std::move(active_);
    active_.clear();
    for (auto& [id, note] : active)
        if (note->ended) note->ended(NoteEnd::service_gone);
}

// ---- Delivery ----

void DesktopNotifications::pump() {
    if (busy_ || torn_down_ || bus_.stopping()) return;
    NotePtr note;
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return;
        note = std::move(pending_.front());
        pending_.pop_front();
    }
    busy_ = true;
    bus_.connect([this, note](GDBusConnection* connection, const std::string& why) {
        if (!connection) {
            failed(note, why);
            return;
        }
        with_capabilities(
            [this, note](const std::optional<Capabilities>& caps, const std::string& why) {
                if (!caps) {
                    failed(note, why);
                    return;
                }
                send(note, *caps);
            });
    });
}

void DesktopNotifications::with_capabilities(
    std::function<void(const std::optional<Capabilities>&, const std::string& why)> then) {
    if (caps_) {
        then(caps_, "");
        return;
    }
    bus_.call(NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_IFACE, "GetCapabilities",
              nullptr, G_VARIANT_TYPE("(as)"), options_.call_timeout,
              [this, then = std::move(then)](GVariant* reply, const GError* error) {
                  if (!reply) {
                      // A service without GetCapabilities is taken to show plain text only.
                      if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
                          caps_ = Capabilities{};
                          then(caps_, "");
                          return;
                      }
                      then(std::nullopt,
                           std::string("no notification service on the session bus: ") +
                               (error ? error->message : "no answer"));
                      return;
                  }
                  Capabilities caps;
                  gio::VariantPtr names(g_variant_get_child_value(reply, 0));
                  gsize n = 0;
                  // The array is ours; its strings belong to the reply.
                  gio::FreePtr<const gchar*> list(g_variant_get_strv(names.get(), &n));
                  for (gsize i = 0; i < n; ++i) {
                      if (g_strcmp0(list.get()[i], "body-markup") == 0) caps.body_markup = true;
                      if (g_strcmp0(list.get()[i], "actions") == 0) caps.actions = true;
                  }
                  caps_ = caps;
                  then(caps_, "");
              });
}

void DesktopNotifications::send(const NotePtr& note, const Capabilities& caps) {
    if (note->needs_actions && !caps.actions) {
        busy_ = false;
        if (note->delivered) note->delivered(false);
        bus_.post([this] { pump(); });
        return;
    }
    const std::string title = gio::valid_utf8(note->title);
    std::string body = gio::valid_utf8(note->message);
    if (caps.body_markup) body = escape_notification_markup(body);

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (caps.actions) {
        for (const auto& action : note->actions) {
            g_variant_builder_add(&actions, "s", gio::valid_utf8(action.key).c_str());
            g_variant_builder_add(&actions, "s", gio::valid_utf8(action.label).c_str());
        }
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (note->stays)
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(URGENCY_CRITICAL));

    guint32 replaces = 0;
    if (!note->key.empty())
        if (auto it = ids_.find(note->key); it != ids_.end()) replaces = it->second;

    bus_.call(
        NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_IFACE, "Notify",
        g_variant_new("(susssasa{sv}i)", APP_NAME, replaces, NOTIFICATION_ICON, title.c_str(),
                      body.c_str(), &actions, &hints, note->stays ? EXPIRE_NEVER : EXPIRE_DEFAULT),
        G_VARIANT_TYPE("(u)"), options_.call_timeout,
        [this, note](GVariant* reply, const GError* error) {
            if (!reply) {
                // Another service may answer the next time, with other capabilities.
                caps_.reset();
                failed(note, std::string("the notification service did not take it: ") +
                                 (error ? error->message : "no answer"));
                return;
            }
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            sent(note, id);
        });
}

void DesktopNotifications::sent(const NotePtr& note, std::uint32_t id) {
    {
        std::lock_guard lock(mutex_);
        ++counts_.delivered;
        warned_ = false;
    }
    if (!note->key.empty()) {
        auto it = ids_.find(note->key);
        if (it != ids_.end() && it->second != id) active_.erase(it->second);
        if (note->keep) {
            if (it != ids_.end()) ids_.erase(it);
        } else {
            if (it == ids_.end() && ids_.size() >= MAX_KEPT_IDS) ids_.erase(ids_.begin());
            ids_[note->key] = id;
        }
    }
    // A replaced pop-up's callbacks go with it; the new one's take its place.
    auto previous = active_.find(id);
    if (previous != active_.end() && previous->second != note) active_.erase(previous);
    if (note->chosen || note->ended) active_[id] = note;
    busy_ = false;
    if (note->delivered) note->delivered(true);
    pump();
}

void DesktopNotifications::failed(const NotePtr& note, const std::string& why) {
    // Calls cut short by the tray's own end are no failure to tell about.
    if (bus_.stopping()) {
        busy_ = false;
        return;
    }
    {
        std::lock_guard lock(mutex_);
        drop_locked(why);
    }
    busy_ = false;
    if (note->delivered) note->delivered(false);
    // Posted, so that a run of pop-ups that fail at once does not nest.
    bus_.post([this] { pump(); });
}

// Counts a dropped pop-up; warns for the first one since the last pop-up that got through.
void DesktopNotifications::drop_locked(const std::string& why) {
    if (!warned_) {
        warned_ = true;
        log::warn(
            "Desktop notification not shown: {0}. Further pop-ups that cannot be shown are "
            "dropped without a warning until one gets through.",
            CTX_SYSTRAY, why);
    }
    ++counts_.dropped;
}

void DesktopNotifications::on_action(std::uint32_t id, const std::string& action) {
    auto it = active_.find(id);
    if (it == active_.end() || !it->second->chosen) return;
    const NotePtr note = it->second;
    note->chosen(action);
}

void DesktopNotifications::on_closed(std::uint32_t id) {
    for (auto it = ids_.begin(); it != ids_.end();) {
        if (it->second == id)
            it = ids_.erase(it);
        else
            ++it;
    }
    auto it = active_.find(id);
    if (it == active_.end()) return;
    const NotePtr note = it->second;
    active_.erase(it);
    if (note->ended) note->ended(NoteEnd::closed);
}

}  // namespace quillet
