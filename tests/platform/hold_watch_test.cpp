#include "util/hold_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/cfs.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using quillet::argument_names_path;
using quillet::HoldActivity;
using quillet::HoldWatcher;
using quillet::testing::FakeClock;
using quillet::testing::TempDir;
using quillet::testing::write_file;

namespace {

// A child process that does to one file what the test tells it, a step at a time, and answers
// each step once it is done: the events of a step are queued by the time its answer arrives.
class FileActor {
  public:
    explicit FileActor(const std::string& path) : path_(path) {
        int cmd[2], ack[2];
        if (::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(ack, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(cmd[1]);
            ::close(ack[0]);
            serve(cmd[0], ack[1]);
        }
        ::close(cmd[0]);
        ::close(ack[1]);
        cmd_ = cmd[1];
        ack_ = ack[0];
    }
    ~FileActor() { quit(); }
    FileActor(const FileActor&) = delete;
    FileActor& operator=(const FileActor&) = delete;

    bool open_read() { return step('r'); }
    bool open_write() { return step('w'); }
    bool open_truncate() { return step('t'); }
    bool open_create() { return step('n'); }
    bool write_piece() { return step('x'); }
    bool close() { return step('c'); }
    // Opens and closes at once.
    bool touch() { return open_read() && close(); }
    pid_t pid() const { return pid_; }
    // Ends the child (closing what it holds) and waits for it. Other children may hold copies of
    // the pipe's ends: the child is told to end rather than left to see the pipe close.
    void quit() {
        if (pid_ <= 0) return;
        const char q = 'q';
        if (::write(cmd_, &q, 1) != 1) ::kill(pid_, SIGKILL);
        ::close(cmd_);
        ::close(ack_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    // The child: only system calls, as after a fork of a program that may run threads.
    [[noreturn]] void serve(int cmd, int ack) {
        static char piece[64 * 1024];
        int fd = -1;
        char c;
        while (::read(cmd, &c, 1) == 1 && c != 'q') {
            bool ok = true;
            switch (c) {
                case 'r':
                    ok = (fd = ::open(path_.c_str(), O_RDONLY)) >= 0;
                    break;
                case 'w':
                    ok = (fd = ::open(path_.c_str(), O_WRONLY)) >= 0;
                    break;
                case 't':
                    ok = (fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC)) >= 0;
                    break;
                case 'n':
                    ok = (fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) >= 0;
                    break;
                case 'x':
                    ok = ::write(fd, piece, sizeof(piece)) == sizeof(piece);
                    break;
                case 'c':
                    ok = ::close(fd) == 0;
                    break;
            }
            const char answer = ok ? '1' : '0';
            if (::write(ack, &answer, 1) != 1) break;
        }
        ::_exit(0);
    }
    bool step(char c) {
        char answer = '0';
        return ::write(cmd_, &c, 1) == 1 && ::read(ack_, &answer, 1) == 1 && answer == '1';
    }

    std::string path_;
    pid_t pid_ = -1;
    int cmd_ = -1, ack_ = -1;
};

// A shell whose command line ends with `args`; it runs `script` ("$1" is the first of the
// args), then waits until the test ends it.
class ShellChild {
  public:
    ShellChild(const std::string& script, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/bin/sh", "-c", script + "\necho ready; read x", "sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> ptrs;
        for (auto& a : argv) ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(ptrs[0], ptrs.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~ShellChild() { end(); }
    ShellChild(const ShellChild&) = delete;
    ShellChild& operator=(const ShellChild&) = delete;

    // Waits until the script has run; false when the shell ended first.
    bool ready() {
        std::string text;
        char c;
        while (::read(out_, &c, 1) == 1) {
            text += c;
            if (text.ends_with("ready\n")) return true;
        }
        return false;
    }
    // Ends the shell and waits for it.
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::close(in_);
        ::close(out_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

// A file URI of `path`, every byte but the unreserved ones and "/" escaped.
std::string file_uri(const std::string& path) {
    return "file://" + quillet::api::quote_path(path);
}

// One watched copy in a folder of its own, on a clock that moves only when told.
class HoldWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(folder);
        write_file(copy, "first version");
    }

    // The service's own read of the whole copy, as its snapshot or checksum would do it.
    void own_read(HoldWatcher::OwnAccess& guard) {
        const int fd = ::open(guard.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        guard.opened();
        char buf[256];
        while (::read(fd, buf, sizeof(buf)) > 0) {
        }
        ::close(fd);
    }

    TempDir dir;
    fs::path folder = dir / "tok1";
    std::string copy = (folder / "Q3 Report.docx").string();
    FakeClock clock;
    HoldWatcher watcher{clock};
};

}  // namespace

TEST(ArgumentNamesPath, TheArgumentIsThePathOrAFileUriOfIt) {
    const std::string path = "/home/zoë/temp/tok1/Q3 Report #2.docx";
    struct Case {
        std::string arg;
        bool names;
    };
    const Case cases[] = {
        {path, true},
        {file_uri(path), true},
        {"file:///home/zo%c3%abl/x", false},
        {"file:///home/zo%c3%ab/temp/tok1/Q3%20Report%20%232.docx", true},  // lower-case escapes
        {"FILE://localhost/home/zo%C3%AB/temp/tok1/Q3%20Report%20%232.docx", true},
        {"file:/home/zo%C3%AB/temp/tok1/Q3 Report %232.docx", true},
        {"file://otherhost/home/zo%C3%AB/temp/tok1/Q3%20Report%20%232.docx", false},
        {"file:///home/zo%C3%AB/temp/tok1/Q3%20Report%20%232.docx%2", false},  // cut escape
        {"file:///home/zo%C3%AB/temp/tok1/Q3%20Report%20%232.docx%zz", false},
        {path + ".bak", false},
        {"--file=" + path, false},
        {"tok1/Q3 Report #2.docx", false},
        {"", false},
        {"https:///home/zo%C3%AB/temp/tok1/Q3%20Report%20%232.docx", false},
    };
    for (const auto& c : cases) EXPECT_EQ(argument_names_path(c.arg, path), c.names) << c.arg;
    EXPECT_FALSE(argument_names_path("", ""));
}

TEST_F(HoldWatchTest, OpensAndClosesOfOtherProcessesAreCountedAsTheyHappen) {
    EXPECT_EQ(watcher.activity(copy).watched, false) << "not watched yet";
    watcher.watch(copy);
    HoldActivity a = watcher.activity(copy);
    EXPECT_TRUE(a.watched);
    EXPECT_EQ(a.foreign_opens, 0u);
    EXPECT_EQ(a.open_now, 0);
    EXPECT_FALSE(a.held_by_process);
    EXPECT_FALSE(a.last_write.has_value());

    // A hold that began and ended between two calls shows as a rise of the count.
    FileActor quick(copy);
    ASSERT_TRUE(quick.touch());
    quick.quit();
    a = watcher.activity(copy);
    EXPECT_EQ(a.foreign_opens, 1u);
    EXPECT_EQ(a.open_now, 0);

    // Holds that last are open until they close.
    FileActor first(copy), second(copy);
    ASSERT_TRUE(first.open_read());
    a = watcher.activity(copy);
    EXPECT_EQ(a.foreign_opens, 2u);
    EXPECT_EQ(a.open_now, 1);
    ASSERT_TRUE(second.open_write());
    EXPECT_EQ(watcher.activity(copy).open_now, 2);
    // Alike events in a row, none read between them, are all counted.
    FileActor third(copy), fourth(copy);
    ASSERT_TRUE(third.open_read() && fourth.open_read() && third.close() && fourth.close());
    a = watcher.activity(copy);
    EXPECT_EQ(a.foreign_opens, 5u);
    EXPECT_EQ(a.open_now, 2);
    EXPECT_EQ(watcher.activity(copy).open_now, 2) << "nothing happened between the calls";
    ASSERT_TRUE(first.close());
    EXPECT_EQ(watcher.activity(copy).open_now, 1);
    second.quit();  // the end of a process closes what it holds
    a = watcher.activity(copy);
    EXPECT_EQ(a.open_now, 0);
    EXPECT_EQ(a.foreign_opens, 5u);
    EXPECT_FALSE(a.last_write.has_value()) << "opened for writing, never written";
}

TEST_F(HoldWatchTest, OtherFilesOfTheFolderAndOtherCopiesAreNotTheCopy) {
    const std::string other = (folder / "Notes.txt").string();
    const std::string lock = (folder / ".~lock.Q3 Report.docx#").string();
    const std::string upload = (folder / "__ql_upload_copy").string();
    for (const auto& p : {other, lock, upload}) write_file(p, "x");
    watcher.watch(copy);
    watcher.watch(other);

    for (const auto& p : {lock, upload}) {
        FileActor actor(p);
        ASSERT_TRUE(actor.open_truncate() && actor.write_piece() && actor.close());
    }
    fs::rename(upload, folder / "__ql_upload_copy.old");
    FileActor actor(other);
    ASSERT_TRUE(actor.touch());

    const HoldActivity a = watcher.activity(copy);
    EXPECT_EQ(a.foreign_opens, 0u);
    EXPECT_FALSE(a.last_write.has_value());
    EXPECT_EQ(watcher.activity(other).foreign_opens, 1u);

    // The folder's watch stays while one of its copies is watched.
    watcher.unwatch(other);
    ASSERT_TRUE(actor.touch());
    EXPECT_FALSE(watcher.activity(other).watched);
    EXPECT_EQ(watcher.activity(other).foreign_opens, 0u);
    FileActor on_copy(copy);
    ASSERT_TRUE(on_copy.touch());
    EXPECT_EQ(watcher.activity(copy).foreign_opens, 1u);

    // Unwatched, a copy is no longer counted; watched again, it starts afresh.
    watcher.unwatch(copy);
    ASSERT_TRUE(on_copy.touch());
    EXPECT_FALSE(watcher.activity(copy).watched);
    watcher.watch(copy);
    ASSERT_TRUE(on_copy.touch());
    EXPECT_EQ(watcher.activity(copy).foreign_opens, 1u);
}

// The own-access guard in both of its ways: by a second name of the copy, and by counting.
class OwnAccessTest : public HoldWatchTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        HoldWatchTest::SetUp();
        watcher.set_second_names(GetParam());
        watcher.watch(copy);
    }
    bool second_names() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Ways, OwnAccessTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SecondName" : "Counted"; });

TEST_P(OwnAccessTest, OwnOpensAreNotCountedButConcurrentForeignOnesAre) {
    FileActor actor(copy);
    {
        auto guard = watcher.own_access(copy);
        EXPECT_EQ(guard.path() != copy, second_names());
        EXPECT_TRUE(fs::exists(guard.path()));
        own_read(guard);
        own_read(guard);
    }
    HoldActivity a = watcher.activity(copy);
    EXPECT_EQ(a.foreign_opens, 0u);
    EXPECT_EQ(a.open_now, 0);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1)
        << "the second name goes with the guard";

    {
        auto guard = watcher.own_access(copy);
        // A failed open of the service makes no event and is not reported.
        EXPECT_LT(::open(guard.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0);
        own_read(guard);
        ASSERT_TRUE(actor.open_read());  // between the service's opens
        own_read(guard);
        // Counted opens are settled when the last guard ends.
        const std::uint64_t seen_now = second_names() ? 1 : 0;
        EXPECT_EQ(watcher.activity(copy).foreign_opens, seen_now);
        {
            auto inner = watcher.own_access(copy);
            own_read(inner);
            ASSERT_TRUE(actor.close());
            ASSERT_TRUE(actor.touch());
        }
        EXPECT_EQ(watcher.activity(copy).foreign_opens, second_names() ? 2u : 0u);
    }
    a = watcher.activity(copy);
    EXPECT_EQ(a.foreign_opens, 2u);
    EXPECT_EQ(a.open_now, 0);

    // The service's open and a foreign one at the same moment: open, open, close, close.
    {
        auto guard = watcher.own_access(copy);
        const int fd = ::open(guard.path().c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        guard.opened();
        ASSERT_TRUE(actor.open_read());
        ::close(fd);
        ASSERT_TRUE(actor.close());
    }
    a = watcher.activity(copy);
    EXPECT_EQ(a.foreign_opens, 3u);
    EXPECT_EQ(a.open_now, 0);

    // A hold that goes on through the guard stays open after it.
    ASSERT_TRUE(actor.open_read());
    {
        auto guard = watcher.own_access(copy);
        own_read(guard);
        guard.release();
        EXPECT_EQ(guard.path(), copy);
        own_read(guard);  // after the end: nothing to discount any more
    }
    a = watcher.activity(copy);
    EXPECT_EQ(a.foreign_opens, 5u) << "an open after the guard's end is foreign";
    EXPECT_EQ(a.open_now, 1);
    ASSERT_TRUE(actor.close());
    EXPECT_EQ(watcher.activity(copy).open_now, 0);

    // A guard of a copy not watched does nothing.
    const std::string other = (folder / "other.txt").string();
    auto unwatched = watcher.own_access(other);
    EXPECT_EQ(unwatched.path(), other);
    unwatched.opened();
}

TEST_P(OwnAccessTest, OwnWritesAreNotForeignWrites) {
    auto own_write = [&](HoldWatcher::OwnAccess& guard) {
        const int fd = ::open(guard.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        guard.opened(true);
        ASSERT_EQ(::write(fd, "own", 3), 3);
        ::close(fd);
    };
    {
        auto guard = watcher.own_access(copy);
        own_write(guard);
    }
    HoldActivity a = watcher.activity(copy);
    EXPECT_FALSE(a.last_write.has_value());
    EXPECT_EQ(a.foreign_opens, 0u);
    EXPECT_EQ(quillet::testing::read_file(copy), "own");

    // Another process writes while the service does: its write counts.
    FileActor writer(copy);
    ASSERT_TRUE(writer.open_write());
    clock.advance(3);
    {
        auto guard = watcher.own_access(copy);
        own_write(guard);
        ASSERT_TRUE(writer.write_piece());
    }
    a = watcher.activity(copy);
    EXPECT_EQ(a.last_write, clock.monotonic());
    EXPECT_FALSE(a.write_closed);
    EXPECT_EQ(a.open_now, 1);
    ASSERT_TRUE(writer.close());
    a = watcher.activity(copy);
    EXPECT_TRUE(a.write_closed);
    EXPECT_EQ(a.open_now, 0);
}

TEST_F(HoldWatchTest, GuardsOfSeveralThreadsHideExactlyTheirOwnOpens) {
    watcher.watch(copy);
    FileActor actor(copy);  // started before the threads open the copy: it inherits none
    constexpr int kForeign = 40;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            while (!done) {
                auto guard = watcher.own_access(copy);
                const int fd = ::open(guard.path().c_str(), O_RDONLY | O_CLOEXEC);
                if (fd >= 0) {
                    guard.opened();
                    ::close(fd);
                }
            }
        });
    threads.emplace_back([&] {
        while (!done) watcher.activity(copy);
    });
    int opened = 0;
    for (int i = 0; i < kForeign; ++i) opened += actor.touch();
    done = true;
    for (auto& t : threads) t.join();
    const HoldActivity a = watcher.activity(copy);
    EXPECT_EQ(opened, kForeign);
    EXPECT_EQ(a.foreign_opens, static_cast<std::uint64_t>(kForeign));
    EXPECT_EQ(a.open_now, 0);
}

TEST_F(HoldWatchTest, WritesTellWhetherTheLastWriterIsDone) {
    // Each step runs at its own time on the clock; after it the copy's write state must be this.
    enum Step { kTruncate, kPiece, kClose, kRenameOnto, kRenameAway, kCreate, kRemove, kOpenRead };
    struct Expect {
        Step step;
        bool write_closed;
        bool moves_last_write;
    };
    struct Case {
        const char* name;
        std::vector<Expect> steps;
    };
    const Case cases[] = {
        {"in-place save", {{kTruncate, false, true}, {kPiece, false, true}, {kClose, true, false}}},
        {"streamed save, then another write",
         {{kTruncate, false, true},
          {kPiece, false, true},
          {kPiece, false, true},
          {kClose, true, false},
          {kOpenRead, true, false},
          {kTruncate, false, true}}},
        {"finished file renamed onto the copy", {{kRenameOnto, true, true}}},
        {"renamed to a backup, written anew",
         {{kRenameAway, false, true},
          {kCreate, false, true},
          {kPiece, false, true},
          {kClose, true, false}}},
        {"removed", {{kRemove, false, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(copy, "first version");
        HoldWatcher w(clock);
        w.watch(copy);
        FileActor actor(copy);
        std::optional<double> last;
        for (const auto& e : c.steps) {
            clock.advance(2.5);
            bool ok = true;
            switch (e.step) {
                case kTruncate:
                    ok = actor.open_truncate();
                    break;
                case kPiece:
                    ok = actor.write_piece();
                    break;
                case kClose:
                    ok = actor.close();
                    break;
                case kOpenRead:
                    ok = actor.touch();
                    break;
                case kCreate:
                    ok = actor.open_create();
                    break;
                case kRenameOnto:
                    write_file(folder / ".tmp-save", "second version");
                    fs::rename(folder / ".tmp-save", copy);
                    break;
                case kRenameAway:
                    fs::rename(copy, copy + "~");
                    break;
                case kRemove:
                    fs::remove(copy);
                    break;
            }
            ASSERT_TRUE(ok) << e.step;
            const HoldActivity a = w.activity(copy);
            if (e.moves_last_write) last = clock.monotonic();
            EXPECT_EQ(a.write_closed, e.write_closed) << "after step " << e.step;
            EXPECT_EQ(a.last_write, last) << "after step " << e.step;
        }
        fs::remove(copy + "~");
    }
}

TEST_F(HoldWatchTest, OpensFollowTheFileWhenItIsRenamedOrRemovedWhileOpen) {
    watcher.watch(copy);
    FileActor holder(copy);
    ASSERT_TRUE(holder.open_read());
    // An atomic save by another program: the old file is kept as a backup, a new one takes its
    // name. The holder still has the old file open.
    fs::rename(copy, copy + ".bak");
    write_file(folder / "new", "second version");
    fs::rename(folder / "new", copy);
    HoldActivity a = watcher.activity(copy);
    EXPECT_EQ(a.open_now, 1);
    EXPECT_TRUE(a.write_closed);
    FileActor backup_reader(copy + ".bak");
    ASSERT_TRUE(backup_reader.touch()) << "opens of the backup are not opens of the copy";
    EXPECT_EQ(watcher.activity(copy).open_now, 1);
    EXPECT_EQ(watcher.activity(copy).foreign_opens, 1u);
    fs::rename(copy + ".bak", copy + ".bak2");  // renamed again: still followed
    ASSERT_TRUE(holder.close());
    EXPECT_EQ(watcher.activity(copy).open_now, 0);

    // Removed while open: the close still arrives.
    ASSERT_TRUE(holder.open_read());
    fs::remove(copy);
    a = watcher.activity(copy);
    EXPECT_EQ(a.open_now, 1);
    EXPECT_FALSE(a.write_closed);
    ASSERT_TRUE(holder.close());
    EXPECT_EQ(watcher.activity(copy).open_now, 0);
}

TEST_F(HoldWatchTest, AProcessNamingTheCopyHoldsItWhileItRuns) {
    const std::string other = (folder / "Q3 Report.docx.bak").string();
    write_file(other, "x");
    struct Case {
        const char* name;
        std::string script;
        std::string arg;
        bool held;
    };
    const Case cases[] = {
        {"reads the copy and keeps running", "cat -- \"$1\" >/dev/null", copy, true},
        {"named by a file URI", ":", file_uri(copy), true},
        {"names another file", "cat -- \"$1\" >/dev/null", other, false},
    };
    watcher.watch(copy);
    FileActor trigger(copy);
    std::uint64_t opens = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShellChild app(c.script, {c.arg});
        ASSERT_TRUE(app.ready());
        // Command lines are looked at when the copy is opened.
        ASSERT_TRUE(trigger.touch());
        HoldActivity a = watcher.activity(copy);
        EXPECT_EQ(a.held_by_process, c.held);
        EXPECT_EQ(a.open_now, 0);
        EXPECT_GT(a.foreign_opens, opens);
        opens = a.foreign_opens;
        EXPECT_EQ(watcher.activity(copy).held_by_process, c.held) << "nothing changed since";
        app.end();
        EXPECT_FALSE(watcher.activity(copy).held_by_process) << "the process ended";
    }

    // A process started before the watch is found when the watch begins.
    ShellChild early(":", {copy});
    ASSERT_TRUE(early.ready());
    HoldWatcher late(clock);
    late.watch(copy);
    EXPECT_TRUE(late.activity(copy).held_by_process);
    early.end();
    EXPECT_FALSE(late.activity(copy).held_by_process);
}

TEST_F(HoldWatchTest, AHolderFromBeforeTheWatchHoldsItUntilItLetsGo) {
    FileActor early(copy), later(copy);
    ASSERT_TRUE(early.open_read());
    watcher.watch(copy);
    HoldActivity a = watcher.activity(copy);
    EXPECT_TRUE(a.held_by_process);
    EXPECT_EQ(a.open_now, 0);
    EXPECT_EQ(a.foreign_opens, 0u);

    // Another process opens it; then the early holder closes: the later open is still open.
    ASSERT_TRUE(later.open_read());
    ASSERT_TRUE(early.close());
    a = watcher.activity(copy);
    EXPECT_FALSE(a.held_by_process);
    EXPECT_EQ(a.open_now, 1);
    EXPECT_EQ(a.foreign_opens, 1u);
    ASSERT_TRUE(later.close());
    EXPECT_EQ(watcher.activity(copy).open_now, 0);

    // A holder that ends without a close of its own being told apart: its end is enough.
    ASSERT_TRUE(early.open_read());
    HoldWatcher again(clock);
    again.watch(copy);
    EXPECT_TRUE(again.activity(copy).held_by_process);
    early.quit();
    a = again.activity(copy);
    EXPECT_FALSE(a.held_by_process);
    EXPECT_EQ(a.open_now, 0);
}

TEST_F(HoldWatchTest, AfterLostEventsTheCopyIsCheckedAgain) {
    long queue_limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_limit;
    watcher.watch(copy);
    FileActor holder(copy), quick(copy);
    ASSERT_TRUE(holder.open_read());
    EXPECT_EQ(watcher.activity(copy).open_now, 1);

    // More events than the queue takes, from another file of the folder.
    const std::string flood = (folder / "scratch").string();
    write_file(flood, "x");
    for (long i = 0; i < queue_limit / 2 + 100; ++i) ::close(::open(flood.c_str(), O_RDONLY));
    // Lost with the overflow: an open and a write.
    ASSERT_TRUE(quick.touch());
    clock.advance(7);
    write_file(copy, "written while events were lost");

    HoldActivity a = watcher.activity(copy);
    EXPECT_TRUE(a.watched);
    EXPECT_TRUE(a.held_by_process) << "the holder is found by its descriptor";
    EXPECT_EQ(a.open_now, 0) << "counts start afresh";
    EXPECT_EQ(a.last_write, clock.monotonic());
    EXPECT_TRUE(a.write_closed) << "no writer holds it open";
    EXPECT_GE(a.foreign_opens, 2u) << "the copy changed: someone opened it";
    const auto opens = a.foreign_opens;

    ASSERT_TRUE(holder.close());
    a = watcher.activity(copy);
    EXPECT_FALSE(a.held_by_process);
    EXPECT_EQ(a.open_now, 0);
    ASSERT_TRUE(quick.touch());
    EXPECT_EQ(watcher.activity(copy).foreign_opens, opens + 1) << "counting goes on";
}

TEST_F(HoldWatchTest, ACopyThatCannotBeWatchedIsAnsweredUnwatched) {
    write_file(dir / "plain", "x");
    const std::string cases[] = {
        (dir / "missing" / "a.txt").string(),  // no such folder
        (dir / "plain" / "a.txt").string(),    // the "folder" is a file
        "relative/a.txt",
        "/",
    };
    for (const auto& path : cases) {
        EXPECT_NO_THROW(watcher.watch(path)) << path;
        EXPECT_FALSE(watcher.activity(path).watched) << path;
        EXPECT_NO_THROW(watcher.unwatch(path));
    }

    // The folder removed after the watch began.
    watcher.watch(copy);
    fs::remove_all(folder);
    EXPECT_FALSE(watcher.activity(copy).watched);
    fs::create_directories(folder);
    write_file(copy, "x");
    watcher.unwatch(copy);
    watcher.watch(copy);
    EXPECT_TRUE(watcher.activity(copy).watched);
}

TEST_F(HoldWatchTest, NoInotifyInstanceLeavesCopiesUnwatchedUntilOneCanBeMade) {
    HoldWatcher w(clock);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    const int next = ::dup(0);
    ASSERT_GE(next, 0);
    ::close(next);
    rlimit low = old;
    low.rlim_cur = static_cast<rlim_t>(next);  // every new descriptor fails with EMFILE
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_NO_THROW(w.watch(copy));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_FALSE(w.activity(copy).watched);

    w.watch(copy);
    EXPECT_TRUE(w.activity(copy).watched);
}

TEST_F(HoldWatchTest, TheProcessWatcherUsesTheProcessClock) {
    auto process_clock = std::make_shared<FakeClock>(1'700'000'000.0, 5000.0);
    quillet::set_clock(process_clock);
    auto& shared = HoldWatcher::instance();
    EXPECT_EQ(&shared, &HoldWatcher::instance());
    shared.watch(copy);
    write_file(copy, "second version");
    const HoldActivity a = shared.activity(copy);
    shared.unwatch(copy);
    quillet::set_clock(nullptr);
    EXPECT_EQ(a.last_write, 5000.0);
    EXPECT_TRUE(a.write_closed);
}

TEST_F(HoldWatchTest, SavesAreToldToTheListenerAsTheyHappenAndNothingElseIs) {
    watcher.watch(copy);
    std::atomic<int> saves{0};
    watcher.set_save_listener([&] { ++saves; });
    // Without any look of the caller, each save reaches the listener.
    const auto saved = [&](int n) {
        return quillet::testing::eventually([&] { return saves.load() >= n; });
    };
    // Opens and closes that write nothing are no save: the first save makes the first call.
    FileActor actor(copy);
    ASSERT_TRUE(actor.open_read());
    ASSERT_TRUE(actor.close());
    ASSERT_TRUE(actor.open_truncate());
    ASSERT_TRUE(actor.write_piece());
    ASSERT_TRUE(actor.close());
    ASSERT_TRUE(saved(1));
    write_file(folder / ".tmp-save", "second version");
    fs::rename(folder / ".tmp-save", copy);
    ASSERT_TRUE(saved(2));
    ASSERT_TRUE(actor.open_read());
    ASSERT_TRUE(actor.close());
    ASSERT_TRUE(quillet::testing::eventually([&] {
        const HoldActivity a = watcher.activity(copy);
        return a.foreign_opens == 3 && a.open_now == 0;
    }));
    EXPECT_EQ(saves.load(), 2);

    // Once taken away, the listener hears of nothing more.
    watcher.set_save_listener({});
    ASSERT_TRUE(actor.open_truncate());
    ASSERT_TRUE(actor.close());
    ASSERT_TRUE(
        quillet::testing::eventually([&] { return watcher.activity(copy).foreign_opens == 4; }));
    EXPECT_EQ(saves.load(), 2);
}
