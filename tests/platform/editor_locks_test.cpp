#include "util/editor_locks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/vim_session.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"
#include "util/unique_fd.hpp"

namespace fs = std::filesystem;
using quillet::editor_holds;
using quillet::EmacsLockOwner;
using quillet::is_vim_swap_name;
using quillet::parse_emacs_lock;
using quillet::parse_vim_swap_header;
using quillet::process_alive;
using quillet::testing::TempDir;
using quillet::testing::VimSession;
using quillet::testing::write_file;

namespace {

std::string node_name() {
    utsname u{};
    EXPECT_EQ(::uname(&u), 0);
    return u.nodename;
}

// The host name as vim records it: at most 39 bytes.
std::string swap_host() {
    return node_name().substr(0, 39);
}

// Block 0 of a swap file as a machine with the given long size and byte order writes it (one
// 4096-byte page, as vim writes it).
struct SwapHeaderSpec {
    std::string id = "b0";
    std::string version = "VIM 9.0";
    uint32_t pid = 0;
    std::string user = "alice";
    std::string host;
    std::string file_name = "/tmp/docs/doc.txt";
    std::size_t long_size = 8;
    bool big_endian = false;
};

void put_uint(std::string& d, std::size_t at, uint64_t v, std::size_t width, bool big_endian) {
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t k = big_endian ? width - 1 - i : i;
        d[at + k] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
}

void put_text(std::string& d, std::size_t at, const std::string& text) {
    d.replace(at, text.size(), text);
}

std::string swap_header(const SwapHeaderSpec& s) {
    std::string d(4096, '\0');
    put_text(d, 0, s.id);
    put_text(d, 2, s.version);
    put_uint(d, 12, 4096, 4, false);  // page size: portable, least significant byte first
    put_uint(d, 24, s.pid, 4, false);
    put_text(d, 28, s.user);
    put_text(d, 68, s.host);
    put_text(d, 108, s.file_name);
    d[1006] = 0x0d;  // flags after the name, past its NUL
    const std::size_t int_at = 1008 + s.long_size;
    put_uint(d, 1008, 0x30313233, s.long_size, s.big_endian);
    put_uint(d, int_at, 0x20212223, 4, s.big_endian);
    put_uint(d, int_at + 4, 0x1213, 2, s.big_endian);
    d[int_at + 6] = 0x55;
    return d;
}

// The id of a process that has ended and been reaped.
pid_t reaped_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    return child;
}

void set_mtime(const fs::path& p, time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

}  // namespace

// ---- Swap file header ----

TEST(VimSwapHeader, ReadsTheFieldsInEveryLayout) {
    // The process id field is portable (least significant byte first) whatever the writer's byte
    // order; only the magic numbers follow the writer.
    const struct {
        std::size_t long_size;
        bool big_endian;
    } layouts[] = {{8, false}, {8, true}, {4, false}, {4, true}};
    for (const auto& l : layouts) {
        SCOPED_TRACE(testing::Message() << l.long_size << (l.big_endian ? " BE" : " LE"));
        SwapHeaderSpec spec;
        spec.pid = 0x12345678;
        spec.host = "build-host.example";
        spec.long_size = l.long_size;
        spec.big_endian = l.big_endian;
        const auto h = parse_vim_swap_header(swap_header(spec));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->pid, 0x12345678);
        EXPECT_EQ(h->big_endian, l.big_endian);
        EXPECT_EQ(h->version, "VIM 9.0");
        EXPECT_EQ(h->user, "alice");
        EXPECT_EQ(h->host, "build-host.example");
        EXPECT_EQ(h->file_name, "/tmp/docs/doc.txt");
    }
}

TEST(VimSwapHeader, EncryptedSwapFilesKeepAReadableHeader) {
    for (const char* id : {"b0", "bc", "bC", "bd", "be", "bf"}) {
        SCOPED_TRACE(id);
        SwapHeaderSpec spec;
        spec.id = id;
        spec.pid = 4242;
        const auto h = parse_vim_swap_header(swap_header(spec));
        ASSERT_TRUE(h);
        EXPECT_EQ(h->pid, 4242);
    }
}

TEST(VimSwapHeader, FullFieldsStayWithinTheirBounds) {
    SwapHeaderSpec spec;
    spec.user = std::string(40, 'u');  // no terminating NUL in its field
    spec.host = std::string(40, 'h');
    spec.file_name = std::string(898, 'f');  // up to the flags byte
    const auto h = parse_vim_swap_header(swap_header(spec));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->user, std::string(40, 'u'));
    EXPECT_EQ(h->host, std::string(40, 'h'));
    EXPECT_EQ(h->file_name.substr(0, 898), std::string(898, 'f'));
    EXPECT_LE(h->file_name.size(), 900u);
}

TEST(VimSwapHeader, RefusesWhatIsNotAHeader) {
    SwapHeaderSpec spec;
    spec.pid = 99;
    const std::string good = swap_header(spec);
    std::string mixed = good;  // long little-endian, int big-endian
    put_uint(mixed, 1016, 0x20212223, 4, true);
    std::string bad_char = good;
    bad_char[1022] = 0x56;
    std::string noise(4096, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 131 + 7) % 251);
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"id only", "b0"},
        {"cut before the magic numbers", good.substr(0, 1008)},
        {"cut before the magic char", good.substr(0, 1022)},
        {"other id", "c0" + good.substr(2)},
        {"unknown crypt id", "bz" + good.substr(2)},
        {"mixed byte orders", mixed},
        {"wrong magic char", bad_char},
        {"noise", noise},
        {"text file", std::string(2048, 'x')},
    };
    for (const auto& [what, data] : cases) {
        SCOPED_TRACE(what);
        EXPECT_FALSE(parse_vim_swap_header(data));
    }
    EXPECT_TRUE(parse_vim_swap_header(good.substr(0, 1023))) << "the header ends at 1023 bytes";
}

// ---- Emacs lock text ----

TEST(EmacsLock, ReadsTheOwner) {
    const struct {
        const char* text;
        EmacsLockOwner owner;
    } cases[] = {
        {"alice@vm.4242:1700000000", {"alice", "vm", 4242, 1700000000}},
        {"alice@vm.4242", {"alice", "vm", 4242, std::nullopt}},
        {"alice@host.example.com.17:5", {"alice", "host.example.com", 17, 5}},
        {"a@b@vm.12", {"a@b", "vm", 12, std::nullopt}},
        {"first.last@vm.12", {"first.last", "vm", 12, std::nullopt}},
        {"alice@vm.4242\xEF\x80\xA2"
         "1700000000",
         {"alice", "vm", 4242, 1700000000}},
        {"@.1", {"", "", 1, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto o = parse_emacs_lock(c.text);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->user, c.owner.user);
        EXPECT_EQ(o->host, c.owner.host);
        EXPECT_EQ(o->pid, c.owner.pid);
        EXPECT_EQ(o->boot_time, c.owner.boot_time);
    }
}

TEST(EmacsLock, RefusesOtherText) {
    const std::string cases[] = {
        "",
        "alice",
        "alice@vm",
        "alice.vm.12",   // no "@"
        "alice.x@vm12",  // the only "." comes before the "@"
        "alice@vm.",     // no process id
        "alice@vm.x12",
        "alice@vm.-12",
        "alice@vm.12:",  // colon without boot time
        "alice@vm.12:x",
        "alice@vm.12:17x",  // junk after the boot time
        "alice@vm.12 ",
        "alice@vm.12\n",
        "alice@vm.12;17",
        "alice@vm.12\xEF\x80\xA3"
        "17",                             // not the stand-in for ":"
        "alice@vm.99999999999999999999",  // beyond any process id
        "alice@vm.12:99999999999999999999",
        std::string(1100, 'u') + "@vm.12",  // longer than any lock
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_emacs_lock(text));
    }
}

// ---- Swap file names ----

TEST(VimSwapName, MatchesTheWholeFamilyOnly) {
    const std::string base(250, 'n');
    const struct {
        std::string entry;
        std::string name;
        bool match;
    } cases[] = {
        {".doc.txt.swp", "doc.txt", true},
        {".doc.txt.swo", "doc.txt", true},
        {".doc.txt.swn", "doc.txt", true},
        {".doc.txt.swa", "doc.txt", true},
        {".doc.txt.svz", "doc.txt", true},
        {".doc.txt.sva", "doc.txt", true},
        {".doc.txt.saa", "doc.txt", true},
        {".doc.txt.swq", "doc.txt", false},  // after ".swp": never used
        {".doc.txt.swz", "doc.txt", false},
        {".doc.txt.sxa", "doc.txt", false},
        {".doc.txt.s`a", "doc.txt", false},
        {".doc.txt.sw{", "doc.txt", false},
        {".doc.txt.SWP", "doc.txt", false},
        {".doc.txt.swp~", "doc.txt", false},
        {"doc.txt.swp", "doc.txt", false},
        {"..doc.txt.swp", "doc.txt", false},
        {".doc.txt.tmp", "doc.txt", false},
        {".Doc.txt.swp", "doc.txt", false},
        {".other.txt.swp", "doc.txt", false},
        {".doc.txt.swp", "oc.txt", false},
        {".doc.swp", "doc.txt", false},
        {".bashrc.swp", ".bashrc", true},  // no second dot for a hidden file
        {"..bashrc.swp", ".bashrc", false},
        {".#doc.txt", "doc.txt", false},
        {"." + base + ".swp", base + "tail", true},  // a long name is cut to 250 bytes
        {"." + base + "t.swp", base + "tail", false},
        {"." + base + ".swo", base, true},
        {".swp", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.substr(0, 40) + " / " + c.name.substr(0, 40));
        EXPECT_EQ(is_vim_swap_name(c.entry, c.name), c.match);
    }
    EXPECT_EQ(quillet::emacs_lock_name("doc.txt"), ".#doc.txt");
}

// ---- Liveness ----

TEST(ProcessAlive, ThisProcessLivesAReapedChildDoesNot) {
    EXPECT_TRUE(process_alive(::getpid()));
    EXPECT_FALSE(process_alive(reaped_pid()));
    for (const int64_t odd :
         {int64_t{0}, int64_t{-1}, int64_t{-::getpid()},
          int64_t{std::numeric_limits<pid_t>::max()} + 1, std::numeric_limits<int64_t>::max()})
        EXPECT_FALSE(process_alive(odd)) << odd;
}

TEST(ProcessAlive, AProcessThatMayNotBeSignalledLives) {
    // A child that is not root asks about a process it has no right to signal: its parent when
    // the test runs as root, else process 1.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        pid_t target = 1;
        if (::geteuid() == 0) {
            if (::setuid(65534) != 0) ::_exit(2);
            target = parent;
        }
        if (::kill(target, 0) == 0 || errno != EPERM) ::_exit(3);
        ::_exit(process_alive(target) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no process here that this user may not signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "EPERM means the process exists";
}

// ---- Swap files and locks beside a file ----

namespace {

// A process that stands for the owner of a swap file or lock: it takes the command name `name`,
// holds `open_path` open when one is given, and runs until the object is destroyed. One that is
// not `dumpable` keeps its details from its own user, as an agent does.
class FakeOwner {
  public:
    explicit FakeOwner(const std::string& name, const fs::path& open_path = {},
                       bool dumpable = true) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_NAME, name.c_str());
            if (!dumpable) ::prctl(PR_SET_DUMPABLE, 0);
            const bool opened = open_path.empty() || ::open(open_path.c_str(), O_RDONLY) >= 0;
            const char ok = opened ? '1' : '0';
            if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
            while (true) ::pause();
        }
        ::close(ready[1]);
        char ok = '0';
        while (::read(ready[0], &ok, 1) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        ready_ = pid_ > 0 && ok == '1';
    }
    struct Run {};
    // Runs `program` with `argv`; the name it is started under becomes its command name.
    FakeOwner(Run, const fs::path& program, const std::vector<std::string>& argv) {
        // The write end closes on exec: end of file tells that the program runs.
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execv(program.c_str(), args.data());
            const char failed = '0';
            (void)!::write(ready[1], &failed, 1);
            ::_exit(127);
        }
        ::close(ready[1]);
        char failed = 0;
        ssize_t n;
        while ((n = ::read(ready[0], &failed, 1)) < 0 && errno == EINTR) {
        }
        ::close(ready[0]);
        ready_ = pid_ > 0 && n == 0;
    }
    ~FakeOwner() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    FakeOwner(const FakeOwner&) = delete;
    FakeOwner& operator=(const FakeOwner&) = delete;

    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace

class EditorHoldsTest : public ::testing::Test {
  protected:
    void SetUp() override { write_file(doc, "content\n"); }

    void write_swap(const std::string& name, uint32_t pid, const std::string& host) {
        write_swap_at(dir / name, pid, host);
    }
    void write_swap_at(const fs::path& p, uint32_t pid, const std::string& host) {
        SwapHeaderSpec spec;
        spec.pid = pid;
        spec.host = host;
        spec.file_name = doc.string();
        write_file(p, swap_header(spec));
    }
    void link_lock(const std::string& target) { fs::create_symlink(target, dir / ".#doc.txt"); }
    std::string lock_text(pid_t pid) { return "alice@" + node_name() + "." + std::to_string(pid); }

    // The id of a process that runs as long as the test: a stand-in started with the command
    // name `name` that holds `open_path` open when one is given.
    uint32_t owner(const std::string& name, const fs::path& open_path = {}) {
        owners.push_back(std::make_unique<FakeOwner>(name, open_path));
        EXPECT_TRUE(owners.back()->ready()) << name;
        return static_cast<uint32_t>(owners.back()->pid());
    }
    // A vim that holds the swap file `name` of the folder open (made empty when missing; the
    // header is written in place afterwards).
    uint32_t vim_holding(const std::string& name) {
        if (!fs::exists(dir / name)) write_file(dir / name, "");
        return owner("vim", dir / name);
    }
    // A swap file `name` written and held open by a vim of this machine.
    void held_swap(const std::string& name) { write_swap(name, vim_holding(name), swap_host()); }

    TempDir dir;
    fs::path doc = dir / "doc.txt";
    std::vector<std::unique_ptr<FakeOwner>> owners;
};

TEST_F(EditorHoldsTest, LiveEditorsOfThisMachineHoldTheFile) {
    const uint32_t dead = static_cast<uint32_t>(reaped_pid());
    const uint32_t own = static_cast<uint32_t>(::getpid());
    TempDir elsewhere;
    quillet::UniqueFd own_fd;
    const struct {
        const char* what;
        std::function<void()> setup;
        bool held;
    } cases[] = {
        {"nothing beside it", [] {}, false},
        {"swap file held by its vim", [&] { held_swap(".doc.txt.swp"); }, true},
        {"second swap file", [&] { held_swap(".doc.txt.swo"); }, true},
        {"late swap file", [&] { held_swap(".doc.txt.sab"); }, true},
        // The system started later than the file's time, by the wall clock: a step of the
        // clock forward makes a running vim's swap file look like that.
        {"held swap file with a time long past",
         [&] {
             held_swap(".doc.txt.swp");
             set_mtime(dir / ".doc.txt.swp", 1000000000);
         },
         true},
        // A vim of an earlier boot or one killed: its id now belongs to another program.
        {"swap file of an id that now runs another program",
         [&] { write_swap(".doc.txt.swp", owner("bash"), swap_host()); }, false},
        {"swap file held by another process than the one it names",
         [&] {
             vim_holding(".doc.txt.swp");
             write_swap(".doc.txt.swp", owner("vim"), swap_host());
         },
         false},
        {"swap file naming a vim that holds a swap file of the same name elsewhere",
         [&] {
             write_file(elsewhere / ".doc.txt.swp", "");
             write_swap(".doc.txt.swp", owner("vim", elsewhere / ".doc.txt.swp"), swap_host());
         },
         false},
        {"swap file naming this service, which has it open",
         [&] {
             write_swap(".doc.txt.swp", own, swap_host());
             own_fd = quillet::UniqueFd(::open((dir / ".doc.txt.swp").c_str(), O_RDONLY));
         },
         false},
        {"dead swap owner", [&] { write_swap(".doc.txt.swp", dead, swap_host()); }, false},
        {"no swap owner", [&] { write_swap(".doc.txt.swp", 0, swap_host()); }, false},
        {"swap file of another host",
         [&] { write_swap(".doc.txt.swp", vim_holding(".doc.txt.swp"), "elsewhere.example"); },
         false},
        {"swap file with no host",
         [&] { write_swap(".doc.txt.swp", vim_holding(".doc.txt.swp"), ""); }, false},
        // Both orders, since the folder lists its entries in an order of its own.
        {"dead swap file, then a live one",
         [&] {
             write_swap(".doc.txt.swp", dead, swap_host());
             held_swap(".doc.txt.swo");
         },
         true},
        {"live swap file, then a dead one",
         [&] {
             held_swap(".doc.txt.swp");
             write_swap(".doc.txt.swo", dead, swap_host());
         },
         true},
        {"swap file of another file", [&] { held_swap(".other.txt.swp"); }, false},
        {"garbage swap file", [&] { write_file(dir / ".doc.txt.swp", std::string(4096, 'x')); },
         false},
        {"empty swap file", [&] { write_file(dir / ".doc.txt.swp", ""); }, false},
        {"folder named like a swap file", [&] { fs::create_directory(dir / ".doc.txt.swp"); },
         false},
        {"FIFO named like a swap file",
         [&] { ASSERT_EQ(::mkfifo((dir / ".doc.txt.swp").c_str(), 0600), 0); }, false},
        {"link to a live swap file",
         [&] {
             held_swap("elsewhere");
             fs::create_symlink(dir / "elsewhere", dir / ".doc.txt.swp");
         },
         false},
        {"lock link of an emacs", [&] { link_lock(lock_text(owner("emacs")) + ":1700000000"); },
         true},
        {"lock link without boot time", [&] { link_lock(lock_text(owner("emacs"))); }, true},
        {"lock link of an emacs named after its version",
         [&] { link_lock(lock_text(owner("emacs-29.1"))); }, true},
        // As with the swap file: a time before the start of the system by the wall clock.
        {"lock link with a time long past",
         [&] {
             link_lock(lock_text(owner("emacs")) + ":1");
             set_mtime(dir / ".#doc.txt", 1000000000);
         },
         true},
        {"lock link of a dead owner",
         [&] { link_lock("alice@" + node_name() + "." + std::to_string(dead) + ":1"); }, false},
        {"lock link of an id that now runs another program",
         [&] { link_lock(lock_text(owner("bash")) + ":1700000000"); }, false},
        {"lock link naming this service", [&] { link_lock(lock_text(::getpid())); }, false},
        {"lock link of another host",
         [&] { link_lock("alice@elsewhere." + std::to_string(owner("emacs"))); }, false},
        {"lock link with garbage", [&] { link_lock("not a lock"); }, false},
        {"lock file", [&] { write_file(dir / ".#doc.txt", lock_text(owner("emacs"))); }, true},
        {"lock file of a dead owner",
         [&] {
             write_file(dir / ".#doc.txt", "alice@" + node_name() + "." + std::to_string(dead));
         },
         false},
        {"lock of another file",
         [&] { fs::create_symlink(lock_text(owner("emacs")), dir / ".#other.txt"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        owners.clear();
        own_fd.reset();
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path() != doc) fs::remove_all(e.path());
        c.setup();
        EXPECT_EQ(editor_holds(doc.string()), c.held);
    }
}

TEST_F(EditorHoldsTest, AnEmacsIsKnownByItsCommandNameOrItsProgramFile) {
    // Real programs started through links: the command name is the name of the link started, the
    // program file is the file it points to. A copy of a program that waits stands in for emacs.
    fs::copy_file("/bin/sleep", dir / "emacs-gtk");
    fs::create_symlink(dir / "emacs-gtk", dir / "e");
    fs::create_symlink("/bin/sleep", dir / "emacs");
    const struct {
        fs::path started;
        const char* comm;
        bool held;
    } cases[] = {
        {dir / "e", "e", true},          // emacs started under another name
        {dir / "emacs", "emacs", true},  // the command name says emacs
        {"/bin/sleep", "sleep", false},  // neither does
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.started.string());
        fs::remove(dir / ".#doc.txt");
        const FakeOwner owner(FakeOwner::Run{}, c.started, {"x", "600"});
        ASSERT_TRUE(owner.ready());
        ASSERT_EQ(quillet::testing::read_file("/proc/" + std::to_string(owner.pid()) + "/comm"),
                  std::string(c.comm) + "\n");
        link_lock(lock_text(owner.pid()));
        EXPECT_EQ(editor_holds(doc.string()), c.held);
    }
}

TEST_F(EditorHoldsTest, AnOwnerThatCannotBeExaminedCountsOnlyWhenItIsAnotherUsers) {
    // Seen by a user that is not root: a child that drops to "nobody" when the test runs as root.
    // Another user's process is then the test itself (as root) or else process 1.
    const pid_t parent = ::getpid();
    const char* const names[] = {
        "swap file of another user's process",
        "lock of another user's process",
        "swap file held by a process of this user that hides its details",
        "lock of a process of this user that hides its details",
        "lock of an emacs of this user that hides its details",
    };
    const std::string expected = "11001";
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        pid_t other = 1;
        if (::geteuid() == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            other = parent;
        }
        // Skipped where the other process can be examined after all.
        if (::access(("/proc/" + std::to_string(other) + "/fd").c_str(), R_OK) == 0 ||
            !process_alive(other))
            ::_exit(3);
        char folder_name[] = "/tmp/quillet-test-XXXXXX";
        if (!::mkdtemp(folder_name)) ::_exit(4);
        const fs::path folder = folder_name;
        const fs::path copy = folder / "doc.txt";
        const fs::path swap = folder / ".doc.txt.swp";
        const fs::path lock = folder / ".#doc.txt";
        write_file(copy, "content\n");
        std::string results;
        auto swap_of = [&](pid_t pid) {
            SwapHeaderSpec spec;
            spec.pid = static_cast<uint32_t>(pid);
            spec.host = swap_host();
            write_file(swap, swap_header(spec));
        };
        auto lock_of = [&](pid_t pid) {
            fs::create_symlink("alice@" + node_name() + "." + std::to_string(pid), lock);
        };
        auto answer = [&] {
            results += editor_holds(copy.string()) ? '1' : '0';
            std::error_code ec;
            fs::remove(swap, ec);
            fs::remove(lock, ec);
        };
        swap_of(other);
        answer();
        lock_of(other);
        answer();
        {
            write_file(swap, "");
            const FakeOwner agent("vim", swap, false);
            swap_of(agent.pid());
            answer();
        }
        {
            const FakeOwner agent("agent", {}, false);
            lock_of(agent.pid());
            answer();
        }
        {
            const FakeOwner emacs("emacs", {}, false);
            lock_of(emacs.pid());
            answer();
        }
        fs::remove_all(folder);
        if (::write(out[1], results.data(), results.size()) != static_cast<ssize_t>(results.size()))
            ::_exit(5);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string results;
    char buf[64];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        results.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2 || WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no process here that this user may not examine";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(results[i], expected[i]) << names[i];
}

TEST_F(EditorHoldsTest, AQuietFolderIsLookedAtAgainOnceItChanges) {
    const time_t settled = ::time(nullptr) - 60;
    set_mtime(dir.path(), settled);
    EXPECT_FALSE(editor_holds(doc.string()));
    held_swap(".doc.txt.swp");  // changes the folder's time
    EXPECT_TRUE(editor_holds(doc.string()));

    // Another folder in its place, with the same time.
    const fs::path moved = dir.path().string() + "-moved";
    fs::rename(dir.path(), moved);
    fs::create_directory(dir.path());
    write_file(doc, "content\n");
    set_mtime(dir.path(), settled);
    EXPECT_FALSE(editor_holds(doc.string()));
    fs::remove_all(dir.path());
    fs::rename(moved, dir.path());
    set_mtime(dir.path(), settled);
    EXPECT_TRUE(editor_holds(doc.string()));
}

TEST_F(EditorHoldsTest, AFolderChangedWithinTheLastSecondIsLookedAtEveryTime) {
    // A file system with coarse times can give a change just after a look the same folder time.
    // The folder's time is set ahead of the clock, so that it is not yet a second old at either
    // look however long the machine takes between them.
    const time_t recent = ::time(nullptr) + 3600;
    set_mtime(dir.path(), recent);
    EXPECT_FALSE(editor_holds(doc.string()));
    held_swap(".doc.txt.swp");
    set_mtime(dir.path(), recent);
    EXPECT_TRUE(editor_holds(doc.string()));
}

TEST_F(EditorHoldsTest, AnOwnerThatStartsOrEndsInPlaceIsSeen) {
    // The swap file is rewritten where it is: the folder itself does not change.
    const uint32_t dead = static_cast<uint32_t>(reaped_pid());
    write_swap(".doc.txt.swp", dead, swap_host());
    set_mtime(dir.path(), ::time(nullptr) - 60);
    EXPECT_FALSE(editor_holds(doc.string()));
    const uint32_t vim = vim_holding(".doc.txt.swp");
    write_swap(".doc.txt.swp", vim, swap_host());
    EXPECT_TRUE(editor_holds(doc.string()));
    write_swap(".doc.txt.swp", dead, swap_host());
    EXPECT_FALSE(editor_holds(doc.string()));
    write_swap(".doc.txt.swp", vim, swap_host());
    owners.clear();  // the vim ends
    EXPECT_FALSE(editor_holds(doc.string()));
}

TEST_F(EditorHoldsTest, PathsWithoutAReadableFolderAreNotHeld) {
    EXPECT_FALSE(editor_holds(""));
    EXPECT_FALSE(editor_holds((dir / "missing" / "doc.txt").string()));
    EXPECT_FALSE(editor_holds(dir.str() + "/"));
}

// ---- With the real vim ----

namespace {

bool vim_installed() {
    return quillet::testing::command_output("command -v vim").find("vim") != std::string::npos;
}

// An edited copy in its own folder of the service's temporary folder, as an edit leaves it.
class RealVimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!vim_installed()) GTEST_SKIP() << "vim is not installed";
        folder = fs::path(quillet::get_temp_folder(false)) / "K3X9QA";
        doc = folder / "doc.txt";
        write_file(doc, "first line\n");
        quillet::Platform::instance().reset();
        // Every question lists the open files anew: a listing kept from a moment when vim was
        // reading the copy would still show it open after vim is gone.
        quillet::Platform::instance().set_timeout(-1);
    }
    void TearDown() override {
        quillet::Platform::instance().set_timeout(quillet::Platform::DEFAULT_TIMEOUT);
        quillet::Platform::instance().reset();
    }

    fs::path swap() const { return folder / ".doc.txt.swp"; }

    quillet::testing::ScopedHome home;
    fs::path folder;
    fs::path doc;
};

}  // namespace

TEST_F(RealVimTest, TheCopyIsOpenWhileVimRunsAndClosedAfterItQuits) {
    ASSERT_FALSE(quillet::is_held_by_application(doc.string()));
    VimSession vim(doc.string());
    ASSERT_TRUE(vim.started());
    // Held as soon as vim has read the copy, once its swap file is written: vim does not keep
    // the copy open, only its swap file shows it.
    ASSERT_TRUE(vim.pump_until([&] { return editor_holds(doc.string()); }))
        << "vim's swap file does not show that it holds the copy";
    EXPECT_TRUE(quillet::is_held_by_application(doc.string()));

    // The header as this machine's vim writes it.
    const auto header = parse_vim_swap_header(quillet::testing::read_file(swap()).substr(0, 1024));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->pid, vim.pid());
    EXPECT_EQ(header->host, swap_host());
    EXPECT_EQ(header->user, ::getpwuid(::geteuid())->pw_name);
    EXPECT_TRUE(header->file_name.ends_with("/K3X9QA/doc.txt")) << header->file_name;
    EXPECT_TRUE(header->version.starts_with("VIM ")) << header->version;
    EXPECT_EQ(header->big_endian, std::endian::native == std::endian::big);

    vim.type("\x1b:q\r");
    const auto status = vim.reap();
    ASSERT_TRUE(status) << "vim did not quit";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_FALSE(fs::exists(swap()));
    EXPECT_FALSE(quillet::is_held_by_application(doc.string()));
}

TEST_F(RealVimTest, TheCopyStaysHeldWhenTheSwapFileLooksOlderThanTheSystem) {
    // After a step of the wall clock forward by more than the time since the system started, a
    // start derived from the clock lies after the swap file's time; the running vim still holds.
    VimSession vim(doc.string());
    ASSERT_TRUE(vim.started());
    ASSERT_TRUE(vim.pump_until([&] { return editor_holds(doc.string()); }));
    set_mtime(swap(), 1000000000);
    EXPECT_TRUE(editor_holds(doc.string()));
    EXPECT_TRUE(quillet::is_held_by_application(doc.string()));
}

TEST_F(RealVimTest, ASwapFileLeftByAKilledVimDoesNotHoldTheCopy) {
    VimSession vim(doc.string());
    ASSERT_TRUE(vim.started());
    ASSERT_TRUE(vim.pump_until([&] { return editor_holds(doc.string()); }));
    ::kill(vim.pid(), SIGKILL);
    const auto status = vim.reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    ASSERT_TRUE(fs::exists(swap())) << "a killed vim leaves its swap file behind";
    EXPECT_FALSE(quillet::is_held_by_application(doc.string()));
    EXPECT_FALSE(editor_holds(doc.string()));
}
