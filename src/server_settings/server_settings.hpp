// Server settings: reads each user's client settings on the "SERVER_SETTINGS" task's schedule and
// applies the one the service uses, the sample rate of error reports.
#pragma once
#include <optional>

#include <nlohmann/json.hpp>

#include "task/task.hpp"

namespace quillet {

// The "sentrySampleRate" member of a server's settings object as a rate in [0, 1]: above 1 counts
// as 1, below 0 as 0. None when `settings` is not an object, or the member is missing or is not a
// number (a string, null, a boolean, NaN).
std::optional<double> settings_sample_rate(const nlohmann::json& settings);

// Asks every "CFS" user's server for its settings, in table order, each inside that user's
// error-reporting scope, and applies the smallest sample rate among the servers that answered.
// Keeps no state between ticks; does nothing while passive.
class ServerSettings : public TaskHandler {
  public:
    explicit ServerSettings(EngineBus& bus) : TaskHandler(bus) {}

    // A failed fetch (network, non-200 status) leaves the rate as it is, and settings without a
    // usable rate are skipped with a warning; when no server gave a rate the rate in force stays.
    // An answer that is not JSON or has no "settings" member, or a database failure, raises out
    // of the tick before any rate is applied.
    void tick_active() override;
};

}  // namespace quillet
