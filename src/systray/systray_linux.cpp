/*
 * Puts the service on a Linux desktop as an icon, pop-ups and a quit question, all over one
 * session-bus connection. A click on "Quit" moves between threads: the quit worker runs the
 * clean-up, the bus thread asks with a pop-up, and a confirmed quit, or a dialog program where no
 * pop-up can ask, goes back to the quit worker. The kind and generation of the question, guarded
 * by prompt_mutex_, tell which one is current, so answers to a replaced one are ignored. Blocking
 * work is kept on the two workers. Shutdown ends the dialog first, as the quit worker may be
 * waiting for it.
 */
#include "systray/systray_linux.hpp"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "systray/icon_pixmap.hpp"
#include "systray/quit_prompt.hpp"
#include "systray/systray_const.hpp"
#include "util/platform.hpp"

// Passed on to the dialog program, which finds its display through these variables.
extern char** environ;

namespace quillet {

namespace {

// The key of the quit question among the pop-ups: a second question replaces the first.
constexpr const char* QUIT_PROMPT_KEY = "\n quit";
constexpr const char* ACTION_QUIT = "quit";
constexpr const char* ACTION_CANCEL = "cancel";
constexpr const char* ACTION_DEFAULT = "default";
constexpr const char* ACTION_SHOW_FILE = "show-file";
constexpr const char* SHOW_FILE_TXT = "Show file";
constexpr const char* CANCEL_TXT = "Cancel";

// A variable that is set but empty counts as not set.
bool has_display() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
    return false;
}

}  // namespace

// ---- Helpers ----

std::vector<std::string> quit_dialog_command(const std::string& program, const std::string& path,
                                             const std::string& title, const std::string& text) {
    // Each element reaches the program as one argument with no shell between, so spaces and quotes
    // in the texts need no escaping.
    if (program == "kdialog")
        return {path,          "--title",    title,        "--warningyesno", text,
                "--yes-label", CMD_EXIT_TXT, "--no-label", CANCEL_TXT};
    // zenity: the "=" forms keep texts that begin with "-" from reading as options.
    return {path,
            "--question",
            "--no-markup",
            "--title=" + title,
            "--text=" + text,
            std::string("--ok-label=") + CMD_EXIT_TXT,
            std::string("--cancel-label=") + CANCEL_TXT};
}

// Walks the entries between colons. For "/usr/bin::bin:/opt" it looks in "/usr/bin" and "/opt";
// the empty entry and the relative "bin" are passed over. An empty search path gives one empty
// entry and so no result.
std::optional<std::string> find_program(const std::string& name, const std::string& search_path) {
    std::size_t at = 0;
    while (at <= search_path.size()) {
        // Without a further colon the entry runs to the end of the string; `at` then becomes size
        // + 1, which ends the loop.
        const std::size_t end = std::min(search_path.find(':', at), search_path.size());
        const std::string dir = search_path.substr(at, end - at);
        at = end + 1;
        // An empty entry would mean the working folder: never searched.
        if (dir.empty() || dir[0] != '/') continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        // stat() follows links, so a link to a program counts. The file type is checked too
        // because folders usually pass the X_OK test.
        if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return std::nullopt;
}

// The order of the bases decides which icon wins. For a program at /opt/q/bin/app they are the
// working folder, /opt/q/bin, /opt/q and /opt/q/share/broval-quillet.
std::optional<std::string> find_tray_icon_file() {
    namespace fs = std::filesystem;
    std::vector<fs::path> bases;
    std::error_code ec;
    // The error-code forms are used throughout: a deleted working folder or an unreadable link
    // then only drops its bases instead of throwing.
    const fs::path cwd = fs::current_path(ec);
    if (!ec) bases.push_back(cwd);
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        bases.push_back(exe.parent_path());
        bases.push_back(exe.parent_path().parent_path());
        bases.push_back(exe.parent_path().parent_path() / "share" / "broval-quillet");
    }
    for (const auto& base : bases) {
        const fs::path candidate = base / TRAY_ICON_RELATIVE_PATH;
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    return std::nullopt;
}

// ---- Worker: one thread that runs jobs in order ----

class LinuxSystray::Worker {
  public:
    explicit Worker(std::string name) : name_(std::move(name)) {}
    // A second stop() after an explicit one does no harm, as the thread is no longer joinable.
    ~Worker() { stop(); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Dropped once stop() has begun.
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        // The first job starts the thread, so a worker without jobs costs none. Holding the lock
        // keeps two posts from starting a thread each; the new thread waits in run() until this
        // post lets go of the lock.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_one();
    }

    // Lets the job under way finish, drops the others and ends the thread.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
        }
        wake_.notify_all();
        // Joined without the lock, which run() needs in order to see stopping_. No post() touches
        // thread_ once stopping_ is set. One of the worker's own jobs must not call this, as a
        // thread cannot join itself.
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        // Linux takes at most 15 characters for a thread name; a longer one is refused and the
        // thread keeps its old name.
        pthread_setname_np(pthread_self(), name_.c_str());
        for (;;) {
            // Declared inside the loop, so a job and what it captured are destroyed before the
            // next wait, and outside the lock.
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // An exception leaving the thread function would end the whole process. A job that
            // fails with a std::exception is logged, and the next one runs.
            try {
                job();
            } catch (const std::exception& e) {
                log::error("Error in the tray's {0} thread: {1}", CTX_SYSTRAY, name_,
                           std::string(e.what()));
            }
        }
    }

    const std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// ---- Dialog: one dialog program at a time, ended when the tray goes ----

class LinuxSystray::Dialog {
  public:
    // Runs `argv` (argv[0] a full path) and waits for it: its exit code, or none when it could not
    // be started, was ended by a signal, or the tray is going.
    std::optional<int> run(const std::vector<std::string>& argv) {
        // The pointers lead into the strings of `argv`, which must stay unchanged until the
        // program has been started.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
#if defined(__GLIBC__)
        // The dialog must not inherit the service's sockets and files.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
        // A started program inherits blocked and ignored signals. With a blocked SIGTERM the
        // dialog could not be ended by stop(), so it starts with an empty mask and with the
        // default action for SIGPIPE and SIGXFSZ.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // The mask and the defaults set above take effect only with these flags.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        pid_t pid = 0;
        int rc = 0;
        {
            // Starting the program and noting its id happen under one lock: stop() either comes
            // first and prevents the start, or comes later and finds the id to signal.
            std::lock_guard lock(mutex_);
            if (stopping_)
                rc = ECANCELED;
            else
                rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
            if (rc == 0) pid_ = pid;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        // posix_spawn() returns the error number itself instead of setting errno. ECANCELED stands
        // for a tray that is going, which is not worth a warning.
        if (rc != 0) {
            if (rc != ECANCELED)
                log::warn("Cannot run {0}: {1}", CTX_SYSTRAY, argv[0],
                          std::string(std::strerror(rc)));
            return std::nullopt;
        }
        // Waited for without reaping, so that stop() never signals a process id already reused.
        siginfo_t info{};
        // The lock is free during this wait, which lasts as long as the question is open, because
        // stop() needs it to send its signal. WNOWAIT leaves the ended process in place, so its id
        // stays taken.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        int status = 0;
        {
            // Reaping and clearing pid_ under one lock means that stop() sees either an id that
            // still belongs to the dialog or 0.
            std::lock_guard lock(mutex_);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = 0;
            // Once the tray is going, even a proper exit code no longer counts as an answer.
            if (stopping_) return std::nullopt;
        }
        if (!WIFEXITED(status)) return std::nullopt;
        return WEXITSTATUS(status);
    }

    // Ends the dialog on screen, if any; no dialog starts afterwards.
    void stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // The test for an id above 0 matters: kill() with 0 would signal this process's whole
        // group.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    // Lets ask_with_dialog() tell a dialog ended by the shutdown from one that failed to answer.
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

  private:
    std::mutex mutex_;
    pid_t pid_ = 0;
    bool stopping_ = false;
};

// ---- The tray ----

LinuxSystray::LinuxSystray(StaleFileCleanup cleanup, TrayFileList files, Options options)
    : cleanup_(std::move(cleanup)),
      options_(std::move(options)),
      session_(SessionBus::Options{options_.connect_timeout}),
      notes_(session_, options_.notifications),
      icon_(
          session_, std::move(files), [this] { quit_clicked(); }, options_.icon),
      dialog_(std::make_unique<Dialog>()),
      quit_worker_(std::make_unique<Worker>("TrayQuit")),
      open_worker_(std::make_unique<Worker>("TrayOpen")) {}

LinuxSystray::~LinuxSystray() {
    // Must come before the quit worker's stop(), which joins a thread that may be blocked in
    // Dialog::run() until the user answers.
    dialog_->stop();
    quit_worker_->stop();
    open_worker_->stop();
    // The worker objects still exist here, so a late bus callback may post to them; the job is
    // simply dropped.
    session_.stop([this] {
        icon_.teardown();
        notes_.teardown();
    });
}

void LinuxSystray::start() {
    if (options_.icon.pixmaps.empty())
        log::info("The tray icon file {0} was not found: the desktop's own {1} icon stands in",
                  CTX_SYSTRAY, TRAY_ICON_RELATIVE_PATH, STATUS_FALLBACK_ICON_NAME);
    icon_.start();
}

void LinuxSystray::show_popup(const std::string& title, const std::string& message) {
    notes_.show_popup(title, message);
}

void LinuxSystray::show_file_popup(const TrayPopup& popup) {
    DesktopNote note;
    note.title = popup.title;
    note.message = popup.message;
    // Pop-ups about the same file share a key, so a later one takes the place of an earlier one
    // unless `keep` is set.
    note.key = popup.file;
    if (!popup.show_folder.empty()) {
        // The pop-up that tells where rescued work went is not replaced by the file's later ones.
        note.keep = true;
        // By the desktop notification standard "default" is a click on the pop-up itself, while
        // the other action appears as a button. Both lead to the same folder.
        note.actions = {{ACTION_DEFAULT, SHOW_FILE_TXT}, {ACTION_SHOW_FILE, SHOW_FILE_TXT}};
        // The folder is copied into the callback, which may run long after `popup` is gone.
        note.chosen = [this, folder = popup.show_folder](const std::string& action) {
            if (action != ACTION_DEFAULT && action != ACTION_SHOW_FILE) return;
            open_worker_->post([this, folder] {
                log::info("Showing the folder {0!r}", CTX_SYSTRAY, folder);
                if (!options_.open_folder) return;
                // Caught here rather than left to the worker, so that the warning can name the
                // folder.
                try {
                    options_.open_folder(folder);
                } catch (const std::exception& e) {
                    log::warn("Cannot show the folder {0!r}: {1}", CTX_SYSTRAY, folder,
                              std::string(e.what()));
                }
            });
        };
    }
    notes_.show(std::move(note));
}

// Returns at once. The clean-up runs on the quit worker, and the question is then posted to the
// bus thread with its own copy of the file list.
void LinuxSystray::quit_clicked() {
    quit_worker_->post([this] {
        const std::vector<std::string> open_files = run_cleanup();
        session_.post([this, open_files] { ask(open_files); });
    });
}

// A missing or failing clean-up gives an empty list, so the user is still asked.
std::vector<std::string> LinuxSystray::run_cleanup() {
    if (!cleanup_) return {};
    try {
        return cleanup_();
    } catch (const std::exception& e) {
        log::warn("The clean-up before quitting failed: {0}", CTX_SYSTRAY, std::string(e.what()));
    }
    return {};
}

// Both must match: the kind alone would let a callback of a replaced pop-up act on the newer one.
bool LinuxSystray::prompt_is(Prompt kind, std::uint64_t generation) {
    std::lock_guard lock(prompt_mutex_);
    return prompt_ == kind && prompt_generation_ == generation;
}

// Leaves a newer question alone. The generation is not reset, so an old callback cannot match a
// later question.
void LinuxSystray::end_prompt(std::uint64_t generation) {
    std::lock_guard lock(prompt_mutex_);
    if (prompt_generation_ == generation) prompt_ = Prompt::none;
}

// Bus thread: asks with a pop-up, which replaces a question still open (so that a second "Quit"
// brings it back, up to date, instead of adding another).
void LinuxSystray::ask(const std::vector<std::string>& open_files) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(prompt_mutex_);
        // A dialog is on screen: nothing more, as a second quit while a box is open.
        if (prompt_ == Prompt::dialog) return;
        prompt_ = Prompt::notification;
        // If the first question has number 1 and a second click raises it to 2, the first pop-up's
        // callbacks still carry 1 and fail prompt_is().
        generation = ++prompt_generation_;
    }
    DesktopNote note;
    note.title = quit_alert_title();
    note.message = quit_alert_text(open_files);
    note.key = QUIT_PROMPT_KEY;
    note.actions = {{ACTION_QUIT, CMD_EXIT_TXT}, {ACTION_CANCEL, CANCEL_TXT}};
    note.needs_actions = true;
    note.stays = true;
    note.delivered = [this, generation, open_files](bool shown) {
        if (shown) {
            log::info("Asking whether to quit in a pop-up", CTX_SYSTRAY);
            return;
        }
        {
            std::lock_guard lock(prompt_mutex_);
            // If the question was answered or replaced in the meantime, no dialog may follow for
            // it.
            if (prompt_ != Prompt::notification || prompt_generation_ != generation) return;
            // Set before the job is posted, so that an ask() already on its way to the bus thread
            // finds the question taken and returns. The generation stays the same, and
            // ask_with_dialog() reads it again.
            prompt_ = Prompt::dialog;
        }
        // The dialog blocks until it is answered, which the bus thread cannot afford.
        quit_worker_->post([this, open_files] { ask_with_dialog(open_files); });
    };
    note.chosen = [this, generation](const std::string& action) {
        if (!prompt_is(Prompt::notification, generation)) return;
        // Ended before acting, so that the pop-up's own `ended` callback, if it follows the
        // choice, does not log an aborted quit as well.
        end_prompt(generation);
        if (action == ACTION_QUIT) {
            log::info("Quit confirmed by user", CTX_SYSTRAY);
            quit_worker_->post([this] {
                if (options_.quit) options_.quit();
            });
        } else {
            log::info("Quit aborted by user", CTX_SYSTRAY);
        }
    };
    // Closing the pop-up without a choice counts as "no"; neither way of ending quits the service.
    note.ended = [this, generation](NoteEnd end) {
        if (!prompt_is(Prompt::notification, generation)) return;
        end_prompt(generation);
        if (end == NoteEnd::closed)
            log::info("Quit aborted by user", CTX_SYSTRAY);
        else
            log::info("The quit question went away with the notification service", CTX_SYSTRAY);
    };
    notes_.show(std::move(note));
}

// Quit thread: the question in a dialog program, where no pop-up can ask it.
void LinuxSystray::ask_with_dialog(const std::vector<std::string>& open_files) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(prompt_mutex_);
        // Cannot change while the dialog is up, as ask() returns before raising it when prompt_ is
        // Prompt::dialog.
        generation = prompt_generation_;
    }
    std::optional<std::string> program, path;
    if (has_display()) {
        const char* search = std::getenv("PATH");
        for (const auto& name : QUIT_DIALOG_PROGRAMS) {
            // An unset PATH is searched as an empty one and finds nothing.
            path = find_program(name, search ? search : "");
            if (path) {
                program = name;
                break;
            }
        }
    }
    if (!program) {
        // Without this prompt_ would stay at Prompt::dialog, and ask() would turn away later
        // clicks on "Quit".
        end_prompt(generation);
        log::warn(
            "Cannot ask whether to quit: no notification service that offers actions, and no "
            "dialog program (zenity or kdialog) on a display; Broval Quillet keeps running",
            CTX_SYSTRAY);
        return;
    }
    log::info("Asking whether to quit with {0}", CTX_SYSTRAY, *program);
    const auto answer = dialog_->run(
        quit_dialog_command(*program, *path, quit_alert_title(), quit_alert_text(open_files)));
    end_prompt(generation);
    if (!answer && dialog_->stopped()) return;  // the tray is going: no answer to tell
    // Only exit code 0 quits. Code 1 is a "no" from either program and 2 only from kdialog; a 2
    // from zenity is logged as no answer, and the service keeps running.
    if (answer && *answer == 0) {
        log::info("Quit confirmed by user", CTX_SYSTRAY);
        if (options_.quit) options_.quit();
    } else if (answer && (*answer == 1 || (*program == "kdialog" && *answer == 2))) {
        log::info("Quit aborted by user", CTX_SYSTRAY);
    } else {
        log::warn("The quit dialog of {0} gave no answer; Broval Quillet keeps running",
                  CTX_SYSTRAY, *program);
    }
}

// The quit hook keeps a reference to `bus`, so the bus must outlive the tray. Without an icon file
// the pixmaps stay empty, and start() logs that the desktop's icon is used.
std::unique_ptr<SystrayBackend> make_platform_systray(EngineBus& bus, StaleFileCleanup cleanup,
                                                      TrayFileList files) {
    LinuxSystray::Options options;
    if (const auto icon = find_tray_icon_file()) options.icon.pixmaps = load_icon_file(*icon);
    options.open_folder = [](const std::string& folder) { open_file(folder); };
    options.quit = [&bus] { bus.exit(); };
    return std::make_unique<LinuxSystray>(std::move(cleanup), std::move(files), std::move(options));
}

}  // namespace quillet
