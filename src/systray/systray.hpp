// The tray front: one interface for every platform's tray back end, chosen once at construction,
// and the bus plugin that starts the tray when the bus starts.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/bus.hpp"

namespace quillet {

// One edited file as the tray lists it: its name and its state in words ("Locked for you").
struct TrayFile {
    std::string name;
    std::string state;
    bool operator==(const TrayFile&) const = default;
};
// The edited files the tray lists, asked for whenever the tray refreshes its list (from the
// tray's own thread); must not block for long.
using TrayFileList = std::function<std::vector<TrayFile>()>;

// One pop-up with what it is about.
struct TrayPopup {
    std::string title;
    std::string message;
    // The name of the file the pop-up tells about, "" for none. A tray that can replaces the
    // previous pop-up of the same file with this one instead of adding another.
    std::string file;
    // Not empty: a folder that the pop-up offers to show ("Show file"), where the tray can.
    std::string show_folder;
};

// What a platform's tray does. Pop-ups are requested from the notification task's thread and
// must return without waiting for the user.
class SystrayBackend {
  public:
    virtual ~SystrayBackend() = default;
    virtual void start() = 0;
    virtual void stop() {}
    virtual void show_popup(const std::string& title, const std::string& message) = 0;
    // A pop-up about a file; trays that cannot replace pop-ups or offer actions show its title
    // and message.
    virtual void show_file_popup(const TrayPopup& popup) { show_popup(popup.title, popup.message); }
    // The bus has exited. A tray whose start() keeps the starting thread in its message loop
    // ends that loop here (from any thread), so that the start-up code can go on to its end.
    virtual void end_loop() {}
};

// The tray of systems without a back end of their own: does nothing.
class NoopSystray : public SystrayBackend {
  public:
    void start() override {}
    void stop() override {}
    void show_popup(const std::string&, const std::string&) override {}
};

// The back end for the platform this program was built for. Each platform's back-end file
// defines it: the hidden window and notification-area icon on Windows, the user-notification
// centre on macOS, the status icon with its menu and the desktop's notification service on Linux
// (systray_linux.hpp).
// `cleanup` is the stale-file clean-up the quit flow runs; it returns the names of the edited
// files still open or not yet uploaded. `files` gives the list a tray menu shows (a tray without
// such a menu does not call it; empty: no files).
using StaleFileCleanup = std::function<std::vector<std::string>()>;
std::unique_ptr<SystrayBackend> make_platform_systray(EngineBus& bus, StaleFileCleanup cleanup,
                                                      TrayFileList files);

// The tooltip text: application name and three-part version ("Broval Quillet 2.4.9").
std::string systray_tooltip();

class Systray {
  public:
    // Picks the platform's back end, once, with the clean-up its quit flow runs and the list of
    // edited files its menu shows. Touches no window system.
    Systray(EngineBus& bus, StaleFileCleanup cleanup, TrayFileList files = {});
    // Uses the given back end (other platforms' wiring and tests).
    Systray(EngineBus& bus, std::unique_ptr<SystrayBackend> backend);
    Systray(const Systray&) = delete;
    Systray& operator=(const Systray&) = delete;

    void start();
    void stop();
    void end_loop();
    // Shows one pop-up; returns at once.
    void show_popup(const std::string& title, const std::string& message);
    void show_file_popup(const TrayPopup& popup);

    SystrayBackend& backend() { return *backend_; }

    EngineBus& bus;

  private:
    std::unique_ptr<SystrayBackend> backend_;
};

// Starts the tray from the bus's "start", after the listeners of lower priority (the background
// tasks and the web server among them), and ends the tray's message loop on the bus's "exit".
class SystrayPlugin {
  public:
    static constexpr int START_PRIORITY = 80;

    SystrayPlugin(std::shared_ptr<Systray> tray, EngineBus& bus);
    ~SystrayPlugin();
    SystrayPlugin(const SystrayPlugin&) = delete;
    SystrayPlugin& operator=(const SystrayPlugin&) = delete;

    void subscribe();
    void unsubscribe();
    void start();
    // The tray outlives the bus's stop: nothing to do.
    void stop() {}
    // The bus has exited: the tray lets the thread that started it go.
    void exit();

  private:
    std::shared_ptr<Systray> tray_;
    EngineBus& bus_;
    std::vector<EngineBus::SubscriptionId> subscriptions_;
};

}  // namespace quillet
