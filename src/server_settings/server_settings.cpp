/*
 * Gathers error-report sample rates from the users' servers and applies the lowest. Each tick
 * walks the user table, fetches each user's settings and has settings_sample_rate turn them into a
 * rate or nothing. The result is applied once, after the loop, so a tick that throws midway
 * changes nothing.
 */
#include "server_settings/server_settings.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <tuple>

#include "api/api.hpp"
#include "const/client_const.hpp"
#include "db/db.hpp"
#include "log/log.hpp"
#include "util/platform.hpp"
#include "error_reporting/sentry_client.hpp"

namespace quillet {

namespace {

constexpr const char* SAMPLE_RATE_KEY = "sentrySampleRate";

// Why `settings` give no rate, for the warning.
std::string why_no_rate(const nlohmann::json& settings) {
    if (!settings.is_object())
        return std::string("the settings are ") + settings.type_name() + ", not an object";
    auto it = settings.find(SAMPLE_RATE_KEY);
    if (it == settings.end()) return std::string(SAMPLE_RATE_KEY) + " is missing";
    // Called only after settings_sample_rate found no rate, so a number that gets this far can
    // only be NaN.
    return std::string(SAMPLE_RATE_KEY) + " is " + (it->is_number() ? "NaN" : it->type_name()) +
           ", not a number";
}

}  // namespace

std::optional<double> settings_sample_rate(const nlohmann::json& settings) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find(SAMPLE_RATE_KEY);
    if (it == settings.end() || !it->is_number()) return std::nullopt;
    const double rate = it->get<double>();
    // Must come before the range checks: comparisons with NaN are false, so both would let it
    // through as the rate.
    if (std::isnan(rate)) return std::nullopt;
    if (rate <= 0) return 0.0;  // -0.0 too
    return std::min(rate, 1.0);
}

void ServerSettings::tick_active() {
    std::optional<double> rate;
    for (const db::UserRow& row : db::get_all_cfs_users()) {
        const std::string& user = row.username;
        const std::string& cfs_url = row.fs_url;
        auto obj = api::get_broval_obj(user, cfs_url);
        const std::string domain = get_broval_domain(cfs_url).value_or("");
        auto scope = sentry().push_scope(user, domain, obj->uuid());
        const std::optional<nlohmann::json> settings = obj->get_server_settings();
        if (!settings) continue;  // the client has logged why
        const std::optional<double> server_rate = settings_sample_rate(*settings);
        if (!server_rate) {
            log::warn("Ignoring the server settings of {0}: {1}", CTX_SERVER_SETTINGS, domain,
                      why_no_rate(*settings));
            continue;
        }
        // No rate exceeds 1.0, so that default leaves the first one unchanged. Answers of 0.5,
        // none and 0.2 end at 0.2.
        rate = std::min(*server_rate, rate.value_or(1.0));
    }
    if (rate) sentry().update_sample_rate(*rate);
}

}  // namespace quillet
