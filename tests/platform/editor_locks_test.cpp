#include "util/editor_locks.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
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

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/vim_session.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"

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

const std::string kOwnPid = std::to_string(::getpid());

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

class EditorHoldsTest : public ::testing::Test {
  protected:
    void SetUp() override { write_file(doc, "content\n"); }

    void write_swap(const std::string& name, uint32_t pid, const std::string& host) {
        SwapHeaderSpec spec;
        spec.pid = pid;
        spec.host = host;
        spec.file_name = doc.string();
        write_file(dir / name, swap_header(spec));
    }
    void link_lock(const std::string& target) { fs::create_symlink(target, dir / ".#doc.txt"); }

    TempDir dir;
    fs::path doc = dir / "doc.txt";
};

TEST_F(EditorHoldsTest, LiveOwnersOfThisMachineHoldTheFile) {
    const auto own = static_cast<uint32_t>(::getpid());
    const uint32_t dead = static_cast<uint32_t>(reaped_pid());
    const std::string host = node_name();
    const struct {
        const char* what;
        std::function<void()> setup;
        bool held;
    } cases[] = {
        {"nothing beside it", [] {}, false},
        {"swap file", [&] { write_swap(".doc.txt.swp", own, swap_host()); }, true},
        {"second swap file", [&] { write_swap(".doc.txt.swo", own, swap_host()); }, true},
        {"late swap file", [&] { write_swap(".doc.txt.sab", own, swap_host()); }, true},
        {"dead swap owner", [&] { write_swap(".doc.txt.swp", dead, swap_host()); }, false},
        {"no swap owner", [&] { write_swap(".doc.txt.swp", 0, swap_host()); }, false},
        {"swap file of another host", [&] { write_swap(".doc.txt.swp", own, "elsewhere.example"); },
         false},
        {"swap file with no host", [&] { write_swap(".doc.txt.swp", own, ""); }, false},
        {"swap file from before the boot",
         [&] {
             write_swap(".doc.txt.swp", own, swap_host());
             set_mtime(dir / ".doc.txt.swp", 1000000000);
         },
         false},
        // Both orders, since the folder lists its entries in an order of its own.
        {"dead swap file, then a live one",
         [&] {
             write_swap(".doc.txt.swp", dead, swap_host());
             write_swap(".doc.txt.swo", own, swap_host());
         },
         true},
        {"live swap file, then a dead one",
         [&] {
             write_swap(".doc.txt.swp", own, swap_host());
             write_swap(".doc.txt.swo", dead, swap_host());
         },
         true},
        {"swap file of another file", [&] { write_swap(".other.txt.swp", own, swap_host()); },
         false},
        {"garbage swap file", [&] { write_file(dir / ".doc.txt.swp", std::string(4096, 'x')); },
         false},
        {"empty swap file", [&] { write_file(dir / ".doc.txt.swp", ""); }, false},
        {"folder named like a swap file", [&] { fs::create_directory(dir / ".doc.txt.swp"); },
         false},
        {"FIFO named like a swap file",
         [&] { ASSERT_EQ(::mkfifo((dir / ".doc.txt.swp").c_str(), 0600), 0); }, false},
        {"link to a live swap file",
         [&] {
             write_swap("elsewhere", own, swap_host());
             fs::create_symlink(dir / "elsewhere", dir / ".doc.txt.swp");
         },
         false},
        {"lock link", [&] { link_lock("alice@" + host + "." + kOwnPid + ":1700000000"); }, true},
        {"lock link without boot time", [&] { link_lock("alice@" + host + "." + kOwnPid); }, true},
        {"lock link of a dead owner",
         [&] { link_lock("alice@" + host + "." + std::to_string(dead) + ":1"); }, false},
        {"lock link of another host", [&] { link_lock("alice@elsewhere." + kOwnPid); }, false},
        {"lock link with garbage", [&] { link_lock("not a lock"); }, false},
        {"lock link from before the boot",
         [&] {
             link_lock("alice@" + host + "." + kOwnPid);
             set_mtime(dir / ".#doc.txt", 1000000000);
         },
         false},
        {"lock file", [&] { write_file(dir / ".#doc.txt", "alice@" + host + "." + kOwnPid); },
         true},
        {"lock file of a dead owner",
         [&] { write_file(dir / ".#doc.txt", "alice@" + host + "." + std::to_string(dead)); },
         false},
        {"lock of another file",
         [&] { fs::create_symlink("alice@" + host + "." + kOwnPid, dir / ".#other.txt"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path() != doc) fs::remove_all(e.path());
        c.setup();
        EXPECT_EQ(editor_holds(doc.string()), c.held);
    }
}

TEST_F(EditorHoldsTest, AQuietFolderIsLookedAtAgainOnceItChanges) {
    const auto own = static_cast<uint32_t>(::getpid());
    const time_t settled = ::time(nullptr) - 60;
    set_mtime(dir.path(), settled);
    EXPECT_FALSE(editor_holds(doc.string()));
    write_swap(".doc.txt.swp", own, swap_host());  // changes the folder's time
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
    write_swap(".doc.txt.swp", static_cast<uint32_t>(::getpid()), swap_host());
    set_mtime(dir.path(), recent);
    EXPECT_TRUE(editor_holds(doc.string()));
}

TEST_F(EditorHoldsTest, AnOwnerThatStartsOrEndsInPlaceIsSeen) {
    // The swap file is rewritten where it is: the folder itself does not change.
    const auto own = static_cast<uint32_t>(::getpid());
    const uint32_t dead = static_cast<uint32_t>(reaped_pid());
    write_swap(".doc.txt.swp", dead, swap_host());
    set_mtime(dir.path(), ::time(nullptr) - 60);
    EXPECT_FALSE(editor_holds(doc.string()));
    write_swap(".doc.txt.swp", own, swap_host());
    EXPECT_TRUE(editor_holds(doc.string()));
    write_swap(".doc.txt.swp", dead, swap_host());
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
    }
    void TearDown() override { quillet::Platform::instance().reset(); }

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
    ASSERT_TRUE(vim.pump_until([&] { return quillet::is_held_by_application(doc.string()); }))
        << "vim holds the copy without keeping it open: only its swap file shows it";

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

TEST_F(RealVimTest, ASwapFileLeftByAKilledVimDoesNotHoldTheCopy) {
    VimSession vim(doc.string());
    ASSERT_TRUE(vim.started());
    ASSERT_TRUE(vim.pump_until([&] { return quillet::is_held_by_application(doc.string()); }));
    ::kill(vim.pid(), SIGKILL);
    const auto status = vim.reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    ASSERT_TRUE(fs::exists(swap())) << "a killed vim leaves its swap file behind";
    EXPECT_FALSE(quillet::is_held_by_application(doc.string()));
    EXPECT_FALSE(editor_holds(doc.string()));
}
