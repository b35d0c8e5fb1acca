/*
 * Passes tray calls on to the one back end held by Systray and ties that back end to the bus. The
 * bus's "start" ends in the back end's start() and "exit" in its end_loop(), while "stop" leaves
 * the tray as it is.
 */
#include "systray/systray.hpp"

#include "const/client_const.hpp"
#include "const/version.hpp"

namespace quillet {

std::string systray_tooltip() {
    const auto v = get_version_details();
    return std::string(APP_NAME) + " " + std::to_string(v.major) + "." + std::to_string(v.minor) +
           "." + std::to_string(v.patch);
}

Systray::Systray(EngineBus& bus, StaleFileCleanup cleanup, TrayFileList files)
    : Systray(bus, make_platform_systray(bus, std::move(cleanup), std::move(files))) {}

// A null back end is replaced by NoopSystray, so backend_ is never null and the forwarding methods
// below need no check.
Systray::Systray(EngineBus& bus, std::unique_ptr<SystrayBackend> backend)
    : bus(bus), backend_(backend ? std::move(backend) : std::make_unique<NoopSystray>()) {}

void Systray::start() {
    backend_->start();
}
void Systray::stop() {
    backend_->stop();
}
void Systray::end_loop() {
    backend_->end_loop();
}
void Systray::show_popup(const std::string& title, const std::string& message) {
    backend_->show_popup(title, message);
}
void Systray::show_file_popup(const TrayPopup& popup) {
    backend_->show_file_popup(popup);
}

SystrayPlugin::SystrayPlugin(std::shared_ptr<Systray> tray, EngineBus& bus)
    : tray_(std::move(tray)), bus_(bus) {}

// The callbacks capture this, so they must leave the bus first; the bus must outlive the plugin.
SystrayPlugin::~SystrayPlugin() {
    unsubscribe();
}

void SystrayPlugin::subscribe() {
    subscriptions_.push_back(
        bus_.subscribe("start", std::function<void()>([this] { start(); }), START_PRIORITY));
    subscriptions_.push_back(bus_.subscribe("stop", std::function<void()>([this] { stop(); })));
    subscriptions_.push_back(bus_.subscribe("exit", std::function<void()>([this] { exit(); })));
}

void SystrayPlugin::unsubscribe() {
    for (auto id : subscriptions_) bus_.unsubscribe(id);
    // With the ids gone, a second call, such as the destructor's, does nothing.
    subscriptions_.clear();
}

void SystrayPlugin::start() {
    tray_->start();
}

void SystrayPlugin::exit() {
    tray_->end_loop();
}

}  // namespace quillet
