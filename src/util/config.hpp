// The optional local settings file "config.txt" of the configuration folder.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet {

// The twelve typed settings; a default-constructed value holds every default.
struct LocalConfig {
    std::string server;  // default: the provisioned update-server host
    bool development = false;
    bool ssl = true;
    std::optional<std::string> proxy_host;
    std::optional<std::int64_t> proxy_port;
    std::int64_t file_delete_max_timeout = 12960000;
    std::int64_t retry_connection_interval = 1800;
    std::int64_t cert_update_interval = 604800;
    std::int64_t cert_update_jitter = 600;
    bool domain_cau_check = false;
    std::optional<std::vector<std::string>> domains;
    // Largest download, in bytes, of an answer that does not declare its length.
    std::int64_t max_download_size = 4LL * 1024 * 1024 * 1024;

    LocalConfig();
    bool operator==(const LocalConfig&) const = default;
};

// Largest settings file read; a bigger one is an error (defaults).
inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;
// Deepest chain of "%(key)s" references followed before a value counts as circular.
inline constexpr int kMaxSubstitutionDepth = 10;
// Most value text that substitution reads for one file, each referenced value counted every time
// it is used; more is a value error.
inline constexpr std::size_t kMaxSubstitutedBytes = kMaxConfigFileBytes;

// Offset of the first byte of `text` that is not part of well-formed UTF-8 (overlong forms,
// surrogates and values past U+10FFFF are not), or std::string_view::npos. A settings file must be
// well-formed throughout.
std::size_t invalid_utf8_offset(std::string_view text);

// One mistake of a settings file, for a person to find and fix.
struct ConfigIssue {
    std::optional<int> line;  // line of the file (from 1); none when the file as a whole is wrong
    std::string key;          // the setting concerned (lower case); empty when none is
    std::string text;         // what is wrong: "'30s' should be a number"
    bool operator==(const ConfigIssue&) const = default;
};

// A settings text that cannot be used: what() is the message logged for it, `issues` the
// mistakes one by one (at least one).
class ConfigError : public std::runtime_error {
  public:
    ConfigError(const std::string& what, std::vector<ConfigIssue> issues)
        : std::runtime_error(what), issues(std::move(issues)) {}
    std::vector<ConfigIssue> issues;
};

// Parses and validates settings text (`source` names it in messages). Raises ConfigError on a
// syntax, substitution or value error.
LocalConfig parse_local_config(const std::string& text, const std::string& source);

// The settings read from a file and the mistakes that made them fall back to the defaults.
struct ConfigReading {
    LocalConfig config;               // all defaults when `issues` is not empty
    std::vector<ConfigIssue> issues;  // empty: the file is fine or does not exist
};

// Reads and validates the settings file at `path`. A missing file gives the defaults silently; a
// file that cannot be read or holds a syntax or value error is logged once and gives the
// defaults, with its issues; nothing ever raises.
ConfigReading read_local_config_file(const std::string& path);
// read_local_config_file(path).config.
LocalConfig read_local_config(const std::string& path);

// The settings of this run: read from the configuration folder at the first call, then kept.
const LocalConfig& get_local_config();
// The mistakes found by the read behind get_local_config: empty before it and when there were
// none.
std::vector<ConfigIssue> get_local_config_issues();

// Tests only: replace the kept settings (nullopt forgets them, so the next call reads again).
void set_local_config_for_tests(std::optional<LocalConfig> cfg);

}  // namespace quillet
