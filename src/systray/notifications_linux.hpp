// Pop-ups through the desktop's notification service (org.freedesktop.Notifications on the
// session bus): each one named by the file it is about replaces that file's previous pop-up, and a
// pop-up may offer actions whose choice comes back to the sender.
//
// show() only queues the pop-up; the bus thread sends them one at a time, in order, each with a
// time limit, so that the notification service's id of one is known before the next of the same
// file. A pop-up that cannot be delivered is dropped; the first failure is logged as a warning and
// later ones stay quiet until a pop-up gets through again.
#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "systray/session_bus_linux.hpp"

namespace quillet {

// `text` with "&", "<" and ">" written as entities, for a notification service that reads the
// body as markup.
std::string escape_notification_markup(const std::string& text);

// Why a pop-up with callbacks is over.
enum class NoteEnd {
    closed,        // the user closed it, it expired, or the service took it down
    service_gone,  // the notification service or the bus went away with it
};

struct DesktopNote {
    struct Action {
        std::string key;
        std::string label;
    };

    std::string title;
    std::string message;
    // The previous pop-up with the same key (a file's name) is replaced by this one; "" for none.
    std::string key;
    // Offered where the service shows actions; left out elsewhere.
    std::vector<Action> actions;
    // A question: not shown at all by a service without actions (delivered(false) instead).
    bool needs_actions = false;
    // Stays until the user answers: critical urgency and no expiry.
    bool stays = false;
    // Not replaced by later pop-ups of its key (it still replaces the one before it).
    bool keep = false;

    // Each told on the bus thread: whether the pop-up was shown; the action the user chose; the
    // end of the pop-up (after which no action comes).
    std::function<void(bool shown)> delivered;
    std::function<void(const std::string& action)> chosen;
    std::function<void(NoteEnd)> ended;
};

class DesktopNotifications : private SessionBus::Listener {
  public:
    struct Options {
        // Longest wait for the session bus to accept the connection (own bus only).
        std::chrono::milliseconds connect_timeout{2000};
        // Longest wait for the notification service's answer to one pop-up.
        std::chrono::milliseconds call_timeout{3000};
        // Pop-ups waiting for delivery at most; newer ones are dropped past it.
        std::size_t max_pending = 32;
    };

    // What happened to the pop-ups so far.
    struct Counts {
        std::uint64_t delivered = 0;
        std::uint64_t dropped = 0;
    };

    // With a session bus connection of its own, made when the first pop-up is shown.
    explicit DesktopNotifications(Options options);
    // On `bus`, which must be stopped with teardown() as its last job before this object goes.
    DesktopNotifications(SessionBus& bus, Options options);
    // Own bus: abandons the pop-ups not yet delivered and waits for its thread.
    ~DesktopNotifications() override;
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // Queue a pop-up and return at once. Any thread.
    void show_popup(const std::string& title, const std::string& message);
    void show(DesktopNote note);

    Counts counts() const;

    // Bus thread: lets go of the bus (subscriptions and the watch of the service); no callback
    // runs afterwards.
    void teardown();

  private:
    struct Capabilities {
        bool body_markup = false;
        bool actions = false;
    };
    using NotePtr = std::shared_ptr<DesktopNote>;

    void connection_opened(GDBusConnection* connection) override;
    void connection_lost(GDBusConnection* connection) override;
    void unsubscribe(GDBusConnection* connection);

    void pump();
    void with_capabilities(
        std::function<void(const std::optional<Capabilities>&, const std::string& why)> then);
    void send(const NotePtr& note, const Capabilities& caps);
    void sent(const NotePtr& note, std::uint32_t id);
    void failed(const NotePtr& note, const std::string& why);
    void drop_locked(const std::string& why);
    void on_action(std::uint32_t id, const std::string& action);
    void on_closed(std::uint32_t id);
    void service_gone();

    const Options options_;
    std::unique_ptr<SessionBus> own_bus_;
    SessionBus& bus_;

    mutable std::mutex mutex_;
    std::deque<NotePtr> pending_;
    bool warned_ = false;
    Counts counts_;

    // Bus thread only.
    bool busy_ = false;
    bool torn_down_ = false;
    std::optional<Capabilities> caps_;
    std::map<std::string, std::uint32_t> ids_;  // key -> the service's id of its last pop-up
    std::map<std::uint32_t, NotePtr> active_;   // pop-ups with callbacks, by id
    GDBusConnection* subscribed_ = nullptr;
    guint action_signal_ = 0;
    guint closed_signal_ = 0;
    guint service_watch_ = 0;
};

}  // namespace quillet
