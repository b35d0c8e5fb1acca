// Fuzzes the error-reporting wire protocol's readers and its event writer: Dsn::parse,
// parse_rate_limits, Envelope::parse, and make_event/to_wire.
//
// Input: any bytes, given whole to each reader and used as every text of one log record (message,
// exception, logger, a tag, the user name, an extra).
//
// Beyond crashes and sanitizer reports, the harness checks what callers rely on: a DSN that parses
// is made of the parts it was read from (written back out, it reads back the same); rate limits
// hold sane numbers and plain category names; an envelope that parses writes back out to bytes
// that read back the same; and an event built from any bytes is valid JSON on the wire.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error_reporting/sentry_protocol.hpp"

namespace {

namespace sw = quillet::sentry_wire;
using nlohmann::json;

void check(bool ok) {
    if (!ok) std::abort();
}

bool digits_only(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

void fuzz_dsn(std::string_view text) {
    sw::Dsn dsn;
    try {
        dsn = sw::Dsn::parse(text);
    } catch (const sw::BadDsn&) {
        return;
    }
    check(dsn.scheme == "https" || dsn.scheme == "http");
    check(!dsn.public_key.empty());
    check(!dsn.host.empty());
    check(dsn.port >= 0 && dsn.port <= 65535);
    check(digits_only(dsn.project_id));
    check(dsn.path.empty() || (dsn.path.front() == '/' && dsn.path.back() != '/'));
    std::string again = dsn.scheme + "://" + dsn.public_key;
    if (!dsn.secret_key.empty()) again += ":" + dsn.secret_key;
    again += "@" + dsn.netloc() + dsn.path + "/" + dsn.project_id;
    const sw::Dsn back = sw::Dsn::parse(again);
    check(back.scheme == dsn.scheme && back.public_key == dsn.public_key &&
          back.secret_key == dsn.secret_key && back.host == dsn.host && back.port == dsn.port &&
          back.path == dsn.path && back.project_id == dsn.project_id);
}

void fuzz_rate_limits(std::string_view header) {
    for (const auto& limit : sw::parse_rate_limits(header)) {
        check(std::isfinite(limit.seconds));
        check(limit.seconds >= 0 && limit.seconds <= sw::MAX_RATE_LIMIT_SECONDS);
        for (const auto& category : limit.categories)
            check(!category.empty() && category.find_first_of(",;: \t\r\n") == std::string::npos);
    }
}

json without_length(json headers) {
    headers.erase("length");
    return headers;
}

void fuzz_envelope(std::string_view bytes) {
    sw::Envelope envelope;
    try {
        envelope = sw::Envelope::parse(bytes);
    } catch (const std::invalid_argument&) {
        return;
    }
    const sw::Envelope back = sw::Envelope::parse(envelope.serialize());
    check(back.headers == envelope.headers);
    check(back.items.size() == envelope.items.size());
    for (std::size_t i = 0; i < back.items.size(); ++i) {
        check(back.items[i].payload == envelope.items[i].payload);
        check(back.items[i].headers["length"] == envelope.items[i].payload.size());
        check(without_length(back.items[i].headers) == without_length(envelope.items[i].headers));
    }
}

void fuzz_event(std::string_view bytes) {
    const std::string text(bytes);
    sw::LogEvent record;
    record.message = text;
    record.exception_type = text;
    record.exception_value = text;
    record.logger = text;
    record.timestamp = 1700000000.5;
    sw::Scope scope;
    scope.tags = {{text, text}};
    scope.user = {{"username", text}};
    scope.extra = {{text, json::array({text})}};
    const sw::EventSettings settings{"2.4.9", "qa", text, "2.4.9", "/opt/quillet"};
    const json event = sw::make_event(record, scope, settings, "0123456789abcdef0123456789abcdef");
    const std::string wire = sw::to_wire(event);
    json back;
    try {
        back = json::parse(wire);
    } catch (const json::exception&) {
        std::abort();
    }
    check(back == event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    fuzz_dsn(bytes);
    fuzz_rate_limits(bytes);
    fuzz_envelope(bytes);
    fuzz_event(bytes);
    return 0;
}
