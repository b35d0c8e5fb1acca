// A retry budget with exponential spacing, and the reading of "Retry-After" values.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http_client/exceptions.hpp"

namespace quillet {
class Clock;
}

namespace quillet::http_client {

// A Retry budget used with run() ran out.
class RetryLimitError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Counts failures and spaces retries: the n-th delay() waits min(max_sleep, multiplier * 2^(n+2))
// seconds on the monotonic clock (8, 16, 32, ... with multiplier 1) of the given clock, else of the
// process clock. Not locked: one owner.
class Retry {
  public:
    explicit Retry(double multiplier = 1.0, std::optional<double> max_sleep = std::nullopt,
                   std::optional<int> max_retries = std::nullopt, Clock* clock = nullptr)
        : multiplier(multiplier), max_sleep(max_sleep), max_retries(max_retries), clock_(clock) {}

    double multiplier;
    std::optional<double> max_sleep;  // none: no bound
    std::optional<int> max_retries;   // none: no bound
    int attempt = 0;
    double sleep = 0;       // the last computed delay, seconds
    double wait_until = 0;  // monotonic seconds

    // True while budget is left (attempt < max_retries).
    explicit operator bool() const { return !max_retries || attempt < *max_retries; }
    // Counts one failure and computes the next waiting time.
    void delay();
    // Back to the start.
    void reset();
    // Makes the next delay() use the budget up.
    void expend();
    // Whether the waiting time has passed. Only a timeout of 0 is allowed (std::invalid_argument
    // otherwise).
    bool wait(double timeout = 0) const;

    // Runs `work`. An HTTPError (or a kind of it) leaving it counts one failure through delay();
    // when the budget is then used up, RetryLimitError("Reached retries limit: N") is raised,
    // otherwise the error is swallowed. Other errors pass unchanged; success changes nothing.
    template <class F>
    void run(F&& work) {
        try {
            std::forward<F>(work)();
        } catch (const HTTPError&) {
            delay();
            if (!*this) throw RetryLimitError("Reached retries limit: " + limit_text());
        }
    }

  private:
    std::string limit_text() const;
    Clock& clock() const;
    Clock* clock_;
};

// The time an HTTP date names, in seconds since the epoch, or none when `value` is not one. Reads
// the three forms HTTP allows ("Wed, 21 Oct 2015 07:28:00 GMT", "Wednesday, 21-Oct-15 07:28:00
// GMT", "Wed Oct 21 07:28:00 2015") and the looser RFC 2822 variants (day name optional, day and
// month in either order, seconds optional, two-digit years). The zone is ignored: the clock time
// is read as UTC.
std::optional<double> parse_http_date(std::string_view value);

// Seconds that a "Retry-After" value asks for: an HTTP date (its zone ignored, read as UTC) gives
// that time minus now, truncated towards zero (may be negative); else a decimal integer
// (surrounding blanks and a sign allowed); else 0 with a warning in the process-wide log. Empty or
// absent values give 0.
std::int64_t parse_retry_header(std::optional<std::string_view> value);

}  // namespace quillet::http_client
