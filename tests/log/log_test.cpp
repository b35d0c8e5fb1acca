/*
 * Drives the logger end to end: tests start it on a temporary folder, write records, shut it down
 * and compare the files left on disk. The fixture holds the folder and the start and stop calls,
 * which act on one process-wide logger, so a test must not leave it running for the next. The
 * secret filter and the rotating file handler are called directly, without starting the logger.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "log/log.hpp"
#include "support/test_support.hpp"

using namespace quillet;
using quillet::testing::eventually;
using quillet::testing::read_file;
using quillet::testing::TempDir;
namespace fs = std::filesystem;

namespace {
class LogTest : public ::testing::Test {
protected:
    // Capture is off by default, so that only the test that needs it has the process's standard
    // error redirected.
    void init(int level, bool capture = false) {
        log::init(level, {.folder = dir.str(), .capture_stderr = capture});
    }
    // Also runs after tests that have already shut the logger down or never started it, so
    // shutdown has to accept both. The folder member is destroyed later than this call.
    void TearDown() override { log::shutdown(); }
    std::string error_log() { return read_file(dir / "error.log"); }
    TempDir dir;
};
}  // namespace

// The offsets come from the line layout: the level padded to five characters and a blank, 19
// characters of time and a blank. INFO and ERROR therefore put the tag at 6 + 20 = 26, while
// WARNING is longer than the padding and puts it at 8 + 20 = 28. The tag keeps its own trailing
// blanks and gets one more, so "DB " shows as "DB  ".
TEST_F(LogTest, LinesCarryPaddedLevelTimeUpperCasedTagAndText) {
    init(20);
    log::info("Editing: {!r}, {}", "client  ", "a.docx", "bob");
    log::warn("careful", "DB ");
    log::error("{missing}", "MONITOR ");
    log::shutdown();
    const auto text = error_log();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Stops here on a wrong count, because the checks below index three lines.
    ASSERT_EQ(lines.size(), 3u) << text;
    // "INFO  2026-12-14 04:22:44 CLIENT   Editing: 'a.docx', bob"
    EXPECT_EQ(lines[0].substr(0, 6), "INFO  ");
    EXPECT_EQ(lines[0].substr(26), "CLIENT   Editing: 'a.docx', bob");
    EXPECT_EQ(lines[1].substr(0, 8), "WARNING ");
    EXPECT_EQ(lines[1].substr(28), "DB  careful");
    EXPECT_EQ(lines[2].substr(26), "MONITOR  {missing}: unable to format: 'missing'");
}

TEST_F(LogTest, LevelThresholdAndCallsBeforeInitAreDropped) {
    log::info("before init", "UTIL ");
    // Level 30 lets warnings (30) and errors (40) through and drops info (20) and debug.
    init(30);
    log::info("info line", "UTIL ");
    log::debug("debug line", "UTIL ");
    log::warn("warn line", "UTIL ");
    log::error("error line", "UTIL ");
    log::access("GET / HTTP/1.1 200");  // access lines are INFO records
    log::shutdown();
    const auto text = error_log();
    EXPECT_EQ(text.find("before init"), std::string::npos);
    EXPECT_EQ(text.find("info line"), std::string::npos);
    EXPECT_EQ(text.find("debug line"), std::string::npos);
    EXPECT_NE(text.find("warn line"), std::string::npos);
    EXPECT_NE(text.find("error line"), std::string::npos);
    EXPECT_EQ(read_file(dir / "access.log"), "");
    EXPECT_FALSE(fs::exists(dir / "system.log"));  // created with its first line only
}

TEST_F(LogTest, ExceptionAppendsTypeAndTextAndFeedsSinks) {
    init(20);
    std::vector<log::Record> seen;
    log::add_sink([&](const log::Record& r) { seen.push_back(r); });
    try {
        throw std::invalid_argument("bad value");
    } catch (...) {
        // Must be called inside the catch block: the type name in the output is not among the
        // arguments, so it is taken from the exception being handled.
        log::exception("Could not update cert. {ex}", "CERT", log::arg("ex", "bad value"));
    }
    log::info("not for sinks", "CERT");
    log::shutdown();
    const auto text = error_log();
    EXPECT_NE(text.find("CERT Could not update cert. bad value\nstd::invalid_argument: bad value\n"),
              std::string::npos)
        << text;
    // The info record passes the level of 20 and still does not reach the sink, so one record is
    // expected, at level 40.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].level, 40);
    EXPECT_EQ(seen[0].context, "CERT");
    EXPECT_EQ(seen[0].exception, "std::invalid_argument: bad value");
}

// The mask has a fixed length, so it does not tell how long the value was. A name matches after
// percent-decoding and in either case (%5F is "_", %61 is "a"), but only as a whole name, so
// my_access_token stays. A value runs to "&", a blank or a quote, not to ";", which is why ";k=v"
// is masked too. An empty value is left as it is.
TEST(SecretFilter, MasksEveryAccessTokenValueAndKeepsTheRest) {
    const std::string mask = "********-****-****-****-************";
    const std::pair<std::string, std::string> cases[] = {
        {"GET /quillet/oauth?access_token=ab12-CD_34&device_id=d-1 HTTP/1.1",
         "GET /quillet/oauth?access_token=" + mask + "&device_id=d-1 HTTP/1.1"},
        {"access_token=x access_token=y", "access_token=" + mask + " access_token=" + mask},
        {"access_token=&x=1", "access_token=&x=1"},
        {"no token here", "no token here"},
        // Values with any characters, and the name however it is encoded.
        {"GET /x?access_token=ab.cd%2Bef/g==&y=1 HTTP/1.1", "GET /x?access_token=" + mask + "&y=1 HTTP/1.1"},
        {"GET /x?access%5Ftoken=secret.part HTTP/1.1", "GET /x?access%5Ftoken=" + mask + " HTTP/1.1"},
        {"GET /x?%61ccess_TOKEN=s%20t&a=access_token HTTP/1.1", "GET /x?%61ccess_TOKEN=" + mask + "&a=access_token HTTP/1.1"},
        {"\"GET /x?a=1;access_token=t;k=v\" 200", "\"GET /x?a=1;access_token=" + mask + "\" 200"},
        {"GET /x?my_access_token=keep HTTP/1.1", "GET /x?my_access_token=keep HTTP/1.1"},
        {"access_token=last", "access_token=" + mask},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(log::mask_secrets(in), want);
}

TEST_F(LogTest, StandardErrorIsCollectedIntoSystemLog) {
    init(20, true);
    std::fprintf(stderr, "library complaint\n");
    std::fflush(stderr);
    log::root(30, "root warning");
    log::root(20, "root info");  // below the process-wide level
    // Captured output may reach the file a little after the write, so the test polls for it before
    // shutting down.
    ASSERT_TRUE(eventually([&] {
        return read_file(dir / "system.log").find("library complaint") != std::string::npos;
    }));
    log::shutdown();
    const auto text = read_file(dir / "system.log");
    EXPECT_NE(text.find("root warning"), std::string::npos);
    EXPECT_EQ(text.find("root info"), std::string::npos);
    // stderr is given back at shutdown.
    EXPECT_NE(::fcntl(2, F_GETFD), -1);
}

TEST_F(LogTest, RotatesAtTheSizeLimitKeepingFiveBackups) {
    TempDir d;
    const auto path = (d / "error.log").string();
    // Limit of 1000 bytes and five backups. The file sizes are checked while the handler is open,
    // so emit has to put each line in the file at once.
    log::RotatingFileHandler h(path, false, 1000, 5);
    const std::string line(99, 'x');  // 100 bytes with the line end
    for (int i = 0; i < 9; ++i) h.emit(line);
    EXPECT_EQ(fs::file_size(path), 900u);
    // Nine lines make 900 bytes; the tenth would bring exactly 1000, which already counts as too
    // much, so the full file moves to ".1" and the line starts a new one.
    h.emit(line);  // would reach 1000 bytes: rotate first
    EXPECT_EQ(fs::file_size(path), 100u);
    EXPECT_EQ(fs::file_size(path + ".1"), 900u);
    for (int i = 0; i < 8; ++i) h.emit(line);  // 9 lines: the next one rotates
    // Six more generations, each starting a new file with a marker line.
    for (int gen = 0; gen < 6; ++gen) {
        // Four characters of marker and 95 dashes give 100 bytes with the line end, the same as a
        // plain line, so each generation fills 900 bytes and the next marker triggers the
        // rotation.
        h.emit("gen" + std::to_string(gen) + std::string(95, '-'));
        for (int i = 0; i < 8; ++i) h.emit(line);
    }
    h.close();
    std::vector<std::string> present;
    for (const auto& e : fs::directory_iterator(d.path())) present.push_back(e.path().filename());
    std::sort(present.begin(), present.end());
    // Seven rotations produce eight files in all; the two filled before gen0 have dropped off the
    // end, leaving gen5 in error.log down to gen0 in ".5".
    EXPECT_EQ(present, (std::vector<std::string>{"error.log", "error.log.1", "error.log.2",
                                                 "error.log.3", "error.log.4", "error.log.5"}));
    EXPECT_EQ(read_file(path).substr(0, 4), "gen5");
    EXPECT_EQ(read_file(path + ".1").substr(0, 4), "gen4");
    EXPECT_EQ(read_file(path + ".5").substr(0, 4), "gen0");  // older generations are gone
}

TEST_F(LogTest, ConcurrentWritersNeverInterleaveWithinALine) {
    init(20);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            // Each thread repeats its own letter, "a" to "d", so a line mixed from two threads
            // shows up as a wrong length or a second letter.
            for (int i = 0; i < 200; ++i) log::info("{}", "UTIL ", std::string(200, 'a' + t));
        });
    for (auto& t : threads) t.join();
    log::shutdown();
    std::istringstream in(error_log());
    int n = 0;
    for (std::string l; std::getline(in, l); ++n) {
        const auto text = l.substr(l.find("UTIL  ") + 6);
        ASSERT_EQ(text.size(), 200u);
        EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
    }
    // Four threads times 200 lines. At about 233 bytes a line this is some 186 KB, and the count
    // holds only while that fits in error.log without a rotation.
    EXPECT_EQ(n, 800);
}
