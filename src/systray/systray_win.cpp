// The tray of Windows: the hidden window with its notification-area icon (tray_window_win.hpp),
// wired to the service: the stale-file clean-up of edited files, the bus's exit and the log.
#include <cstdlib>
#include <memory>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "systray/systray.hpp"
#include "systray/tray_window_win.hpp"

namespace quillet {
namespace {

class WindowsSystray final : public SystrayBackend {
  public:
    WindowsSystray(EngineBus& bus, StaleFileCleanup cleanup)
        : window_(hooks(bus, std::move(cleanup)), default_icon_path(),
                  widen_utf8(systray_tooltip())) {}

    // Makes the window, then runs its message loop on this thread (the one that starts the bus)
    // until the window is destroyed.
    void start() override {
        window_.create();
        TrayWindow::run_message_loop();
    }

    void show_popup(const std::string& title, const std::string& message) override {
        window_.show_popup(title, message);
    }

    void end_loop() override { window_.close(); }

  private:
    static TrayWindow::Hooks hooks(EngineBus& bus, StaleFileCleanup cleanup) {
        TrayWindow::Hooks h;
        h.cleanup = std::move(cleanup);
        h.exit_bus = [&bus] { bus.exit(); };
        h.exit_process = [] { std::_Exit(0); };
        h.info = [](const std::string& line) { log::info("{}", CTX_SYSTRAY, line); };
        h.warn = [](const std::string& line) { log::warn("{}", CTX_SYSTRAY, line); };
        return h;
    }

    TrayWindow window_;
};

}  // namespace

std::unique_ptr<SystrayBackend> make_platform_systray(EngineBus& bus, StaleFileCleanup cleanup,
                                                      TrayFileList) {
    return std::make_unique<WindowsSystray>(bus, std::move(cleanup));
}

}  // namespace quillet
