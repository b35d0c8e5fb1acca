#include "error_reporting/sentry_client.hpp"

#include <atomic>
#include <cmath>
#include <ctime>
#include <exception>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "const/client_const.hpp"
#include "const/provisioned.hpp"
#include "const/version.hpp"
#include "http_client/retry.hpp"
#include "log/calendar.hpp"
#include "util/async.hpp"
#include "util/clock.hpp"
#include "util/platform.hpp"
#include "error_reporting/sentry_system.hpp"

namespace quillet {

namespace {

// Records logged on a thread while it delivers reports, or while it builds one, are not reported
// themselves: a failing post logs an error, which would queue a report of the failure, which
// would be posted and fail again.
thread_local int t_no_capture = 0;

// A counter rather than a flag, because guards nest: internal_error() called inside deliver() must
// not switch capturing back on when its own guard ends.
class NoCapture {
  public:
    NoCapture() { ++t_no_capture; }
    ~NoCapture() { --t_no_capture; }
    NoCapture(const NoCapture&) = delete;
    NoCapture& operator=(const NoCapture&) = delete;
};

// The scopes pushed on this thread, innermost last; made by the first push and freed when the
// last scope ends. A plain pointer: MinGW-w64's emulated thread-local storage frees a thread's
// variables before it runs their destructors, so a thread_local with a destructor crashes the
// thread that ends (a scope ends before its thread, so nothing is left behind).
thread_local std::vector<sentry_wire::Scope>* t_scopes = nullptr;

// The transport's own diagnostics: never raise, never reported.
void internal_error(const std::string& what) {
    NoCapture guard;
    log::error("Internal error in error reporting: {}", CTX_UTIL, what);
}

// Python's str() of a float for the rate log line: "0.0", "1.0", "0.25".
std::string rate_text(double rate) {
    // The fixed format keeps the ".0" of whole numbers. From 1e16 on, Python itself changes to
    // exponent form, so those values take the general branch, as do infinities and NaN.
    if (std::isfinite(rate) && rate == std::floor(rate) && std::fabs(rate) < 1e16)
        return fmt::format("{:.1f}", rate);
    return fmt::format("{}", rate);
}

std::string utc_text(double seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    utc_calendar(t, tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// Masks what may be a credential in a reported text: "access_token=" and "oauth_token=" values
// and the value of an Authorization or Cookie header line.
std::string scrub(std::string text) {
    // A header key masks up to the end of the line, since its value may hold spaces and commas;
    // "oauth_token=" stops at a comma, space, ampersand or quote. So "oauth_token=abc&x=1" becomes
    // "oauth_token=********&x=1". The search is case-sensitive.
    text = log::mask_secrets(text);
    static const char* const kMasked[] = {"oauth_token=", "Authorization:", "Cookie:"};
    for (const char* key : kMasked) {
        const std::string k = key;
        for (std::size_t at = 0; (at = text.find(k, at)) != std::string::npos;) {
            std::size_t start = at + k.size();
            while (start < text.size() && text[start] == ' ') ++start;
            std::size_t end = start;
            const bool header = k.back() == ':';
            while (end < text.size() && text[end] != '\n' && text[end] != '\r' &&
                   (header || (text[end] != ',' && text[end] != ' ' && text[end] != '&' &&
                               text[end] != '"')))
                ++end;
            // An empty value is left as it is. The search resumes at the start of the value, which
            // lies beyond the key just found, so the loop always moves on.
            if (end > start) text.replace(start, end - start, "********");
            at = start;
        }
    }
    return text;
}

}  // namespace

// ---- The message budget ----

bool ReplenishThrottleMixin::throttle_message(std::int64_t now) {
    // A token budget: returns true when the message has to be dropped, otherwise spends one token.
    // Each full period since last_replenish_ gives one token back, up to MAX_MESSAGES. A clock
    // that went backwards gives a negative elapsed time and adds nothing.
    const std::int64_t elapsed = now - last_replenish_;
    if (elapsed > 0) {
        const std::int64_t periods = elapsed / REPLENISH_MESSAGE_SEC;
        if (periods > 0) {
            // The periods are capped before the addition, so a long silence cannot overflow the
            // int.
            message_cap_ = static_cast<int>(
                std::min<std::int64_t>(MAX_MESSAGES, message_cap_ + std::min<std::int64_t>(periods, MAX_MESSAGES)));
            // Keeps the unfinished part of a period: after 2.5 periods two tokens are added and
            // the mark is set half a period back, so the third comes half a period later.
            last_replenish_ = now - elapsed % REPLENISH_MESSAGE_SEC;
        }
    }
    if (message_cap_ > 0) {
        --message_cap_;
        return false;
    }
    return true;
}

void PayloadWrapper::serialize_into(std::string& out) const { out += sentry_wire::to_wire(event_); }

// ---- Transport ----

KivoSentryTransport::KivoSentryTransport(SentryTransportOptions options)
    : options_(std::move(options)),
      client_(sentry_wire::client_identification(options_.version)),
      auth_(options_.dsn.auth_header(client_)),
      http_(nullptr, false) {
    // The queue needs room for at least one message: with a limit of 0, enqueue_locked() would
    // read the front of an empty queue.
    if (options_.transport_queue_size == 0) options_.transport_queue_size = SENTRY_DEFAULT_QUEUE_SIZE;
}

// Only queues, so the logging thread does not wait for the network. Nothing is thrown to the
// caller; failures go to internal_error().
void KivoSentryTransport::capture_event(const nlohmann::json& event) {
    try {
        std::lock_guard g(lock_);
        enqueue_locked(PayloadWrapper(event));
    } catch (const std::exception& e) {
        internal_error(e.what());
    } catch (...) {
        internal_error("unknown failure while queueing an event");
    }
}

void KivoSentryTransport::capture_envelope(sentry_wire::Envelope envelope) {
    try {
        std::lock_guard g(lock_);
        enqueue_locked(std::move(envelope));
    } catch (const std::exception& e) {
        internal_error(e.what());
    } catch (...) {
        internal_error("unknown failure while queueing an envelope");
    }
}

void KivoSentryTransport::enqueue_locked(Message message) {
    // A full queue gives up its oldest message to make room for the new one. The loss is recorded
    // before pop_front(), which ends the life of the message that oldest refers to.
    if (queue_.size() >= options_.transport_queue_size) {
        const Message& oldest = queue_.front();
        if (auto* env = std::get_if<sentry_wire::Envelope>(&oldest)) {
            // record_lost_event() takes lock_ again while this thread already holds it, so lock_
            // has to be a mutex that its owner can lock repeatedly.
            for (const auto& item : env->items) record_lost_event("queue_overflow", std::nullopt, &item);
        } else {
            record_lost_event("queue_overflow", std::string("error"));  // a single event
        }
        queue_.pop_front();
    }
    queue_.push_back(std::move(message));
}

void KivoSentryTransport::record_lost_event(const std::string& reason,
                                            const std::optional<std::string>& data_category,
                                            const sentry_wire::EnvelopeItem* item) {
    try {
        std::lock_guard g(lock_);
        std::string category;
        // An item takes precedence over data_category. With neither, the exception is caught below
        // and ends as an internal error, so callers never see it.
        if (item) category = item->data_category();
        else if (data_category) category = *data_category;
        else throw std::invalid_argument("a lost report needs a category or an item");
        ++lost_[{category, reason}];
    } catch (const std::exception& e) {
        internal_error(e.what());
    }
}

void KivoSentryTransport::flush(double timeout,
                                const std::function<void(std::size_t, double)>& callback) {
    try {
        std::unique_lock g(lock_);
        // Sends nothing itself: it waits for another thread to empty the queue through deliver().
        // A timeout of 0 returns at once without calling the callback.
        if (timeout == 0 || queue_.empty()) return;
        const bool emptied =
            get_clock().wait_for(empty_, LockRef(g), timeout, [this] { return queue_.empty(); });
        // The callback runs with lock_ held and gets the number of messages still queued, so it
        // should be short.
        if (!emptied && callback) callback(queue_.size(), timeout);
    } catch (const std::exception& e) {
        internal_error(e.what());
    }
}

void KivoSentryTransport::deliver(bool force, double budget) {
    NoCapture guard;
    // A negative budget means no time limit; a budget of 0 lets nothing be sent, because the first
    // check of the loop finds no time left.
    const bool bounded = budget >= 0;
    const double deadline = bounded ? get_clock().monotonic() + budget : 0;
    try {
        // With force the online check is skipped, and delivery is tried even when the service
        // seems offline.
        if (!force && options_.is_online && !options_.is_online()) return;
        {
            std::lock_guard g(lock_);
            if (options_.send_client_reports && !lost_.empty()) {
                nlohmann::json discarded = nlohmann::json::array();
                for (const auto& [key, quantity] : lost_)
                    discarded.push_back(
                        {{"reason", key.second}, {"category", key.first}, {"quantity", quantity}});
                // Cleared before the report is queued: if the queue is full, enqueue_locked()
                // drops its oldest message and counts it in lost_, and that count has to stay for
                // the next report.
                lost_.clear();
                sentry_wire::Envelope report;
                report.items.push_back(sentry_wire::EnvelopeItem::from_json(
                    "client_report",
                    {{"timestamp", get_clock().time()}, {"discarded_events", discarded}}));
                enqueue_locked(std::move(report));
            }
        }
        while (true) {
            std::optional<long> max_time;
            if (bounded) {
                const double left = deadline - get_clock().monotonic();
                if (left <= 0) break;
                // The limit is in whole seconds and rounded up: 2.3 seconds left allow 3, and 0.2
                // allow 1, so the last post can pass the deadline by less than a second.
                max_time = std::max(1L, static_cast<long>(std::ceil(left)));
            }
            std::optional<Message> message;
            {
                std::lock_guard g(lock_);
                if (queue_.empty()) {
                    // Waiters in flush() are woken here, one round after the last message was
                    // taken, so its post has been tried by then.
                    empty_.notify_all();
                    break;
                }
                // The message leaves the queue before it is sent and is not put back, so a failed
                // post is not retried. Only the removal needs lock_; other threads can queue
                // events during the post.
                message.emplace(std::move(queue_.front()));
                queue_.pop_front();
            }
            if (auto* payload = std::get_if<PayloadWrapper>(&*message))
                send_event(*payload, max_time);
            else
                send_envelope(std::get<sentry_wire::Envelope>(*message), max_time);
        }
    } catch (const std::exception& e) {
        internal_error(e.what());
    } catch (...) {
        internal_error("unknown failure during delivery");
    }
}

// Checks the pause of this category, then the pause for all categories, kept under std::nullopt,
// and last the message budget. The last step spends a token whenever it lets something through, so
// call this once per item to be sent and not as a mere query.
bool KivoSentryTransport::is_throttled_locked(const std::string& category) {
    const double now = get_clock().time();
    if (auto it = throttle_.find(category); it != throttle_.end() && it->second > now) return true;
    if (auto it = throttle_.find(std::nullopt); it != throttle_.end() && it->second > now)
        return true;
    return throttle_message(static_cast<std::int64_t>(std::floor(now)));
}

void KivoSentryTransport::send_event(const PayloadWrapper& payload, std::optional<long> max_time) {
    {
        std::lock_guard g(lock_);
        // The check comes before serializing, so a throttled event costs no work. The braces
        // release lock_ before the post.
        if (is_throttled_locked("error")) {
            record_lost_event("ratelimit_backoff", std::string("error"));
            return;
        }
    }
    std::string body;
    payload.serialize_into(body);
    try {
        send_request(body, "application/json", options_.dsn.store_url(), max_time);
    } catch (const http_client::RequestException&) {
        record_lost_event("network_error", std::string("error"));
    }
}

void KivoSentryTransport::send_envelope(const sentry_wire::Envelope& envelope,
                                        std::optional<long> max_time) {
    sentry_wire::Envelope kept;
    kept.headers = envelope.headers;
    {
        std::lock_guard g(lock_);
        // Each item is judged by its own category and spends its own token, so part of an envelope
        // may go out while the rest is counted as lost.
        for (const auto& item : envelope.items) {
            if (is_throttled_locked(item.data_category()))
                record_lost_event("ratelimit_backoff", std::nullopt, &item);
            else
                kept.items.push_back(item);
        }
    }
    // Nothing is posted when every item was held back; the losses are already recorded.
    if (kept.items.empty()) return;
    try {
        send_request(kept.serialize(), "application/x-sentry-envelope",
                     options_.dsn.envelope_url(), max_time);
    } catch (const http_client::RequestException&) {
        for (const auto& item : kept.items) record_lost_event("network_error", std::nullopt, &item);
    }
}

void KivoSentryTransport::send_request(const std::string& body, const std::string& content_type,
                                       const std::string& url, std::optional<long> max_time) {
    // The bytes go out unchanged as a stream: an envelope is not one JSON document.
    std::istringstream stream(body);
    http_client::Headers headers{{"Content-Type", content_type},
                                 {"User-Agent", client_},
                                 {"X-Sentry-Auth", auth_}};
    log::debug("Sending message to project:{} host:{}", CTX_UTIL, options_.dsn.project_id,
               options_.dsn.host);
    auto response = http_.post(url, http_client::PostData(stream),
                               {.headers = &headers,
                                .timeout = SENTRY_CONN_TIMEOUT,
                                .max_time = max_time,
                                .use_auth = false,
                                .allow_redirects = false});
    // Has to precede the status check: a 429 carries the limits to obey, and the throw below would
    // skip them. Limits sent with a 200 are taken too.
    update_rate_limits(response);
    const long status = response.status_code();
    // Redirects are not followed, so a 3xx answer ends here as an error like any other status but
    // 200.
    if (status != 200) {
        log::error("Unexpected status code: {}", CTX_UTIL, status);
        throw http_client::HTTPError(fmt::format("server responded with {} status code", status));
    }
}

void KivoSentryTransport::update_rate_limits(const http_client::Response& response) {
    const double now = get_clock().time();
    std::lock_guard g(lock_);
    const auto& headers = response.headers();
    if (const std::string* limits = headers.find("x-sentry-rate-limits")) {
        for (const auto& limit : sentry_wire::parse_rate_limits(*limits)) {
            // A limit without categories applies to all of them. At time 1000 a limit of 60
            // seconds for "error" stores 1060, and events of that category are held back until the
            // clock reaches it. A newer limit replaces the stored one, even when it ends earlier.
            if (limit.categories.empty()) throttle_[std::nullopt] = now + limit.seconds;
            for (const auto& category : limit.categories) throttle_[category] = now + limit.seconds;
        }
        log::warn("Rate-limited via x-sentry-rate-limits", CTX_UTIL);
    } else if (response.status_code() == 429) {
        std::optional<std::string_view> retry_after;
        if (const std::string* ra = headers.find("retry-after")) retry_after = *ra;
        std::int64_t delay = http_client::parse_retry_header(retry_after);
        // A delay of 0 would store the present time, which is_throttled_locked() treats as already
        // over, so the default pause is used instead.
        if (delay == 0) delay = SENTRY_DEFAULT_RATELIMIT_SKIP_TIME;
        throttle_[std::nullopt] = now + static_cast<double>(delay);
        log::warn("Rate-limited via 429", CTX_UTIL);
    }
}

std::size_t KivoSentryTransport::queued() {
    std::lock_guard g(lock_);
    return queue_.size();
}

KivoSentryTransport::LostCounters KivoSentryTransport::lost_counters() {
    std::lock_guard g(lock_);
    return lost_;
}

// Pass std::nullopt for the pause that covers all categories. The time returned may lie in the
// past, since entries are not removed when they expire.
std::optional<double> KivoSentryTransport::throttled_until(
    const std::optional<std::string>& category) {
    std::lock_guard g(lock_);
    auto it = throttle_.find(category);
    if (it == throttle_.end()) return std::nullopt;
    return it->second;
}

// ---- The service ----

SentryServiceOptions SentryServiceOptions::from_environment() {
    return from_values(std::getenv(SENTRY_ENV_VARIABLE), provisioned::SENTRY_DSN_PROD,
                       provisioned::SENTRY_DSN_QA);
}

SentryServiceOptions SentryServiceOptions::from_values(const char* env,
                                                       const std::string& prod_dsn,
                                                       const std::string& qa_dsn) {
    SentryServiceOptions o;
    // Only the exact QA value selects the QA settings; an unset variable or any other text gives
    // production.
    const bool qa = env && std::string(env) == SENTRY_ENV_QA;
    o.environment = qa ? SENTRY_ENV_QA : SENTRY_ENV_PROD;
    o.dsn = qa ? qa_dsn : prod_dsn;
    o.release = VERSION;
    o.build_ver = get_version_display();
    o.server_name = get_host_info().node_name;
    try {
        // Parsed only as a check, with the result dropped; the SentryService constructor parses
        // the text again. Failing here lets the error name the build setting to correct.
        sentry_wire::Dsn::parse(o.dsn);
    } catch (const sentry_wire::BadDsn& e) {
        throw std::runtime_error(fmt::format("The build setting {} holds no usable DSN: {}",
                                             qa ? "QUILLET_SENTRY_DSN_QA" : "QUILLET_SENTRY_DSN_PROD",
                                             e.what()));
    }
    return o;
}

SentryScope::~SentryScope() {
    if (!active_ || !t_scopes || t_scopes->empty()) return;
    t_scopes->pop_back();
    if (t_scopes->empty())
        std::unique_ptr<std::vector<sentry_wire::Scope>>(std::exchange(t_scopes, nullptr));
}

SentryService::SentryService(SentryServiceOptions options) : options_(std::move(options)) {
    accept_all_ = options_.environment == SENTRY_ENV_QA;
    options_.transport.dsn = sentry_wire::Dsn::parse(options_.dsn);
    if (options_.transport.version.empty()) options_.transport.version = get_version_display();
    if (!options_.draw) {
        options_.draw = [] {
            // One generator per thread, because std::mt19937_64 must not be used by several
            // threads at once without a lock.
            thread_local std::mt19937_64 gen{std::random_device{}()};
            return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
        };
    }
    settings_.release = options_.release;
    settings_.environment = options_.environment;
    settings_.server_name = options_.server_name;
    settings_.sdk_version = options_.transport.version;
    settings_.app_package = sentry_wire::program_file();

    process_scope_.contexts["platform"] = {{"name", sentry_wire::detail::os_family()},
                                           {"version", Platform::get_os_version()},
                                           {"arch", Platform::get_bitness()}};
    process_scope_.tags["build_ver"] = options_.build_ver;
    process_scope_.tags["start_time"] = utc_text(get_clock().time());
    transport_ = std::make_unique<KivoSentryTransport>(options_.transport);
}

sentry_wire::Scope SentryService::current_scope() const {
    sentry_wire::Scope scope = process_scope_;
    if (t_scopes)
        for (const auto& s : *t_scopes) scope = scope.merged_with(s);
    return scope;
}

void SentryService::emit(const log::Record& record) {
    // Cheapest tests first: records below ERROR, and those logged while this thread delivers or
    // builds a report, end here.
    if (t_no_capture > 0 || record.level < log::ERROR) return;
    NoCapture guard;
    try {
        // The default draw lies in [0, 1), so a rate of 1.0 keeps every record and a rate of 0
        // drops every one. At 0.25, a draw of 0.1 is reported and one of 0.25 is not.
        if (options_.draw() >= sample_rate()) return;
        sentry_wire::LogEvent event;
        event.level = record.level;
        event.logger = record.context;
        // Strips trailing blanks from the context. For a text of blanks only, npos + 1 wraps to 0
        // and the whole string is erased.
        event.logger.erase(event.logger.find_last_not_of(' ') + 1);
        event.message = scrub(record.message);
        if (!record.exception.empty()) {
            // Splits at the first colon followed by a space: "std::runtime_error: open failed: x"
            // gives the type "std::runtime_error" and the value "open failed: x". The "::" does
            // not match, as no space follows it.
            const auto colon = record.exception.find(": ");
            event.exception_type = record.exception.substr(0, colon);
            event.exception_value =
                colon == std::string::npos ? std::string() : scrub(record.exception.substr(colon + 2));
        }
        event.frames = sentry_wire::capture_stack(1);
        // The reporting and logging layers are not part of what went wrong.
        while (!event.frames.empty()) {
            // Only the leading run of frames is removed; the loop ends at the first frame of
            // another layer, and frames deeper down stay even if their names match.
            const std::string& f = event.frames.front().function;
            if (f.find("quillet::log::") == std::string::npos &&
                f.find("quillet::SentryService::") == std::string::npos &&
                f.find("std::_Function_handler") == std::string::npos)
                break;
            event.frames.erase(event.frames.begin());
        }
        event.timestamp = get_clock().time();
        sentry_wire::Scope scope = current_scope();
        scope.extra["process_name"] = sentry_wire::detail::process_name();
        scope.extra["thread_name"] = current_thread_name();
        transport_->capture_event(
            sentry_wire::make_event(event, scope, settings_, sentry_wire::new_event_id()));
    } catch (const std::exception& e) {
        internal_error(e.what());
    } catch (...) {
        internal_error("unknown failure while capturing an event");
    }
}

void SentryService::capture_current_exception(const std::string& message) {
    // Meant for use while an exception is being handled; when no text can be had, "unknown" is
    // reported. The record still passes the guard and the sampling in emit().
    const std::string text = log::current_exception_text();
    log::Record record{log::CRITICAL, CTX_CLIENT, message, text.empty() ? "unknown" : text};
    emit(record);
}

void SentryService::update_sample_rate(double rate, const std::string& reason) {
    if (accept_all_) rate = 1.0;
    {
        std::lock_guard g(rate_lock_);
        // An unchanged rate returns without a log line. In the QA environment the rate was set to
        // 1.0 above, whatever the caller asked for.
        if (rate == sample_rate_) return;
        sample_rate_ = rate;
    }
    log::info("Updating sentry sample rate to {} ({})", CTX_UTIL, rate_text(rate), reason);
}

double SentryService::sample_rate() const {
    std::lock_guard g(rate_lock_);
    return sample_rate_;
}

SentryScope SentryService::push_scope(const std::string& user_name, const std::string& domain,
                                      const std::string& device_id) {
    sentry_wire::Scope scope;
    scope.user = {{"username", user_name}};
    scope.tags["domain"] = domain;
    scope.tags["device_id"] = device_id;
    if (!t_scopes) t_scopes = std::make_unique<std::vector<sentry_wire::Scope>>().release();
    t_scopes->push_back(std::move(scope));
    return SentryScope(true);
}

void SentryService::tick(TaskState state, bool timeout) {
    // An early wake-up is, above all, the service stopping: what is queued goes out now, within
    // a bound, so that a stalled endpoint cannot hold the stop.
    if (!timeout) transport_->deliver(true, KivoSentryTransport::SENTRY_STOP_DELIVERY_BUDGET);
    else if (state == TaskState::Active) tick_active(false);
}

void SentryService::tick_active(bool force) { transport_->deliver(force); }

// ---- The process's service ----

namespace {
std::mutex g_service_lock;
std::unique_ptr<SentryService> g_service;
}  // namespace

SentryService& sentry() {
    std::lock_guard g(g_service_lock);
    // Created on first use. If from_environment() throws, g_service stays empty and the next call
    // tries again. The reference returned is valid until set_sentry_for_tests() replaces the
    // service.
    if (!g_service) g_service = std::make_unique<SentryService>(SentryServiceOptions::from_environment());
    return *g_service;
}

void set_sentry_for_tests(std::unique_ptr<SentryService> service) {
    std::lock_guard g(g_service_lock);
    g_service = std::move(service);
}

namespace {
std::atomic<double> g_last_chance_seconds{3.0};
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void last_chance() {
    static std::atomic<bool> entered{false};
    // Lets one thread through, once: a second termination, even one raised while reporting, goes
    // straight to the previous handler. Without a current exception, as when a joinable
    // std::thread is destroyed, there is nothing to report.
    if (!entered.exchange(true) && std::current_exception()) {
        try {
            SentryService& service = sentry();
            {
                // Without the guard this log record could be reported as well, doubling the event
                // captured below. The block ends before that capture, which emit() would otherwise
                // ignore.
                NoCapture guard;
                log::exception("Uncaught exception, the service ends", CTX_CLIENT);
            }
            service.capture_current_exception("Uncaught exception, the service ends");
            // Delivery gets a few seconds; a post that hangs longer is abandoned with the process.
            auto done = std::make_shared<std::promise<void>>();
            // The promise is shared with the detached thread, which may still set it after this
            // function has stopped waiting.
            auto finished = done->get_future();
            const double seconds = g_last_chance_seconds.load();
            std::thread([&service, done, seconds] {
                service.transport().deliver(true, seconds);
                done->set_value();
            }).detach();
            // Waits one second longer than the delivery budget: with the default of 3 seconds,
            // delivery gets 3 and the wait ends after 4 at the latest.
            finished.wait_for(std::chrono::duration<double>(seconds + 1));
        } catch (...) {
        }
    }
    // The previous handler normally ends the process; abort() covers the case where none was set
    // or it returns, since a terminate handler must not return.
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}
}  // namespace

void install_last_chance_hook(double deliver_seconds) {
    g_last_chance_seconds = deliver_seconds;
    std::terminate_handler previous = std::set_terminate(last_chance);
    // On a second call set_terminate() returns last_chance itself. Storing that would make the
    // handler call itself without end, so the earlier handler is kept and only the time changes.
    if (previous != last_chance) g_previous_terminate = previous;
}

}  // namespace quillet
