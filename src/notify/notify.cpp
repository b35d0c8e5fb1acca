#include "notify/notify.hpp"

#include "util/percent_format.hpp"

#include <stdexcept>

#include "const/client_const.hpp"
#include "dataguard/dataguard.hpp"
#include "log/log.hpp"
#include "util/clock.hpp"

namespace quillet::notify {

// ---- Queue ----

void NotifyQueue::push(Entry entry) {
    {
        // The inner scope releases the mutex before the notify, so the woken consumer does not
        // find it still held.
        std::lock_guard g(m_);
        entries_.push_back(std::move(entry));
    }
    cv_.notify_one();
}

std::optional<Entry> NotifyQueue::get(double timeout) {
    std::unique_lock lk(m_);
    // A negative timeout is raised to 0, so it cannot turn into a wait without limit.
    if (!get_clock().wait_for(cv_, LockRef(lk), std::max(0.0, timeout),
                              [this] { return !entries_.empty(); }))
        return std::nullopt;
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
}

size_t NotifyQueue::size() {
    std::lock_guard g(m_);
    return entries_.size();
}

void NotifyQueue::clear() {
    std::lock_guard g(m_);
    entries_.clear();
}

NotifyQueue& notify_queue() {
    // Built on first use; the language makes this initialisation safe when several threads arrive
    // at once.
    static NotifyQueue q;
    return q;
}

// ---- Producers ----

void put(int cmd, Data data) {
    // These two commands must keep their data, even if the map is empty, because tick_active
    // dereferences it without a check.
    if (cmd == CMD_MESSAGE || cmd == CMD_APP_STARTED)
        notify_queue().push(Entry{cmd, std::move(data)});
    else if (cmd == CMD_QUIT)
        notify_queue().push(Entry{cmd, std::nullopt});
    else
        log::warn("Invalid command: {}", CTX_NOTIFY, cmd);
}

// Scans the template once and never rescans the inserted value: "100%% %s" with "a%s" gives "100%
// a%s". A '%' before any other character, or at the end, is copied as it is.
std::string fill_positional(const std::string& tmpl, const std::string& value) {
    std::string out;
    int filled = 0;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '%' && i + 1 < tmpl.size() && (tmpl[i + 1] == '%' || tmpl[i + 1] == 's')) {
            if (tmpl[i + 1] == 's') {
                // The counter is tested before it is raised, so the first "%s" passes and the
                // second throws.
                if (filled++) throw std::invalid_argument("more than one %s in: " + tmpl);
                out += value;
            } else {
                out += '%';
            }
            ++i;
            continue;
        }
        out += tmpl[i];
    }
    if (!filled) throw std::invalid_argument("no %s in: " + tmpl);
    return out;
}

void send_message(Popup status, const std::string& filename,
                  const std::optional<std::string>& store,
                  const std::optional<std::string>& subtitle, const Data& extras) {
    auto entry = MSG_DICT.find(status);
    if (entry == MSG_DICT.end()) {
        log::error("Invalid status code: {}, {!r}", CTX_NOTIFY, static_cast<int>(status), filename);
        return;
    }
    Data values{{"filename", filename},
                {"store", store && !store->empty() ? *store : std::string(DEFAULT_STORE)}};
    // An absent subtitle is no value at all, so a template that needs one fails loudly.
    if (subtitle) values["subtitle"] = *subtitle;
    for (const auto& [k, v] : extras) values.emplace(k, v);
    const std::string text = fill_named(entry->second.second, values);
    const std::string title = fill_named(entry->second.first, values);
    // The rescue message offers to show where the work went: the folder the caller names as
    // "folder", else the rescue folder.
    std::string folder;
    if (status == Popup::moving_to_desktop) {
        const auto given = extras.find("folder");
        folder = given != extras.end() ? given->second
                                       : dataguard::get_move_failed_uploads_location();
    }
    notify_queue().push(Entry{
        CMD_MESSAGE, Data{{CMD_MESSAGE_MSG, text}, {CMD_MESSAGE_TITLE, title}}, filename, folder});
}

// ---- Consumer ----

namespace {
// Renders the map for the log line as {"key": "value", ...}. A text longer than the opening brace
// means an entry was already written, so a comma is due.
log::FmtArg data_arg(const std::optional<Data>& data) {
    if (!data) return log::FmtArg();
    std::string text = "{";
    for (const auto& [k, v] : *data) {
        if (text.size() > 1) text += ", ";
        text += log::quote(k) + ": " + log::quote(v);
    }
    text += "}";
    return log::FmtArg::text(text, text);
}
}  // namespace

Notify::Notify(EngineBus& bus, std::shared_ptr<Systray> tray)
    : TaskHandler(bus), tray_(std::move(tray)) {}

void Notify::show_popup(const std::string& title, const std::string& message) {
    tray_->show_popup(title, message);
}

void Notify::tick_active() {
    auto entry = notify_queue().get(TIMEOUT);
    if (!entry) return;
    log::info("cmd: {0}, data: {1}", CTX_NOTIFY, entry->cmd, data_arg(entry->data));
    if (entry->cmd == CMD_MESSAGE) {
        const Data& data = *entry->data;
        auto msg = data.find(CMD_MESSAGE_MSG);
        if (msg == data.end()) {
            log::error("Message not specified for command: {}", CTX_NOTIFY, entry->cmd);
            return;
        }
        auto title = data.find(CMD_MESSAGE_TITLE);
        tray_->show_file_popup(
            TrayPopup{title != data.end() ? title->second : std::string(APP_NAME), msg->second,
                      entry->file, entry->show_folder});
    } else if (entry->cmd == CMD_APP_STARTED) {
        const Data& data = *entry->data;
        show_popup(fill_positional(data.at(CMD_MESSAGE_TITLE), APP_NAME),
                   fill_positional(data.at(CMD_MESSAGE_MSG), APP_NAME));
    }
    // Quit: taken off the queue, nothing else.
}

void Notify::tick_passive() {
    // The queue has no size limit, so entries would pile up if passive ticks did not take them
    // off.
    tick_active();
}

}  // namespace quillet::notify
