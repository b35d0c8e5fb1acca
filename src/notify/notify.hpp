// The process-wide notification queue, the formatting of catalogue messages and the task handler
// that shows queued messages through the tray.
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "notify/notify_const.hpp"
#include "systray/systray.hpp"
#include "task/task.hpp"
#include "util/percent_format.hpp"

namespace quillet::notify {

using Data = std::map<std::string, std::string>;

// One queued command; Quit carries no data. A Message built from the catalogue also says which
// file it is about, and the rescue message the folder that holds the rescued work.
struct Entry {
    int cmd;
    std::optional<Data> data;
    std::string file = {};
    std::string show_folder = {};
};

// First in, first out; unbounded; any number of producers, one consumer.
class NotifyQueue {
  public:
    void push(Entry entry);
    // The oldest entry, waiting up to `timeout` seconds (on the process clock) for one.
    std::optional<Entry> get(double timeout);
    size_t size();
    void clear();

  private:
    std::mutex m_;
    std::condition_variable_any cv_;
    std::deque<Entry> entries_;
};

// The queue of the process.
NotifyQueue& notify_queue();

// Queues a command: Message and App Started with `data`, Quit without; any other code is logged
// and dropped. Never blocks.
void put(int cmd, Data data = {});

// Builds a Message from the catalogue entry `status` and queues it. A status outside the catalogue
// is logged and dropped. The store defaults to DEFAULT_STORE when absent or empty; `extras` (such
// as "cfs_url") are offered to the templates too; the rescue message's "folder" is the folder its
// "Show file" opens (default: the rescue folder). Throws std::invalid_argument, queueing nothing,
// when a template names a value that was not given.
void send_message(Popup status, const std::string& filename,
                  const std::optional<std::string>& store = std::nullopt,
                  const std::optional<std::string>& subtitle = std::nullopt,
                  const Data& extras = {});

// Replaces the one "%s" with `value` and "%%" with "%". Throws std::invalid_argument unless the
// template holds exactly one "%s".
std::string fill_positional(const std::string& tmpl, const std::string& value);

// Takes one queued command per tick, active or passive, and shows it as a pop-up.
class Notify : public TaskHandler {
  public:
    Notify(EngineBus& bus, std::shared_ptr<Systray> tray);

    void show_popup(const std::string& title, const std::string& message);
    void tick_active() override;
    void tick_passive() override;

  private:
    std::shared_ptr<Systray> tray_;
};

}  // namespace quillet::notify
