#include "dataguard/dataguard.hpp"

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "const/client_const.hpp"
#include "const/path_const.hpp"
#include "log/log.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

namespace fs = std::filesystem;

namespace quillet::dataguard {

static_assert(std::string_view(UPLOAD_COPY_FILENAME) == "__ql_upload_copy",
              "the last filtered-file rule names the upload copy");

namespace {

// ---- Filtered-file rules ----

struct CodeFree {
    void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

const pcre2_code* filtered_pattern() {
    static const std::unique_ptr<pcre2_code, CodeFree> code = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // MATCH_INVALID_UTF: a name that is not valid UTF-8 is searched too; its invalid bytes
        // match no item of the pattern instead of failing the whole search.
        pcre2_code* c = pcre2_compile(
            reinterpret_cast<PCRE2_SPTR>(RE_FILTERED_FILES_PATTERN), PCRE2_ZERO_TERMINATED,
            PCRE2_UTF | PCRE2_UCP | PCRE2_CASELESS | PCRE2_MATCH_INVALID_UTF, &error, &offset,
            nullptr);
        if (!c) throw std::logic_error("cannot compile the filtered-file pattern");
        return std::unique_ptr<pcre2_code, CodeFree>(c);
    }();
    return code.get();
}

// The part of `path` after its last separator (empty when it ends with one).
std::string base_name_of(const std::string& path) {
    const auto pos = path.find_last_of(detail::path_separators());
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Paths as UTF-8 text and back: the same bytes on Linux and macOS, whole names on Windows, whose
// narrow file-system strings would be read in the ANSI code page.
fs::path to_path(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string to_text(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// ---- Rescue move ----

std::mutex g_hooks_mutex;
MoveHooks g_hooks;

MoveHooks current_hooks() {
    std::lock_guard lock(g_hooks_mutex);
    return g_hooks;
}

// Stem and extension of a base name: the extension runs from the last dot, leading dots not
// counting ("a.tar.gz" -> "a.tar" ".gz", ".profile" -> ".profile" "", "notes" -> "notes" "").
std::pair<std::string, std::string> split_extension(const std::string& name) {
    const auto first = name.find_first_not_of('.');
    if (first == std::string::npos) return {name, ""};
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot < first) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// True when the normalised `target` names an entry strictly inside the normalised `base`.
bool lies_inside(const fs::path& base, const fs::path& target) {
    auto t = target.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++t) {
        if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator of `base`
        if (t == target.end() || *t != *b) return false;
    }
    if (t == target.end()) return false;
    const fs::path name = target.filename();
    return !name.empty() && name != "." && name != "..";
}

}  // namespace

bool is_filtered_name(std::string_view base_name) {
    const pcre2_code* code = filtered_pattern();
    const std::unique_ptr<pcre2_match_data, MatchDataFree> match(
        pcre2_match_data_create(1, nullptr));
    if (!match) return false;
    static constexpr char empty[] = "";
    const char* data = base_name.data() ? base_name.data() : empty;
    // A result of 0 is a match whose groups did not fit the one-pair vector; errors (such as the
    // match limit) count as no match.
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(data), base_name.size(), 0, 0,
                               match.get(), nullptr);
    return rc >= 0;
}

bool is_temporary_file(const std::string& local_path, bool verbose) {
    const std::string base = base_name_of(local_path);
    std::optional<std::string> reason;
    if (is_filtered_name(base)) {
        reason = "Filename is filtered out";
    } else {
        detail::PlatformVerdict verdict = detail::platform_temporary_reason(local_path, base);
        if (!verdict.error.empty()) {
            // Attributes that cannot be read make the file real work: it is rescued, not deleted.
            log::warn("Cannot get attributes for path {path}: {ex}", CTX_UTIL,
                      log::arg("path", local_path), log::arg("ex", verdict.error));
        }
        reason = std::move(verdict.reason);
    }
    if (!reason) return false;
    if (verbose) {
        log::info("Temporary file detected {path}, reason: {reason}", CTX_UTIL,
                  log::arg("path", local_path), log::arg("reason", *reason));
    }
    return true;
}

std::vector<std::string> find_non_temp_files(const std::string& local_dir, bool verbose) {
    std::vector<std::string> found;
    try {
        // Folders still to visit, the next one last; each folder's own files come before those
        // of its sub-folders.
        std::vector<std::pair<fs::path, bool>> pending{{to_path(local_dir), true}};
        while (!pending.empty()) {
            auto [dir, is_top] = std::move(pending.back());
            pending.pop_back();
            std::vector<detail::FolderEntry> entries = detail::list_folder(to_text(dir), is_top);
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.name < b.name; });
            std::vector<fs::path> sub_folders;
            for (const auto& e : entries) {
                const fs::path full = dir / to_path(e.name);
                if (e.is_folder) {
                    sub_folders.push_back(full);
                    continue;
                }
                if (e.name == README_FILENAME || e.name == ALT_README_FILENAME) continue;
                std::string text = to_text(full);
                if (is_temporary_file(text, verbose)) continue;
                found.push_back(std::move(text));
            }
            for (auto it = sub_folders.rbegin(); it != sub_folders.rend(); ++it) {
                pending.emplace_back(std::move(*it), false);
            }
        }
    } catch (...) {
        // Out of memory in a huge folder: what was found so far.
    }
    return found;
}

std::string get_move_failed_uploads_location() {
    const std::optional<std::string> configured = detail::configured_desktop_folder();
    const fs::path desktop = configured ? to_path(*configured) : to_path(home_dir()) / "Desktop";
    return to_text(desktop / FAILED_UPLOADS_FOLDER_NAME);
}

void set_move_hooks_for_tests(MoveHooks hooks) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(hooks);
}

std::optional<std::string> move_to_desktop(const std::string& user_domain,
                                           const std::string& local_file_path,
                                           const std::string& fs_path) {
    std::string target_text;
    try {
        const MoveHooks hooks = current_hooks();
        const fs::path base = to_path(get_move_failed_uploads_location()).lexically_normal();
        const auto first = fs_path.find_first_not_of('/');
        const std::string relative = first == std::string::npos ? "" : fs_path.substr(first);
        const fs::path user_folder = base / to_path(detail::rescue_folder_name(user_domain));
        fs::path target = (user_folder / to_path(relative).make_preferred()).lexically_normal();
        target_text = to_text(target);
        if (!lies_inside(user_folder, target) || local_file_path.find('\0') != std::string::npos ||
            fs_path.find('\0') != std::string::npos) {
            log::warn("Cannot move {0} to {1}: the target lies outside {2}", CTX_UTIL,
                      local_file_path, target_text, to_text(base));
            return std::nullopt;
        }
        log::info("Moving file to desktop: {0} -> {1}", CTX_UTIL, local_file_path, target_text);

        const std::string folder = force_unc(to_text(target.parent_path()));
        try {
            detail::make_folders(folder);
        } catch (const std::system_error& e) {
            // The move below fails in turn and reports it.
            log::error("Cannot create folder {path}: {ex}", CTX_UTIL, log::arg("path", folder),
                       log::arg("ex", e.what()));
        }

        // Plain variables rather than a structured binding: the lambda below captures them.
        const auto parts = split_extension(to_text(target.filename()));
        const std::string& stem = parts.first;
        const std::string& extension = parts.second;
        const std::string source = force_unc(local_file_path);
        std::uint64_t n = 0;
        auto next_name = [&] {
            const std::string name = stem + "_" + std::to_string(++n) + extension;
            target = target.parent_path() / to_path(name);
            target_text = to_text(target);
            log::info("Target exists, checking new target filename: {0}", CTX_UTIL, name);
        };
        // Each refusal means another entry took the name after it was found free; give up only
        // when that keeps happening.
        for (int attempts = 0;; ++attempts) {
            while (detail::entry_exists(force_unc(target_text))) next_name();
            if (hooks.before_place) hooks.before_place(target_text);
            const auto placed =
                detail::move_noreplace(source, force_unc(target_text), hooks.force_copy);
            if (placed == detail::PlaceResult::moved) return target_text;
            if (attempts >= 1000) {
                throw std::system_error(std::make_error_code(std::errc::file_exists),
                                        "no free target name");
            }
            next_name();
        }
    } catch (const std::system_error& e) {
        log::warn("Cannot move {0} to {1}: {2}", CTX_UTIL, local_file_path, target_text, e.what());
    } catch (...) {
        log::exception("Cannot move {0} to {1}", CTX_UTIL, local_file_path, target_text);
    }
    return std::nullopt;
}

}  // namespace quillet::dataguard
