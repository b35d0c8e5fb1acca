// Sees every hold of an edited copy as it happens: the opens and closes of the copy by other
// processes, its writes and renames, and the processes that name it on their command line.
//
// On Linux the folder of each watched copy is watched with inotify: the kernel queues the events
// and each call reads what was queued since the last one, so a hold that began and ended between
// two calls still shows (as a rise of `foreign_opens`), and nothing runs while nothing happens.
// Elsewhere the watcher is inactive: `activity()` answers `watched = false` and the caller falls
// back to listing open files.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/clock.hpp"

namespace quillet {

// What the watcher has seen of one watched copy since it began watching it.
struct HoldActivity {
    // Events of this copy are being received. False: not watched, or no watch could be set (no
    // inotify instance, the user's watch limit reached, the folder missing, removed or renamed).
    // When the event queue overflowed, the copy is checked again before the next answer: its
    // holders are looked for anew, `open_now` starts again from 0, and a change of its content
    // meanwhile counts as a foreign open and a write.
    bool watched = false;
    // Opens of the copy by other processes counted from the start of the watch (only grows).
    std::uint64_t foreign_opens = 0;
    // Foreign opens not yet closed (never below 0). An open file that is renamed within its folder
    // or removed stays counted until it is closed.
    int open_now = 0;
    // A live process whose command line names the copy, or one found holding it open when the
    // watch began (or when the copy was re-checked): the same process (pid and start time) still
    // runs, and one found holding it has not been seen letting go of it.
    bool held_by_process = false;
    // Monotonic seconds (of the watcher's clock) at which a write, truncation, creation, removal or
    // rename onto or away from the copy was last seen; none before the first. Events are read at
    // each call, so this is the time of the call that read the event.
    std::optional<double> last_write;
    // A close-after-write of the copy or a rename of a finished file onto it came after the last
    // write (a removal or rename away clears it too).
    bool write_closed = false;
};

// True when the command-line argument `arg` names the file at the absolute `path`: it is the path
// itself, or a file URI of it ("file:///dir/a%20b.txt", "file://localhost/dir/a b.txt"; escapes
// in either case).
bool argument_names_path(std::string_view arg, std::string_view path);

class HoldWatcher {
  public:
    // The service's own access to a copy, from own_access() until the guard ends: open the copy
    // by path() and report each open that succeeded with opened(); those opens, their writes and
    // their closes are not counted, and every other open still is.
    //
    // path() is a second name of the copy's file in its folder, made for the guard and removed
    // with it: its opens are told apart from any other, even one made at the same moment. It
    // names the file the copy was when the guard began (a file renamed onto the copy meanwhile
    // is not it). Where no second name can be made, path() is the copy's own path, and its opens
    // are told apart by their number: the copy's events then wait for the guard's end, the
    // reported opens must be closed before it, and a foreign open made at the very moment of an
    // own one may be merged with it by the kernel. Movable; a default-constructed guard does
    // nothing.
    class OwnAccess {
      public:
        OwnAccess() = default;
        OwnAccess(OwnAccess&& other) noexcept;
        OwnAccess& operator=(OwnAccess&& other) noexcept;
        OwnAccess(const OwnAccess&) = delete;
        OwnAccess& operator=(const OwnAccess&) = delete;
        ~OwnAccess();

        // The path to open the copy by while the guard lives.
        const std::string& path() const { return path_; }
        // One open by path() succeeded; `writable` when it was opened for writing. A failed open
        // must not be reported: it makes no event.
        void opened(bool writable = false);
        // Ends the guard now (the destructor does otherwise); path() then names the copy again.
        void release();

      private:
        friend class HoldWatcher;
        OwnAccess(HoldWatcher* watcher, std::uint64_t id, std::string path, std::string copy)
            : watcher_(watcher), id_(id), path_(std::move(path)), copy_(std::move(copy)) {}
        HoldWatcher* watcher_ = nullptr;
        std::uint64_t id_ = 0;
        std::string path_;
        std::string copy_;
    };

    // The process's watcher; its times are those of the process clock (get_clock()).
    static HoldWatcher& instance();
    // `clock` must outlive the watcher; tests inject a manual clock.
    explicit HoldWatcher(Clock& clock);
    ~HoldWatcher();
    HoldWatcher(const HoldWatcher&) = delete;
    HoldWatcher& operator=(const HoldWatcher&) = delete;

    // Starts watching the copy at the absolute `path` (its folder is watched; several copies may
    // share a folder) and looks once for processes that already hold it open or name it on their
    // command line. Never fails: a watch that cannot be set leaves the copy unwatched (logged
    // once). Watching a watched copy again changes nothing.
    void watch(const std::string& path);
    // Forgets the copy; its folder's watch goes with its last copy.
    void unwatch(const std::string& path);
    // Reads every event queued so far and answers for the copy: `watched` false for a copy never
    // watched (all else empty) or whose watch ended (what was seen until then is kept). Cheap
    // when nothing happened: one read of the event queue, and a look at whether each process
    // that holds the copy still runs. While a guard that counts opens (one without a second name)
    // lives, the copy's events wait for the end of the last such guard.
    HoldActivity activity(const std::string& path);
    // Begins the service's own access to the copy at `path`. Guards nest and may live in
    // several threads at once. For a copy not watched the guard does nothing and its path() is
    // `path`.
    [[nodiscard]] OwnAccess own_access(const std::string& path);
    // Whether guards give the copy a second name (the default), or only count the opens reported
    // to them: for file systems without hard links, and tests.
    void set_second_names(bool enabled);
    // Calls `listener` soon after a watched copy is saved (closed after a write, or a finished
    // file renamed onto it), on a thread of the watcher and outside its lock, so that the caller
    // can take the save up at once instead of at its next look; empty: none (the thread ends).
    // While a listener is set the watcher reads the kernel's events as they arrive, so the times
    // of writes are those of their arrival. One listener at a time; setting one waits for a call
    // of the previous one to end. Where the watcher is inactive, nothing is ever called.
    void set_save_listener(std::function<void()> listener);

  private:
    struct Impl;
    void note_own_open(std::uint64_t id, bool writable);
    void end_own_access(std::uint64_t id);

    std::unique_ptr<Impl> impl_;
};

}  // namespace quillet
