#include "dataguard/dataguard.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#endif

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
#include "util/unique_fd.hpp"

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
#ifdef _WIN32
    const auto pos = path.find_last_of("/\\");
#else
    const auto pos = path.rfind('/');
#endif
    return pos == std::string::npos ? path : path.substr(pos + 1);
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

// One path component that cannot lead anywhere else: not empty, ".", "..", nor holding a
// separator or a NUL.
bool is_single_component(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
#ifdef _WIN32
    if (s.find_first_of("/\\:") != std::string::npos) return false;
#else
    if (s.find('/') != std::string::npos) return false;
#endif
    return s.find('\0') == std::string::npos;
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

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Creates `dir` and every missing parent; each folder it creates is owner-only. Throws
// std::system_error when a folder cannot be created or a part of the chain is not a folder.
void make_folders(const fs::path& dir) {
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty();) {
        std::error_code ec;
        const fs::file_status st = fs::status(p, ec);
        if (fs::is_directory(st)) break;
        if (fs::exists(st)) {
            throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                                    "not a folder: " + p.string());
        }
        if (ec && ec != std::errc::no_such_file_or_directory) {
            throw std::system_error(ec, p.string());
        }
        missing.push_back(p);
        fs::path parent = p.parent_path();
        if (parent == p) break;
        p = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
#ifdef _WIN32
        std::error_code ec;
        fs::create_directory(*it, ec);
        if (ec) throw std::system_error(ec, it->string());
#else
        if (::mkdir(it->c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::system_category(), it->string());
        }
#endif
    }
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
        reason = detail::platform_temporary_reason(local_path, base);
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
        std::vector<std::pair<fs::path, bool>> pending{{fs::path(local_dir), true}};
        while (!pending.empty()) {
            auto [dir, is_top] = std::move(pending.back());
            pending.pop_back();
            std::vector<detail::FolderEntry> entries = detail::list_folder(dir.string(), is_top);
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.name < b.name; });
            std::vector<fs::path> sub_folders;
            for (const auto& e : entries) {
                const fs::path full = dir / e.name;
                if (e.is_folder) {
                    sub_folders.push_back(full);
                    continue;
                }
                if (e.name == README_FILENAME || e.name == ALT_README_FILENAME) continue;
                if (is_temporary_file(full.string(), verbose)) continue;
                found.push_back(full.string());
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
    return (fs::path(detail::desktop_folder()) / FAILED_UPLOADS_FOLDER_NAME).string();
}

void set_move_hooks_for_tests(MoveHooks hooks) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(hooks);
}

bool move_to_desktop(const std::string& user_domain, const std::string& local_file_path,
                     const std::string& fs_path) {
    std::string target_text;
    try {
        const MoveHooks hooks = current_hooks();
        const fs::path base = fs::path(get_move_failed_uploads_location()).lexically_normal();
        const auto first = fs_path.find_first_not_of('/');
        const std::string relative = first == std::string::npos ? "" : fs_path.substr(first);
        fs::path target =
            (base / user_domain / fs::path(relative).make_preferred()).lexically_normal();
        target_text = target.string();
        if (!is_single_component(user_domain) || !lies_inside(base, target) ||
            local_file_path.find('\0') != std::string::npos ||
            fs_path.find('\0') != std::string::npos) {
            log::warn("Cannot move {0} to {1}: the target lies outside {2}", CTX_UTIL,
                      local_file_path, target_text, base.string());
            return false;
        }
        log::info("Moving file to desktop: {0} -> {1}", CTX_UTIL, local_file_path, target_text);

        const fs::path folder(force_unc(target.parent_path().string()));
        try {
            make_folders(folder);
        } catch (const std::system_error& e) {
            // The move below fails in turn and reports it.
            log::error("Cannot create folder {path}: {ex}", CTX_UTIL,
                       log::arg("path", folder.string()), log::arg("ex", e.what()));
        }

        const auto [stem, extension] = split_extension(target.filename().string());
        const std::string source = force_unc(local_file_path);
        std::uint64_t n = 0;
        // Each refusal means another entry took the name after it was found free; give up only
        // when that keeps happening.
        for (int attempts = 0;; ++attempts) {
            while (entry_exists(target)) {
                target = target.parent_path() / (stem + "_" + std::to_string(++n) + extension);
                target_text = target.string();
                log::info("Target exists, checking new target filename: {0}", CTX_UTIL,
                          target.filename().string());
            }
            if (hooks.before_place) hooks.before_place(target_text);
            const auto placed =
                detail::move_noreplace(source, force_unc(target_text), hooks.force_copy);
            if (placed == detail::PlaceResult::moved) return true;
            if (attempts >= 1000) {
                throw std::system_error(std::make_error_code(std::errc::file_exists),
                                        "no free target name");
            }
        }
    } catch (const std::system_error& e) {
        log::warn("Cannot move {0} to {1}: {2}", CTX_UTIL, local_file_path, target_text, e.what());
    } catch (...) {
        log::exception("Cannot move {0} to {1}", CTX_UTIL, local_file_path, target_text);
    }
    return false;
}

#ifndef _WIN32

// ---- POSIX back ends ----

namespace {

struct DirClose {
    void operator()(DIR* d) const { ::closedir(d); }
};

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::system_category(), what);
}

#if defined(__linux__)
// The part of user-dirs.dirs that names the Desktop: the last line XDG_DESKTOP_DIR="..." whose
// value is "$HOME", "$HOME/..." or an absolute path, with backslash escapes; a value that the shell
// would expand further (an unescaped "$" or "`" elsewhere) is not used.
std::optional<std::string> parse_desktop_dir(std::string_view text, const std::string& home) {
    static constexpr std::string_view key = "XDG_DESKTOP_DIR";
    std::optional<std::string> found;
    while (!text.empty()) {
        const auto eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);

        auto skip_blanks = [&line] {
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
                line.remove_prefix(1);
            }
        };
        skip_blanks();
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        skip_blanks();
        if (line.empty() || line.front() != '=') continue;
        line.remove_prefix(1);
        skip_blanks();
        if (line.empty() || line.front() != '"') continue;
        line.remove_prefix(1);

        std::string value;
        if (line.substr(0, 5) == "$HOME") {
            line.remove_prefix(5);
            if (!line.empty() && line.front() != '/' && line.front() != '"') continue;
            value = home;
        } else if (line.empty() || line.front() != '/') {
            continue;
        }
        bool closed = false;
        bool valid = true;
        while (!line.empty()) {
            char c = line.front();
            line.remove_prefix(1);
            if (c == '"') {
                closed = true;
                break;
            }
            if (c == '$' || c == '`' || c == '\0') {
                valid = false;
                break;
            }
            if (c == '\\') {
                if (line.empty()) break;
                c = line.front();
                line.remove_prefix(1);
            }
            value += c;
        }
        if (!closed || !valid) continue;
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        if (value.empty() || value.front() != '/') continue;
        found = std::move(value);
    }
    return found;
}

// The text of a small regular file, or nothing when it is missing, not a regular file, or larger
// than `limit` bytes.
std::optional<std::string> read_small_file(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        if (text.size() > limit) return std::nullopt;
    }
    return text;
}
#endif

// The outcome of one rename that must not replace: 0, or the errno of the failure.
int rename_noreplace(const char* from, const char* to) {
#if defined(__linux__)
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
#elif defined(__APPLE__)
    if (::renamex_np(from, to, RENAME_EXCL) == 0) return 0;
#else
    errno = ENOSYS;
#endif
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP) return err;
    // The file system cannot refuse to replace within a rename: a new hard link can, and the old
    // name then goes.
    if (::link(from, to) != 0) return errno;
    if (::unlink(from) != 0) {
        const int unlink_err = errno;
        ::unlink(to);
        return unlink_err;
    }
    return 0;
}

// Flushes a folder's entries to the disk; file systems that cannot flush a folder are left as
// they are.
void sync_folder(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw_errno(errno, "open " + dir);
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
        throw_errno(errno, "fsync " + dir);
    }
}

// A file made under a temporary name, removed with the object unless released.
class TempCopy {
  public:
    explicit TempCopy(const std::string& dir)
        : path_(dir + "/.rescue-XXXXXX"), fd_(::mkostemp(path_.data(), O_CLOEXEC)) {
        if (!fd_) throw_errno(errno, "cannot create a file in " + dir);
    }
    ~TempCopy() {
        fd_.reset();
        if (!released_) ::unlink(path_.c_str());
    }
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }
    void close() {
        if (fd_.reset() != 0) throw_errno(errno, "close " + path_);
    }
    void release() { released_ = true; }

  private:
    std::string path_;
    UniqueFd fd_;
    bool released_ = false;
};

void copy_contents(int from, int to, const std::string& target) {
    std::vector<char> buf(128 * 1024);
    for (;;) {
        const ssize_t got = ::read(from, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_errno(errno, "read");
        if (got == 0) return;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put =
                ::write(to, buf.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) throw_errno(errno, "write " + target);
            done += put;
        }
    }
}

// Copies `source` beside `target`, flushes it, and puts it in place without replacing; the source
// is removed only then.
detail::PlaceResult copy_noreplace(const std::string& source, const std::string& target) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!in) throw_errno(errno, "open");
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_errno(errno, "stat");
    if (!S_ISREG(st.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::operation_not_supported),
                                "not a regular file");
    }
    const std::string dir = fs::path(target).parent_path().string();
    TempCopy copy(dir);
    copy_contents(in.get(), copy.fd(), copy.path());
    if (::fchmod(copy.fd(), st.st_mode & 0777) != 0) throw_errno(errno, "chmod " + copy.path());
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(copy.fd(), times);  // the times are a courtesy; the content is what counts
    if (::fsync(copy.fd()) != 0) throw_errno(errno, "fsync " + copy.path());
    copy.close();
    sync_folder(dir);

    const int rc = rename_noreplace(copy.path().c_str(), target.c_str());
    if (rc == EEXIST) return detail::PlaceResult::target_exists;
    if (rc != 0) throw_errno(rc, "rename " + copy.path());
    copy.release();
    try {
        sync_folder(dir);
    } catch (...) {
        // The copy's name may not survive a crash: keep the source rather than trust it.
        ::unlink(target.c_str());
        throw;
    }
    if (::unlink(source.c_str()) != 0) {
        log::warn("Cannot remove {0} after copying it to {1}: {2}", CTX_UTIL, source, target,
                  std::system_category().message(errno));
    }
    return detail::PlaceResult::moved;
}

}  // namespace

namespace detail {

std::optional<std::string> platform_temporary_reason(const std::string& path,
                                                     const std::string& base_name) {
#if defined(__linux__)
    // The counterpart of the hidden attribute: editors' lock and swap files are hidden this way.
    if (!base_name.empty() && base_name.front() == '.') return std::string("File is hidden");
#else
    (void)base_name;
#endif
    if (path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return std::string("File is symlink");
    }
    return std::nullopt;
}

std::string desktop_folder() {
    const std::string home = home_dir();
#if defined(__linux__)
    std::string config_home = home + "/.config";
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') config_home = x;
    static constexpr std::size_t limit = 64 * 1024;
    if (const auto text = read_small_file(config_home + "/user-dirs.dirs", limit)) {
        if (auto dir = parse_desktop_dir(*text, home)) return *dir;
    }
#endif
    return (fs::path(home) / "Desktop").string();
}

std::vector<FolderEntry> list_folder(const std::string& path, bool follow_link) {
    std::vector<FolderEntry> entries;
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) return entries;
    const std::unique_ptr<DIR, DirClose> dir(::fdopendir(fd.get()));
    if (!dir) return entries;
    const int dfd = fd.release();  // now owned by `dir`
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) break;
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_folder = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_folder =
                ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({name, is_folder});
    }
    return entries;
}

PlaceResult move_noreplace(const std::string& source, const std::string& target, bool force_copy) {
    if (!force_copy) {
        const int rc = rename_noreplace(source.c_str(), target.c_str());
        if (rc == 0) return PlaceResult::moved;
        if (rc == EEXIST) return PlaceResult::target_exists;
        if (rc != EXDEV) throw_errno(rc, "rename");
    }
    return copy_noreplace(source, target);
}

}  // namespace detail

#endif  // !_WIN32

}  // namespace quillet::dataguard
