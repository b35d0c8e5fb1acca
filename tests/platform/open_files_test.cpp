#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "util/clock.hpp"
#include "util/paths.hpp"
#include "util/platform.hpp"
#include "util/proc_lister.hpp"

namespace fs = std::filesystem;
using quillet::canonical_path;
using quillet::OpenFileLister;
using quillet::Platform;
using quillet::ProcessOpenFiles;
using quillet::testing::FakeClock;
using quillet::testing::TempDir;

namespace {

// A lister that answers a fixed listing and counts how often it was asked.
class FakeLister : public OpenFileLister {
  public:
    std::vector<ProcessOpenFiles> listing;
    std::atomic<int> calls{0};
    std::vector<ProcessOpenFiles> list_open_files(const PathFilter&) override {
        ++calls;
        return listing;
    }
};

class ThrowingLister : public OpenFileLister {
  public:
    std::vector<ProcessOpenFiles> list_open_files(const PathFilter&) override {
        throw std::system_error(EIO, std::generic_category(), "/proc");
    }
};

class OpenFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        quillet::set_clock(clock);
        quillet::log::init(quillet::log::DEBUG, {.folder = logs.str(), .capture_stderr = false});
    }
    void TearDown() override {
        quillet::log::shutdown();
        quillet::set_clock(nullptr);
    }
    std::string error_log() { return quillet::testing::read_file(logs / "error.log"); }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    TempDir logs;
};

const std::string kTemp = "/home/Zoë/BrovalQuillet/temp";  // composed "ë"

}  // namespace

TEST(CanonicalPath, ComposesThenLowerCases) {
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/ABC/File.TXT", "/tmp/abc/file.txt"},
        {"/tmp/Cafe\xCC\x81.docx", "/tmp/caf\xC3\xA9.docx"},  // e + combining acute
        {"/tmp/CAF\xC3\x89.docx", "/tmp/caf\xC3\xA9.docx"},   // composed capital É
        {"/tmp/\xC3\x84rger/\xCE\xA3\xCE\x9F", "/tmp/\xC3\xA4rger/\xCF\x83\xCE\xBF"},  // Ä, ΣΟ
        {"/tmp/\xFF\xFEOdd", "/tmp/\xFF\xFEodd"},  // not UTF-8: bytes kept
        {"/tmp/A\xC3", "/tmp/a\xC3"},              // cut multi-byte sequence
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(canonical_path(in), want) << in;
}

TEST_F(OpenFilesTest, MatchesAcrossUnicodeFormAndCaseAndKeepsOnlyTheTempFolder) {
    auto lister = std::make_shared<FakeLister>();
    // Decomposed "ë" and mixed case from the lister; a file outside the folder; a sibling folder.
    lister->listing = {
        {10, {"/home/Zoe\xCC\x88/BrovalQuillet/TEMP/abc/Re\xCC\x81sume\xCC\x81.DOCX"}, 0},
        {11, {"/home/zoë/other/file.txt", "/home/zoë/brovalquillet/temp/x/Notes.txt"}, 0},
    };
    Platform p(lister, [] { return kTemp; });

    EXPECT_TRUE(p.is_file_open(kTemp + "/abc/R\xC3\xA9sum\xC3\xA9.docx"));
    EXPECT_TRUE(p.is_file_open("/HOME/ZOË/BrovalQuillet/temp/x/notes.TXT"));
    EXPECT_FALSE(p.is_file_open("/home/zoë/other/file.txt"));
    EXPECT_FALSE(p.is_file_open(kTemp + "/abc/other.docx"));
    EXPECT_EQ(p.lsof(), (std::set<std::string>{"/home/zoë/brovalquillet/temp/abc/résumé.docx",
                                               "/home/zoë/brovalquillet/temp/x/notes.txt"}));
    EXPECT_EQ(lister->calls, 1);
}

TEST_F(OpenFilesTest, ListingIsKeptForTenSecondsOfTheClock) {
    auto lister = std::make_shared<FakeLister>();
    const std::string file = kTemp + "/a/doc.txt";
    lister->listing = {{1, {file}, 0}};
    Platform p(lister, [] { return kTemp; });
    EXPECT_EQ(p.timeout(), 10);
    EXPECT_FALSE(p.last_load().has_value());

    EXPECT_TRUE(p.is_file_open(file));
    EXPECT_EQ(p.last_load(), clock->monotonic());
    lister->listing.clear();  // the application closes the file

    clock->advance(10);  // exactly the timeout: still valid
    EXPECT_TRUE(p.is_file_open(file));
    EXPECT_EQ(lister->calls, 1);

    clock->advance(0.5);
    EXPECT_FALSE(p.is_file_open(file));
    EXPECT_EQ(lister->calls, 2);
    EXPECT_EQ(p.last_load(), clock->monotonic());
}

TEST_F(OpenFilesTest, ProcessErrorsSkipTheProcessAndOnlyUnexpectedOnesAreLogged) {
    struct Case {
        int error;
        bool logged;
    };
    const Case cases[] = {{ENOENT, false}, {ESRCH, false}, {EACCES, false},
                          {EPERM, false},  {EIO, true},    {ENOMEM, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        quillet::log::shutdown();
        fs::remove(logs / "error.log");
        quillet::log::init(quillet::log::DEBUG, {.folder = logs.str(), .capture_stderr = false});
        auto lister = std::make_shared<FakeLister>();
        lister->listing = {{7, {kTemp + "/bad/held.txt"}, c.error}, {8, {kTemp + "/ok/a.txt"}, 0}};
        Platform p(lister, [] { return kTemp; });

        EXPECT_FALSE(p.is_file_open(kTemp + "/bad/held.txt"));
        EXPECT_TRUE(p.is_file_open(kTemp + "/ok/a.txt"));
        quillet::log::shutdown();
        const std::string log = error_log();
        const bool found =
            log.find("OSError occured while listing open files. Original exception: ") !=
            std::string::npos;
        EXPECT_EQ(found, c.logged) << log;
        if (c.logged) {
            EXPECT_NE(log.find("INFO"), std::string::npos) << log;
            EXPECT_NE(log.find(std::strerror(c.error)), std::string::npos) << log;
        }
    }
}

TEST_F(OpenFilesTest, AFailingListerNeverReachesTheCaller) {
    Platform p(std::make_shared<ThrowingLister>(), [] { return kTemp; });
    bool locked = true;
    EXPECT_NO_THROW(locked = p.is_file_open(kTemp + "/a.txt"));
    EXPECT_FALSE(locked);
    EXPECT_TRUE(p.last_load().has_value());
    quillet::log::shutdown();
    EXPECT_NE(error_log().find("OSError occured while listing open files"), std::string::npos);
}

TEST_F(OpenFilesTest, ConcurrentCallersNeverListAtTheSameTime) {
    // A lister that notices when it is entered by two callers at once.
    class SlowLister : public OpenFileLister {
      public:
        std::atomic<int> inside{0}, overlaps{0}, calls{0};
        std::vector<ProcessOpenFiles> list_open_files(const PathFilter&) override {
            if (inside.fetch_add(1) != 0) ++overlaps;
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            --inside;
            return {{1, {kTemp + "/f.txt"}, 0}};
        }
    };
    auto lister = std::make_shared<SlowLister>();
    Platform p(lister, [] { return kTemp; });
    p.set_timeout(-1);  // every question lists again
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (!p.is_file_open(kTemp + "/f.txt")) ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(lister->overlaps, 0);
    EXPECT_EQ(lister->calls, 40);
    EXPECT_EQ(wrong, 0);
}

// ---- The real /proc lister ----

namespace {

// A child process that holds `path` open until it is killed.
class Holder {
  public:
    explicit Holder(const std::string& path, int flags = O_RDONLY) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(fds[0]);
            const int fd = ::open(path.c_str(), flags);
            const char ok = fd >= 0 ? '1' : '0';
            (void)!::write(fds[1], &ok, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(fds[1]);
        char ok = '0';
        (void)!::read(fds[0], &ok, 1);
        ::close(fds[0]);
        opened_ = ok == '1';
    }
    ~Holder() { stop(); }
    bool opened() const { return opened_; }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    bool opened_ = false;
};

}  // namespace

TEST_F(OpenFilesTest, RealListerFindsAFileHeldByAChildUntilItIsClosed) {
    TempDir dir;
    const fs::path temp = dir / "Temp";
    const fs::path file = temp / "tok1" / "Cafe\xCC\x81 Report.TXT";  // decomposed on disk
    quillet::testing::write_file(file, "data");
    quillet::testing::write_file(dir / "outside.txt", "x");
    fs::create_directories(temp / "sub");

    Platform p(std::make_shared<quillet::ProcOpenFileLister>(), [&] { return temp.string(); });
    Holder holder(file.string());
    Holder outside((dir / "outside.txt").string());
    Holder folder((temp / "sub").string(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(holder.opened() && outside.opened() && folder.opened());

    // Asked with the composed, lower-case spelling of the same name.
    const std::string asked = (temp / "tok1" / "caf\xC3\xA9 report.txt").string();
    EXPECT_TRUE(p.is_file_open(asked));
    EXPECT_TRUE(p.is_file_open(file.string()));
    // Only regular files below the temporary folder are kept.
    EXPECT_EQ(p.lsof(), std::set<std::string>{canonical_path(file.string())});

    holder.stop();
    clock->advance(5);
    EXPECT_TRUE(p.is_file_open(asked)) << "the listing is kept for 10 seconds";
    clock->advance(5.5);
    EXPECT_FALSE(p.is_file_open(asked));
}

TEST_F(OpenFilesTest, RealListerSeesThisProcessAndResolvesALinkedTempFolder) {
    TempDir dir;
    fs::create_directories(dir / "real" / "temp");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const fs::path via_link = dir / "link" / "temp";
    const fs::path file = via_link / "f" / "held.bin";
    quillet::testing::write_file(file, "x");

    Platform p(std::make_shared<quillet::ProcOpenFileLister>(), [&] { return via_link.string(); });
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(p.is_file_open(file.string()));
    EXPECT_TRUE(p.is_file_open((dir / "real" / "temp" / "f" / "held.bin").string()));
    ::close(fd);
    clock->advance(11);
    EXPECT_FALSE(p.is_file_open(file.string()));
}

TEST_F(OpenFilesTest, RealListerReportsProcessesItMayNotRead) {
    TempDir proc;  // a stand-in process table: one readable process, one that has ended
    fs::create_directories(proc / "42" / "fd");
    fs::create_directories(proc / "self");
    fs::create_directories(proc / "43");
    TempDir files;
    quillet::testing::write_file(files / "a.txt", "x");
    fs::create_symlink(files / "a.txt", proc / "42" / "fd" / "3");
    fs::create_symlink("pipe:[1234]", proc / "42" / "fd" / "4");
    fs::create_symlink(files / "gone.txt", proc / "42" / "fd" / "5");  // closed meanwhile

    quillet::ProcOpenFileLister lister(proc.str());
    auto listing = lister.list_open_files({});
    std::sort(listing.begin(), listing.end(),
              [](const auto& a, const auto& b) { return a.pid < b.pid; });
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[0].pid, 42);
    EXPECT_EQ(listing[0].error, 0);
    EXPECT_EQ(listing[0].paths, std::vector<std::string>{(files / "a.txt").string()});
    EXPECT_EQ(listing[1].pid, 43);
    EXPECT_EQ(listing[1].error, ENOENT);

    EXPECT_THROW(quillet::ProcOpenFileLister(proc.str() + "/missing").list_open_files({}),
                 std::system_error);
}

TEST(ProcLister, SharesManyProcessesAmongThreadsWithoutLosingAny) {
    TempDir proc, files;
    const int count = 300;
    for (int pid = 1; pid <= count; ++pid) {
        const auto file = files / ("f" + std::to_string(pid));
        quillet::testing::write_file(file, "x");
        fs::create_directories(proc / std::to_string(pid) / "fd");
        fs::create_symlink(file, proc / std::to_string(pid) / "fd" / "0");
        fs::create_symlink(files / "skipped", proc / std::to_string(pid) / "fd" / "1");
    }
    quillet::testing::write_file(files / "skipped", "x");
    for (unsigned workers : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(workers);
        quillet::ProcOpenFileLister lister(proc.str(), workers);
        std::atomic<int> asked{0};
        auto listing = lister.list_open_files([&](std::string_view p) {
            ++asked;
            return !p.ends_with("skipped");
        });
        ASSERT_EQ(listing.size(), static_cast<size_t>(count));
        EXPECT_EQ(asked, 2 * count);
        std::set<long> pids;
        for (const auto& entry : listing) {
            pids.insert(entry.pid);
            EXPECT_EQ(entry.error, 0);
            EXPECT_EQ(entry.paths, std::vector<std::string>{
                                       (files / ("f" + std::to_string(entry.pid))).string()});
        }
        EXPECT_EQ(pids.size(), static_cast<size_t>(count));
    }
}

TEST_F(OpenFilesTest, SharedInstanceWatchesTheServiceTempFolderWithoutCreatingIt) {
    quillet::testing::ScopedHome home;
    const std::string temp = quillet::get_temp_folder(false);
    auto& shared = Platform::instance();
    shared.reset();
    EXPECT_FALSE(quillet::is_held_by_application(temp + "/x/a.txt"));
    EXPECT_FALSE(fs::exists(temp)) << "asking must not create the temporary folder";

    const std::string file = temp + "/x/a.txt";
    quillet::testing::write_file(file, "x");
    Holder holder(file);
    ASSERT_TRUE(holder.opened());
    clock->advance(11);
    EXPECT_TRUE(quillet::is_held_by_application(file));
    EXPECT_EQ(quillet::get_platform_name(), "");
    shared.reset();
}
