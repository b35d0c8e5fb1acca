#include "systray/quit_prompt.hpp"

#include "const/client_const.hpp"
#include "notify/notify_const.hpp"

namespace quillet {
namespace {

// The template's single "%s" replaced by `value`; the value itself is not scanned again.
std::string fill(const std::string& tmpl, const std::string& value) {
    const auto at = tmpl.find("%s");
    if (at == std::string::npos) return tmpl;
    return tmpl.substr(0, at) + value + tmpl.substr(at + 2);
}

}  // namespace

std::string quit_alert_title() {
    return fill(notify::ALERT_FILES_OPEN.first, APP_NAME);
}

std::string quit_alert_text(const std::vector<std::string>& open_files) {
    if (open_files.empty()) return notify::ALERT_NO_OPEN_FILES;
    std::string names;
    for (const auto& name : open_files) {
        if (!names.empty()) names += '\n';
        names += name;
    }
    return fill(notify::ALERT_FILES_OPEN.second, names);
}

}  // namespace quillet
