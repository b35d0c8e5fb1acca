#include "util/config.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "const/client_const.hpp"
#include "const/provisioned.hpp"
#include "log/log.hpp"
#include "util/fs_native.hpp"
#include "util/paths.hpp"

namespace quillet {

// These values also stand for keys the file leaves out, since validate starts from a fresh
// LocalConfig and overwrites only what it finds.
LocalConfig::LocalConfig()
    : server(provisioned::DEFAULT_SERVER),
      file_delete_max_timeout(FILE_DELETE_MAX_TIMEOUT),
      retry_connection_interval(RETRY_CONNECTION_INTERVAL),
      cert_update_interval(CERT_UPDATE_FREQUENCY),
      cert_update_jitter(CERT_UPDATE_JITTER) {}

namespace {

// Reading, syntax and substitution failures: logged with the message alone.
struct ConfigSyntaxError : ConfigError {
    using ConfigError::ConfigError;
};
// A value that does not fit its key's type: logged together with the file's path.
struct ConfigValueError : ConfigError {
    using ConfigError::ConfigError;
};
// A value that does not fit a type, before it is known which key it belongs to.
struct BadValue : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A mistake that concerns the file as a whole, or one line of it.
ConfigIssue file_issue(std::string text, std::optional<int> line = std::nullopt) {
    return ConfigIssue{line, "", std::move(text)};
}

const std::string kSection = "global";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string strip(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

std::string rstrip(std::string_view s) {
    size_t e = s.size();
    while (e > 0 && is_blank(s[e - 1])) --e;
    return std::string(s.substr(0, e));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// ---- reading the file ----

size_t invalid_utf8_offset(std::string_view s) {
    // The result is the offset of the sequence's lead byte, not of the byte that broke it: for the
    // bytes 61 E2 28 A1 it is 1, although 28 at offset 2 is the wrong one.
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // no overlong forms
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
        } else {
            // Stray continuation bytes (80 to BF) end here, as do C0 and C1, which could only
            // start overlong forms, and F5 and above.
            return i;
        }
        // A sequence cut off by the end of the text is invalid too; this test also keeps s[i + k]
        // below within bounds.
        if (i + len > n) return i;
        for (int k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return i;
        }
        i += len;
    }
    return std::string_view::npos;
}

namespace {

// The file's text, or nullopt when it does not exist. Any other failure raises ConfigSyntaxError.
std::optional<std::string> read_config_text(const std::string& path) {
    const auto fail = [&](const std::string& why, std::optional<int> line = std::nullopt) {
        return ConfigSyntaxError("Cannot read config file " + log::quote(path) + ": " + why,
                                 {file_issue(why, line)});
    };
    std::error_code ec;
    const auto st = native_fs::status(path, true, ec);
    if (!st) {
        if (native_fs::is_not_found(ec)) return std::nullopt;
        throw fail(ec.message());
    }
    if (st->is_directory()) throw fail("it is a folder, not a file");
    if (!st->is_regular()) throw fail("not a regular file");
    // Non-blocking open so that a file swapped for a pipe after the check cannot hang the start.
    native_fs::File file = native_fs::File::open(path, {.non_block = true}, ec);
    if (!file) {
        if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
        throw fail(ec.message());
    }
    std::string text;
    try {
        if (!file.info().is_regular()) throw fail("not a regular file");
        char buf[16384];
        for (;;) {
            const std::size_t r = file.read(buf, sizeof buf);
            if (r == 0) break;
            text.append(buf, r);
            if (text.size() > kMaxConfigFileBytes)
                throw fail("larger than " + std::to_string(kMaxConfigFileBytes) + " bytes");
        }
    } catch (const std::system_error& e) {
        throw fail(e.code().message());
    }
    if (const size_t bad = invalid_utf8_offset(text); bad != std::string_view::npos) {
        int line = 1;
        for (size_t i = 0; i < bad; ++i)
            if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == bad || text[i + 1] != '\n')))
                ++line;
        throw fail("invalid UTF-8 byte at offset " + std::to_string(bad), line);
    }
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);  // byte-order mark of some editors
    return text;
}

// ---- parsing ----

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string cur;
    // Tells an unfinished last line from a text that ends in a line break: "a\r\nb" and "a\r\nb\n"
    // both give two lines, with no empty third one.
    bool pending = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(std::move(cur));
            cur.clear();
            pending = false;
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += c;
            pending = true;
        }
    }
    if (pending) lines.push_back(std::move(cur));
    return lines;
}

// Raw (not yet substituted) values of the "[global]" section, keys lower-cased, and the line
// that set each.
struct RawSection {
    std::map<std::string, std::string> values;
    std::map<std::string, int> lines;

    std::optional<int> line_of(const std::string& key) const {
        const auto it = lines.find(key);
        return it == lines.end() ? std::nullopt : std::optional<int>(it->second);
    }
};

RawSection parse_global(const std::string& text, const std::string& source) {
    using Lines = std::vector<std::string>;
    std::map<std::string, Lines> global;
    std::map<std::string, Lines> other;  // keys of other sections, read and then dropped
    bool in_global = true;               // as if "[global]" stood before the first line
    Lines* value = nullptr;              // lines of the value being read
    size_t indent_level = 0;             // indentation of the last key or section line
    std::string errors;
    std::vector<ConfigIssue> issues;
    RawSection raw;

    const Lines lines = split_lines(text);
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        const std::string stripped = strip(line);
        if (!stripped.empty() && (stripped[0] == '#' || stripped[0] == ';')) continue;
        if (stripped.empty()) {
            // An empty line inside a value is kept; trailing ones are dropped at the end.
            if (value) value->emplace_back();
            continue;
        }
        size_t indent = 0;
        while (indent < line.size() && is_blank(line[indent])) ++indent;
        if (value && indent > indent_level) {
            value->push_back(stripped);
            continue;
        }
        indent_level = indent;
        if (stripped.size() >= 3 && stripped.front() == '[' && stripped.back() == ']') {
            const std::string name = stripped.substr(1, stripped.size() - 2);
            in_global = name == kSection;
            value = nullptr;
            continue;
        }
        const size_t eq = stripped.find('=');
        const std::string key =
            eq == std::string::npos ? "" : lower(rstrip(stripped.substr(0, eq)));
        if (key.empty()) {
            errors += "\n\t[line " + std::string(n + 1 < 10 ? " " : "") + std::to_string(n + 1) +
                      "]: " + log::quote(line);
            issues.push_back(
                file_issue(log::quote(stripped) + " is not a setting: write key = value",
                           static_cast<int>(n + 1)));
            value = nullptr;
            continue;
        }
        auto& section = in_global ? global : other;
        if (in_global) raw.lines[key] = static_cast<int>(n + 1);
        Lines& v = section[key];
        v.assign(1, strip(stripped.substr(eq + 1)));
        value = &v;
    }
    if (!errors.empty())
        throw ConfigSyntaxError("Source contains parsing errors: " + log::quote(source) + errors,
                                std::move(issues));

    for (const auto& [key, parts] : global) {
        std::string joined;
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i) joined += '\n';
            joined += parts[i];
        }
        raw.values[key] = rstrip(joined);
    }
    return raw;
}

// ---- substitution of "%%" and "%(key)s" ----

// What substitution may still read of value text, shared by every value of the file. Each
// value counts every time it is read, so the output and the work stay below the bound even when
// a few keys each name the next several times (which would otherwise grow exponentially).
struct SubstitutionBudget {
    std::size_t left = kMaxSubstitutedBytes;

    void charge(std::size_t n) {
        if (n > left) {
            const std::string text =
                "substituted values exceed " + std::to_string(kMaxSubstitutedBytes) + " bytes";
            throw ConfigValueError(text, {file_issue(text)});
        }
        left -= n;
    }
};

void substitute(const RawSection& raw, const std::string& option, std::string_view rest, int depth,
                SubstitutionBudget& budget, std::string& out) {
    // A substitution error names the key whose value holds it, with that key's line.
    const auto fail = [&](const std::string& message, const std::string& text) {
        return ConfigSyntaxError(message, {ConfigIssue{raw.line_of(option), option, text}});
    };
    budget.charge(rest.size());
    if (depth > kMaxSubstitutionDepth)
        throw fail("Recursion limit exceeded in value substitution: option " + log::quote(option) +
                       " in section " + log::quote(kSection) +
                       " contains an interpolation key which cannot be substituted in " +
                       std::to_string(kMaxSubstitutionDepth) +
                       " steps. Raw value: " + log::quote(raw.values.at(option)),
                   "its %(key)s references go more than " + std::to_string(kMaxSubstitutionDepth) +
                       " deep (do they form a loop?)");
    while (!rest.empty()) {
        const size_t p = rest.find('%');
        if (p == std::string_view::npos) {
            out.append(rest);
            return;
        }
        out.append(rest.substr(0, p));
        rest.remove_prefix(p);
        const char next = rest.size() > 1 ? rest[1] : '\0';
        if (next == '%') {
            out += '%';
            rest.remove_prefix(2);
        } else if (next == '(') {
            const size_t close = rest.find(')');
            if (close == std::string_view::npos || close == 2 || close + 1 >= rest.size() ||
                rest[close + 1] != 's')
                throw fail("bad interpolation variable reference " + log::quote(rest) +
                               " in option " + log::quote(option),
                           "the reference " + log::quote(rest) +
                               " is not of the form %(key)s (write %% for a percent sign)");
            const std::string var = lower(rest.substr(2, close - 2));
            rest.remove_prefix(close + 2);
            const auto it = raw.values.find(var);
            if (it == raw.values.end())
                throw fail("Bad value substitution: option " + log::quote(option) + " in section " +
                               log::quote(kSection) + " contains an interpolation key " +
                               log::quote(var) + " which is not a valid option name. Raw value: " +
                               log::quote(raw.values.at(option)),
                           "%(" + var + ")s names no setting of the file");
            if (it->second.find('%') == std::string::npos) {
                budget.charge(it->second.size());
                out += it->second;
            } else {
                substitute(raw, option, it->second, depth + 1, budget, out);
            }
        } else {
            throw fail("'%' must be followed by '%' or '(', found: " + log::quote(rest) +
                           " in option " + log::quote(option),
                       "a lone '%' (write %% for a percent sign)");
        }
    }
}

std::map<std::string, std::string> substitute_all(const RawSection& raw) {
    std::map<std::string, std::string> values;
    SubstitutionBudget budget;
    for (const auto& [key, value] : raw.values) {
        std::string out;
        substitute(raw, key, value, 1, budget, out);
        values[key] = std::move(out);
    }
    return values;
}

// ---- value rules ----

std::int64_t to_number(const std::string& v) {
    std::int64_t n = 0;
    bool ok = !v.empty();
    for (char c : v) {
        if (c < '0' || c > '9' || n > (INT64_MAX - (c - '0')) / 10) {
            ok = false;
            break;
        }
        n = n * 10 + (c - '0');
    }
    if (!ok) throw BadValue(log::quote(v) + " should be a number");
    return n;
}

bool to_bool(const std::string& v) {
    if (v.empty()) throw BadValue(log::quote(v) + " should be bool");
    const std::string l = lower(v);
    return l == "1" || l == "true" || l == "yes";
}

std::vector<std::string> to_list(const std::string& v) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = v.find(',', start);
        // Empty items are kept: "a,,b" gives three, and an empty value gives a list of one empty
        // string.
        out.push_back(strip(std::string_view(v).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Every value that does not fit its key's type is an issue; the message logged joins them.
LocalConfig validate(const std::map<std::string, std::string>& values, const RawSection& raw) {
    LocalConfig cfg;
    std::vector<ConfigIssue> issues;
    std::string message;
    const auto take = [&](const char* key, const auto& store) {
        const auto it = values.find(key);
        if (it == values.end()) return;
        try {
            store(it->second);
        } catch (const BadValue& e) {
            issues.push_back(ConfigIssue{raw.line_of(key), key, e.what()});
        }
    };
    take("server", [&](const std::string& v) { cfg.server = v; });
    take("development", [&](const std::string& v) { cfg.development = to_bool(v); });
    take("ssl", [&](const std::string& v) { cfg.ssl = to_bool(v); });
    take("proxy_host", [&](const std::string& v) { cfg.proxy_host = v; });
    take("proxy_port", [&](const std::string& v) { cfg.proxy_port = to_number(v); });
    take("file_delete_max_timeout",
         [&](const std::string& v) { cfg.file_delete_max_timeout = to_number(v); });
    take("retry_connection_interval",
         [&](const std::string& v) { cfg.retry_connection_interval = to_number(v); });
    take("cert_update_interval",
         [&](const std::string& v) { cfg.cert_update_interval = to_number(v); });
    take("cert_update_jitter",
         [&](const std::string& v) { cfg.cert_update_jitter = to_number(v); });
    take("domain_cau_check", [&](const std::string& v) { cfg.domain_cau_check = to_bool(v); });
    take("domains", [&](const std::string& v) { cfg.domains = to_list(v); });
    take("max_download_size", [&](const std::string& v) { cfg.max_download_size = to_number(v); });
    if (issues.empty()) return cfg;
    // Told in the order of the file's lines.
    std::stable_sort(issues.begin(), issues.end(), [](const ConfigIssue& a, const ConfigIssue& b) {
        return a.line.value_or(0) < b.line.value_or(0);
    });
    for (const ConfigIssue& issue : issues) {
        if (!message.empty()) message += "; ";
        message += issue.text + " (" + issue.key +
                   (issue.line ? ", line " + std::to_string(*issue.line) : "") + ")";
    }
    throw ConfigValueError(message, std::move(issues));
}

// ---- the settings of this run ----

std::mutex g_mutex;
std::atomic<const LocalConfig*> g_current{nullptr};
std::vector<ConfigIssue> g_issues;  // of the read behind g_current; under g_mutex

// Every settings map handed out stays alive, so references never dangle when tests replace it.
std::deque<LocalConfig>& kept() {
    // A deque does not move its elements on push_back, as a vector could; the published pointer
    // and the references handed out rely on that.
    static std::deque<LocalConfig> all;
    return all;
}

}  // namespace

LocalConfig parse_local_config(const std::string& text, const std::string& source) {
    const RawSection raw = parse_global(text, source);
    return validate(substitute_all(raw), raw);
}

ConfigReading read_local_config_file(const std::string& path) {
    ConfigReading reading;
    try {
        const std::optional<std::string> text = read_config_text(path);
        if (text) reading.config = parse_local_config(*text, path);
        return reading;
    } catch (const ConfigValueError& e) {
        log::error("Cannot parse config file {!r}: {}", CTX_UTIL, path, e.what());
        reading.issues = e.issues;
    } catch (const ConfigError& e) {
        log::error("{}", CTX_UTIL, e.what());
        reading.issues = e.issues;
    } catch (const std::exception& e) {
        log::error("{}", CTX_UTIL, e.what());
        reading.issues = {file_issue(e.what())};
    } catch (...) {
        log::error("Cannot read config file {!r}: unknown failure", CTX_UTIL, path);
        reading.issues = {file_issue("unknown failure")};
    }
    reading.config = LocalConfig{};
    return reading;
}

LocalConfig read_local_config(const std::string& path) {
    return read_local_config_file(path).config;
}

const LocalConfig& get_local_config() {
    if (const LocalConfig* cfg = g_current.load(std::memory_order_acquire)) return *cfg;
    std::lock_guard g(g_mutex);
    if (const LocalConfig* cfg = g_current.load(std::memory_order_acquire)) return *cfg;
    ConfigReading reading = read_local_config_file(get_config_file_path());
    kept().push_back(std::move(reading.config));
    g_issues = std::move(reading.issues);
    g_current.store(&kept().back(), std::memory_order_release);
    return kept().back();
}

std::vector<ConfigIssue> get_local_config_issues() {
    std::lock_guard g(g_mutex);
    return g_issues;
}

void set_local_config_for_tests(std::optional<LocalConfig> cfg) {
    std::lock_guard g(g_mutex);
    g_issues.clear();
    if (!cfg) {
        g_current.store(nullptr, std::memory_order_release);
        return;
    }
    kept().push_back(std::move(*cfg));
    g_current.store(&kept().back(), std::memory_order_release);
}

}  // namespace quillet
