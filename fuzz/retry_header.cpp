// Fuzzes the reading of "Retry-After" values: parse_http_date and parse_retry_header.
//
// Input: the header value, as the server sent it.
//
// Beyond crashes and sanitizer reports (an out-of-range conversion of a far date included), the
// harness checks what callers rely on: a date is a finite time, and a value that reads as a date
// asks for exactly that time minus now, truncated towards zero. The clock is fixed, so that "now"
// is the same for both readings.
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>

#include "http_client/retry.hpp"
#include "util/clock.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// 2023-11-14 22:13:20 UTC, whatever the machine's time.
class FixedClock : public quillet::Clock {
  public:
    double time() override { return 1700000000.0; }
    double monotonic() override { return 1000.0; }
    bool wait_for(std::condition_variable_any&, quillet::LockRef, double,
                  const std::function<bool()>& pred) override {
        return pred();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool clock_set = [] {
        quillet::set_clock(std::make_shared<FixedClock>());
        return true;
    }();
    (void)clock_set;
    const std::string_view value(reinterpret_cast<const char*>(data), size);

    const auto date = quillet::http_client::parse_http_date(value);
    const std::int64_t seconds = quillet::http_client::parse_retry_header(value);
    if (date) {
        check(std::isfinite(*date));
        const double expected = std::trunc(*date - quillet::get_clock().time());
        check(static_cast<double>(seconds) == expected);
    }
    return 0;
}
