/*
 * Spaces retries by growing waits and turns a Retry-After value into seconds. delay() counts a
 * failure and stores a deadline on the monotonic clock; wait() compares that deadline with the
 * same clock and does not sleep, so its caller has to ask again. parse_retry_header() is separate
 * from that state: it tries the value as a date through parse_http_date(), measured against the
 * current time, and then as an integer.
 */
#include "http_client/retry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>

#include "http_client/utils.hpp"
#include "log/log.hpp"
#include "util/clock.hpp"

namespace quillet::http_client {

// attempt is raised before the power is taken, so the first failure waits 2^3 = 8 times the
// multiplier. With multiplier 1 and max_sleep 20 the waits are 8, 16, 20, 20.
void Retry::delay() {
    ++attempt;
    sleep = multiplier * std::pow(2.0, attempt + 2);
    if (max_sleep) sleep = std::min(*max_sleep, sleep);
    wait_until = clock().monotonic() + sleep;
}

// The Clock is borrowed, so one passed to the constructor must outlive this object.
Clock& Retry::clock() const { return clock_ ? *clock_ : get_clock(); }

void Retry::reset() {
    attempt = 0;
    sleep = 0;
    wait_until = 0;
}

void Retry::expend() {
    // With max_retries 5 the count rises to 4, so the next delay() makes it 5 and operator bool
    // turns false. max() keeps a count already past that from being lowered.
    if (max_retries) attempt = std::max(*max_retries - 1, attempt);
}

bool Retry::wait(double timeout) const {
    if (timeout != 0) throw std::invalid_argument("Retry.wait only supports a timeout of 0");
    return clock().monotonic() >= wait_until;
}

std::string Retry::limit_text() const {
    return max_retries ? std::to_string(*max_retries) : "None";
}

namespace {

std::vector<std::string> split_blanks(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is emptied before the next
            // token.
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

bool parse_int(std::string_view s, long long& out) {
    if (s.empty()) return false;
    // from_chars takes a minus but no plus or leading blanks; the end check rejects trailing text
    // such as "12x", and a number too large for long long fails through ec.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// Month number 1-12 from its English name or its first three letters, 0 when unknown.
int month_number(std::string_view name) {
    static const std::array<const char*, 12> names = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
    static const std::array<const char*, 12> full = {
        "january", "february", "march",     "april",   "may",      "june",
        "july",    "august",   "september", "october", "november", "december"};
    std::string lower = ascii_lower(name);
    if (!lower.empty() && lower.back() == '.') lower.pop_back();
    for (int i = 0; i < 12; ++i)
        if (lower == names[i] || lower == full[i]) return i + 1;
    return 0;
}

bool is_day_name(std::string_view token) {
    std::string lower = ascii_lower(token);
    if (!lower.empty() && lower.back() == ',') lower.pop_back();
    static const std::array<const char*, 7> days = {"mon", "tue", "wed", "thu",
                                                    "fri", "sat", "sun"};
    for (const char* d : days)
        if (lower.rfind(d, 0) == 0) return true;
    return false;
}

}  // namespace

std::optional<double> parse_http_date(std::string_view value) {
    auto tokens = split_blanks(value);
    if (!tokens.empty() && (is_day_name(tokens[0]) || tokens[0].back() == ','))
        tokens.erase(tokens.begin());
    // "21-Oct-2015" written as one token.
    if (!tokens.empty() && std::count(tokens[0].begin(), tokens[0].end(), '-') == 2) {
        std::string t = tokens[0];
        auto a = t.find('-'), b = t.find('-', a + 1);
        tokens.erase(tokens.begin());
        tokens.insert(tokens.begin(),
                      {t.substr(0, a), t.substr(a + 1, b - a - 1), t.substr(b + 1)});
    }
    // Day, month, year and time are needed; a zone or further tokens after them are ignored.
    if (tokens.size() < 4) return std::nullopt;
    std::string day = tokens[0], mon = tokens[1], year = tokens[2], clock = tokens[3];
    int month = month_number(mon);
    // For "Oct 21 07:28:00 2015" the first try reads "21" as the month and fails, so day and month
    // change places.
    if (month == 0) {
        std::swap(day, mon);
        month = month_number(mon);
        if (month == 0) return std::nullopt;
    }
    if (!day.empty() && day.back() == ',') day.pop_back();
    if (!year.empty() && year.back() == ',') year.pop_back();
    // "Oct 21 07:28:00 2015": the year and the time swapped.
    if (year.find(':') != std::string::npos) std::swap(year, clock);
    long long d = 0, y = 0, hh = 0, mm = 0, ss = 0;
    if (!parse_int(day, d) || !parse_int(year, y)) return std::nullopt;
    auto parts = std::vector<std::string>{};
    {
        std::string cur;
        // Empty pieces are kept, so "07::00" fails in parse_int instead of passing as a shorter
        // time.
        for (char c : clock) {
            if (c == ':') {
                parts.push_back(cur);
                cur.clear();
            } else {
                cur += c;
            }
        }
        parts.push_back(cur);
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;
    if (!parse_int(parts[0], hh) || !parse_int(parts[1], mm)) return std::nullopt;
    if (parts.size() == 3 && !parse_int(parts[2], ss)) return std::nullopt;
    // A year is written with two or four digits: a sign or a far year is no date (and a year
    // beyond the range of int would wrap into a wrong one).
    if (y < 0 || y > 9999) return std::nullopt;
    // Two-digit years: 69 to 99 become 1969 to 1999, 0 to 68 become 2000 to 2068.
    if (y < 100) y += y > 68 ? 1900 : 2000;
    if (d < 1 || d > 31 || hh < 0 || hh > 24 || mm < 0 || mm > 59 || ss < 0 || ss > 61)
        return std::nullopt;
    // A day past the month's end and a 24th hour or 60th second carry into the next unit.
    namespace chr = std::chrono;
    // 21 Oct 2015 07:28:00 falls on day 16729 since the epoch, so the result is 16729 * 86400 +
    // 26880 = 1445412480.
    const chr::sys_days date = chr::year{static_cast<int>(y)} /
                               chr::month{static_cast<unsigned>(month)} /
                               chr::day{static_cast<unsigned>(d)};
    return static_cast<double>(static_cast<std::int64_t>(date.time_since_epoch().count()) * 86400 +
                               hh * 3600 + mm * 60 + ss);
}

std::int64_t parse_retry_header(std::optional<std::string_view> header) {
    if (!header || header->empty()) return 0;
    std::string_view value = *header;
    // A plain "120" is a single token, so the date reader declines it and the integer path below
    // takes it.
    if (auto date = parse_http_date(value)) {
        double diff = *date - get_clock().time();
        auto seconds = static_cast<std::int64_t>(std::trunc(diff));
        log::root(log::DEBUG,
                  "Parsed " + std::string(value) + " as " + std::to_string(seconds) + " seconds");
        return seconds;
    }
    std::string text = strip(value);
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    long long n = 0;
    // The first sign was cut off above; a second one is refused here because parse_int would
    // accept the minus left over from "+-5".
    if (!digits.empty() && digits[0] != '+' && digits[0] != '-' && parse_int(digits, n))
        return negative ? -n : n;
    log::root(log::WARNING, "Invalid Retry-After header value (" + std::string(value) +
                                "): Using default sleep interval");
    return 0;
}

}  // namespace quillet::http_client
