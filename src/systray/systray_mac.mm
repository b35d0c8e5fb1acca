// The tray of macOS: no icon and no menu; pop-ups go to the user-notification centre, through a
// delegate object made by start(). A pop-up that comes before the start waits for it up to
// STARTUP_WAIT seconds and is then dropped with a warning (start_gate.hpp).
#import <Foundation/Foundation.h>
#include <objc/runtime.h>

#include <memory>
#include <string>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "systray/start_gate.hpp"
#include "systray/systray.hpp"
#include "systray/systray_const.hpp"

namespace {

NSString* ns_string(const std::string& text) {
    NSString* s = [[NSString alloc] initWithBytes:text.data()
                                           length:text.size()
                                         encoding:NSUTF8StringEncoding];
    // Bytes that are not UTF-8 (a file name in another encoding) still show, as Latin-1.
    if (!s) {
        s = [[NSString alloc] initWithBytes:text.data()
                                     length:text.size()
                                   encoding:NSISOLatin1StringEncoding];
    }
#if !__has_feature(objc_arc)
    [s autorelease];
#endif
    return s ?: @"";
}

}  // namespace

// Hands pop-ups to the default user-notification centre, as that centre's delegate.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
@interface MountainLionNotification : NSObject <NSUserNotificationCenterDelegate>
- (void)notifyTitle:(const std::string&)title
           subtitle:(const std::string&)subtitle
               text:(const std::string&)text;
@end
#pragma clang diagnostic pop

@implementation MountainLionNotification

- (void)notifyTitle:(const std::string&)title
           subtitle:(const std::string&)subtitle
               text:(const std::string&)text {
    using namespace quillet;
    log::info("notify({}, {}, {})", CTX_SYSTRAY, title, subtitle, text);
// The older notification centre: its successor needs an application bundle with an entitlement
// and the user's consent first, which a background service started at log-in does not have.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    try {
        @try {
            // Looked up at run time: a system without the class gets no pop-ups, only this warning.
            Class notification_class = NSClassFromString(@"NSUserNotification");
            Class center_class = NSClassFromString(@"NSUserNotificationCenter");
            if (!notification_class || !center_class) {
                log::warn("No NSUserNotification class", CTX_SYSTRAY);
                return;
            }
            NSUserNotification* notification = [[notification_class alloc] init];
            notification.title = ns_string(title);
            notification.subtitle = ns_string(subtitle);
            notification.informativeText = ns_string(text);
            notification.hasActionButton = YES;
            NSUserNotificationCenter* center = [center_class defaultUserNotificationCenter];
            center.delegate = self;
            [center scheduleNotification:notification];
#if !__has_feature(objc_arc)
            [notification release];
#endif
        } @catch (NSException* e) {
            log::error(
                "Error occured while sending mac notification\n{}: {}\n{}", CTX_SYSTRAY,
                std::string(e.name.UTF8String ?: ""), std::string(e.reason.UTF8String ?: ""),
                std::string([e.callStackSymbols componentsJoinedByString:@"\n"].UTF8String ?: ""));
        }
    } catch (...) {
        log::exception("Error occured while sending mac notification", CTX_SYSTRAY);
    }
#pragma clang diagnostic pop
}

@end

namespace quillet {
namespace {

class MacSystray final : public SystrayBackend {
  public:
    MacSystray()
        : gate_([this](const std::string& title,
                       const std::string& message) { show(title, message); },
                STARTUP_WAIT) {}

    ~MacSystray() override {
#if !__has_feature(objc_arc)
        [delegate_ release];
#endif
    }

    // Makes the delegate and lets waiting pop-ups through. Returns at once.
    void start() override {
        @autoreleasepool {
            if (!delegate_) delegate_ = [[MountainLionNotification alloc] init];
        }
        gate_.open();
    }

    void show_popup(const std::string& title, const std::string& message) override {
        gate_.show_popup(title, message);
    }

  private:
    void show(const std::string& title, const std::string& message) {
        @autoreleasepool {
            [delegate_ notifyTitle:std::string(APP_NAME) subtitle:title text:message];
        }
    }

    // Written by start() before the gate opens; read only after it is open.
    MountainLionNotification* delegate_ = nil;
    StartGate gate_;
};

}  // namespace

std::unique_ptr<SystrayBackend> make_platform_systray(EngineBus&, StaleFileCleanup, TrayFileList) {
    return std::make_unique<MacSystray>();
}

}  // namespace quillet
