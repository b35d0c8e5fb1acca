// The tray of Linux desktops: pop-ups go to the desktop's notification service over the session
// D-Bus. There is no icon and no menu.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "systray/systray.hpp"

namespace quillet {

class DesktopNotifications : public SystrayBackend {
  public:
    struct Options {
        // Longest wait for the session bus to accept the connection and its greeting.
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

    // Touches no bus: the connection is made when the first pop-up is shown.
    DesktopNotifications();
    explicit DesktopNotifications(Options options);
    // Abandons the pop-ups not yet delivered and waits for the delivery thread.
    ~DesktopNotifications() override;
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    void start() override {}
    void stop() override {}
    // Queues the pop-up for the delivery thread and returns at once.
    void show_popup(const std::string& title, const std::string& message) override;

    Counts counts() const;

  private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The session bus address: DBUS_SESSION_BUS_ADDRESS, else the per-user bus socket under
// XDG_RUNTIME_DIR when it exists, else "" (no session bus). Never starts a bus.
std::string session_bus_address();

// `text` with "&", "<" and ">" written as entities, for a notification service that reads the
// body as markup.
std::string escape_notification_markup(const std::string& text);

}  // namespace quillet
