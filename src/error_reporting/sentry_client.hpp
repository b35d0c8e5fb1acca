// Error reporting: every error-level log record is a candidate report, sampled at the rate the
// file servers ask for, queued without blocking the logging thread and delivered by the "UTIL"
// task with a message budget and the server's rate limits.
//
//   log::add_sink([](const log::Record& r) { sentry().emit(r); });
//   {
//       auto scope = sentry().push_scope("alice", "acme", device_id);
//       log::error("upload failed", CTX_MONITOR);   // reported with user, domain and device id
//   }
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "http_client/client.hpp"
#include "log/log.hpp"
#include "task/task.hpp"
#include "error_reporting/sentry_protocol.hpp"

namespace quillet {

inline constexpr const char* SENTRY_ENV_VARIABLE = "KIVO_SENTRY_ENV";
inline constexpr const char* SENTRY_ENV_QA = "qa";
inline constexpr const char* SENTRY_ENV_PROD = "prod";

// The message budget: a bucket of MAX_MESSAGES that gains one message per REPLENISH_MESSAGE_SEC,
// on a grid of whole periods counted from the epoch.
class ReplenishThrottleMixin {
  public:
    static constexpr int MAX_MESSAGES = 50;
    static constexpr std::int64_t REPLENISH_MESSAGE_SEC = 600;

    // Refills for the whole periods elapsed up to `now` (whole seconds), then takes one message:
    // false when it may go, true when the budget is empty (throttled).
    bool throttle_message(std::int64_t now);

    int message_cap() const { return message_cap_; }
    std::int64_t last_replenish() const { return last_replenish_; }

  private:
    int message_cap_ = MAX_MESSAGES;
    std::int64_t last_replenish_ = 0;
};

// One queued event.
class PayloadWrapper {
  public:
    explicit PayloadWrapper(nlohmann::json event) : event_(std::move(event)) {}
    const nlohmann::json& event() const { return event_; }
    void serialize_into(std::string& out) const;

  private:
    nlohmann::json event_;
};

struct SentryTransportOptions {
    sentry_wire::Dsn dsn;
    std::size_t transport_queue_size = 100;
    bool send_client_reports = false;
    // Answers whether the network is there; delivery without force stops when it says no.
    std::function<bool()> is_online = [] { return true; };
    // The program version for the client identification.
    std::string version;
};

// Queues reports and sends them on the delivery thread, one at a time, with the lock released.
class KivoSentryTransport : public ReplenishThrottleMixin {
  public:
    static constexpr long SENTRY_CONN_TIMEOUT = 5;
    static constexpr std::int64_t SENTRY_DEFAULT_RATELIMIT_SKIP_TIME = 300;
    static constexpr std::size_t SENTRY_DEFAULT_QUEUE_SIZE = 100;
    // Seconds that the last delivery, when the service stops, may take.
    static constexpr double SENTRY_STOP_DELIVERY_BUDGET = 5;

    using Message = std::variant<PayloadWrapper, sentry_wire::Envelope>;
    // (category, reason) -> count.
    using LostCounters = std::map<std::pair<std::string, std::string>, std::int64_t>;

    explicit KivoSentryTransport(SentryTransportOptions options);

    // Queue a report; never blocks on the network, never throws.
    void capture_event(const nlohmann::json& event);
    void capture_envelope(sentry_wire::Envelope envelope);
    // Counts a lost report under the item's category, else under `data_category`.
    void record_lost_event(const std::string& reason,
                           const std::optional<std::string>& data_category = std::nullopt,
                           const sentry_wire::EnvelopeItem* item = nullptr);
    // Waits up to `timeout` seconds for the queue to empty; on running out calls
    // `callback(queued messages, timeout)`.
    void flush(double timeout, const std::function<void(std::size_t, double)>& callback = {});
    // Sends every queued message (see the delivery rules in the source). With a `budget` of
    // seconds (negative: none), no post starts after it has run out, each post may take only what
    // is left of it (at least a second), and what is still queued then stays queued: a stalled
    // endpoint cannot hold the service's stop for long.
    void deliver(bool force = false, double budget = -1);

    // Inspection (tests, the benchmark).
    std::size_t queued();
    LostCounters lost_counters();
    // End time (UTC seconds) of the hold of `category` (none: every category), if any.
    std::optional<double> throttled_until(const std::optional<std::string>& category);
    const sentry_wire::Dsn& dsn() const { return options_.dsn; }

  private:
    void enqueue_locked(Message message);
    bool is_throttled_locked(const std::string& category);
    void send_event(const PayloadWrapper& payload, std::optional<long> max_time);
    void send_envelope(const sentry_wire::Envelope& envelope, std::optional<long> max_time);
    void send_request(const std::string& body, const std::string& content_type,
                      const std::string& url, std::optional<long> max_time);
    void update_rate_limits(const http_client::Response& response);

    SentryTransportOptions options_;
    std::string client_;
    std::string auth_;
    http_client::HTTPClient http_;

    std::recursive_mutex lock_;
    std::condition_variable_any empty_;
    std::deque<Message> queue_;
    std::map<std::optional<std::string>, double> throttle_;  // category -> end time (UTC)
    LostCounters lost_;
};

// Configuration of the service; `from_environment` gives the process's.
struct SentryServiceOptions {
    std::string environment = SENTRY_ENV_PROD;  // "prod" or "qa"
    std::string dsn;                            // text of the DSN of that environment
    std::string release;                        // major.minor.patch
    std::string build_ver;                      // major.minor.patch.build
    std::string server_name;                    // the computer's name
    SentryTransportOptions transport{};         // its dsn is filled from `dsn`
    // Decides sampling: an event goes on when draw() < rate. Default: uniform in [0, 1).
    std::function<double()> draw;

    // "qa" when KIVO_SENTRY_ENV is exactly "qa", else "prod", with the build's DSN of that
    // environment. Throws std::runtime_error naming the setting when that DSN does not parse.
    static SentryServiceOptions from_environment();
    // The same from given values: `env` is the variable's value (null when unset).
    static SentryServiceOptions from_values(const char* env, const std::string& prod_dsn,
                                            const std::string& qa_dsn);
};

// Closes a scope pushed by SentryService::push_scope when it goes out of scope.
class SentryScope {
  public:
    SentryScope() = default;
    ~SentryScope();
    SentryScope(SentryScope&& other) noexcept : active_(std::exchange(other.active_, false)) {}
    SentryScope& operator=(SentryScope&&) = delete;
    SentryScope(const SentryScope&) = delete;
    SentryScope& operator=(const SentryScope&) = delete;

  private:
    friend class SentryService;
    explicit SentryScope(bool active) : active_(active) {}
    bool active_ = false;
};

class SentryService {
  public:
    // Throws std::runtime_error when the DSN does not parse.
    explicit SentryService(SentryServiceOptions options);

    // Builds an event from an error-level record (stack of the calling thread, the thread's
    // scopes, extras "process_name" and "thread_name"), samples it and queues it. Never throws.
    void emit(const log::Record& record);
    // Reports the exception being handled as a fatal event, bypassing nothing but the level.
    void capture_current_exception(const std::string& message);

    // In "qa" every rate becomes 1.0. Logs "Updating sentry sample rate to %s (%s)" on a change.
    void update_sample_rate(double rate, const std::string& reason = "config update");
    double sample_rate() const;

    // Applies user {"username"} and the tags "domain" and "device_id" to the events captured on
    // this thread until the returned guard is destroyed.
    [[nodiscard]] SentryScope push_scope(const std::string& user_name, const std::string& domain,
                                         const std::string& device_id);

    // Task ticks: an early wake-up (timeout false) delivers with force; a regular tick delivers
    // while active and does nothing while passive.
    void tick(TaskState state, bool timeout);
    void tick_active(bool force = false);

    const std::string& environment() const { return options_.environment; }
    bool accept_all() const { return accept_all_; }
    KivoSentryTransport& transport() { return *transport_; }

  private:
    sentry_wire::Scope current_scope() const;

    SentryServiceOptions options_;
    bool accept_all_ = false;
    sentry_wire::EventSettings settings_;
    sentry_wire::Scope process_scope_;
    std::unique_ptr<KivoSentryTransport> transport_;
    mutable std::mutex rate_lock_;
    double sample_rate_ = 0.0;
};

// The process's service: made from SentryServiceOptions::from_environment at first use.
SentryService& sentry();
// Replaces the process's service (tests). Null: the next sentry() call makes it anew.
void set_sentry_for_tests(std::unique_ptr<SentryService> service);

// The "UTIL" task's handler: forwards the ticks to a SentryService.
class SentryTaskHandler : public TaskHandler {
  public:
    SentryTaskHandler(EngineBus& bus, SentryService& service) : TaskHandler(bus), s_(service) {}
    void tick(TaskState state, bool timeout) override { s_.tick(state, timeout); }
    void tick_active() override { s_.tick_active(); }

  private:
    SentryService& s_;
};

// Makes an exception that nothing catches be reported (and delivered, for at most
// `deliver_seconds`) before the process ends.
void install_last_chance_hook(double deliver_seconds = 3.0);

}  // namespace quillet
