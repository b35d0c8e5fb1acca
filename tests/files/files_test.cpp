/*
 * Checks the file helpers for digests, repaired file times, copying with a digest, quiet removal
 * and time stamp text. Digests are compared with fixed values or with a one-call Botan
 * computation, so a mistake in piecewise reading cannot hide on both sides. The time repair tests
 * run under a fixed fake clock and read the log back from a temporary folder, which ties together
 * the returned record, the state on disk and the messages written. Failure cases pin down which
 * helpers throw and which report by an empty result or by silence.
 */
#include "util/files.hpp"

#include <botan/hash.h>
#include <botan/hex.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "const/client_const.hpp"
#include "log/log.hpp"
#include "support/fake_clock.hpp"
#include "support/test_support.hpp"
#include "util/clock.hpp"

namespace fs = std::filesystem;
using namespace quillet;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::varied_bytes;
using quillet::testing::write_file;

namespace {


// Digest of a whole buffer in one call: an independent reference for the piecewise readers.
std::string one_shot(const std::string& data, const std::string& hash) {
    // Throws for a hash name Botan does not know, so a typing error in a test cannot pass as a
    // digest. The final false asks hex_encode for lower-case digits, the form the helpers under
    // test return.
    auto h = Botan::HashFunction::create_or_throw(hash);
    h->update(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    const auto d = h->final();
    return Botan::hex_encode(d.data(), d.size(), false);
}

// The time values are given as seconds and nanoseconds, access time first. ASSERT_EQ needs a
// function returning void, and on failure it leaves just this helper, not the calling test.
void set_times(const fs::path& p, struct timespec atime, struct timespec mtime) {
    const struct timespec ts[2] = {atime, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Uses EXPECT_EQ because a function that returns a value cannot contain ASSERT_EQ. If stat fails,
// the test is marked failed and the caller gets a zeroed record.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st;
}

}  // namespace

// ---- get_checksum ----

TEST(Checksum, KnownDigests) {
    struct Case {
        std::string content;
        std::string_view hash;
        std::string expected;
    };
    const Case cases[] = {
        {"", HASH_SHA224, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
        {"abc", HASH_SHA224, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
        {"", HASH_MD5, "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", HASH_MD5, "900150983cd24fb0d6963f7d28e17f72"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto p = dir / "f";
        write_file(p, c.content);
        EXPECT_EQ(get_checksum(p.string(), c.hash), c.expected) << c.hash << " of " << c.content;
    }
}

TEST(Checksum, LargeFilesAcrossPieceBoundaries) {
    TempDir dir;
    // One byte below, exactly at and one byte above the buffer size catch errors at the end of a
    // piece. The last size needs five full pieces and a short one of 17 bytes, so state must carry
    // over between reads.
    for (std::size_t n : {CHECKSUM_BUFFER_SIZE - 1, CHECKSUM_BUFFER_SIZE, CHECKSUM_BUFFER_SIZE + 1,
                          5 * CHECKSUM_BUFFER_SIZE + 17}) {
        const std::string data = varied_bytes(n);
        write_file(dir / "big", data);
        // Called without a hash name, the helper has to use SHA-224. The next check names MD5
        // explicitly.
        EXPECT_EQ(get_checksum((dir / "big").string()), one_shot(data, "SHA-224")) << n;
        EXPECT_EQ(get_checksum((dir / "big").string(), HASH_MD5), one_shot(data, "MD5")) << n;
    }
}

TEST(Checksum, UnreadableIsEmptyText) {
    TempDir dir;
    EXPECT_EQ(get_checksum((dir / "missing").string()), "");
    EXPECT_EQ(get_checksum(dir.str()), "");  // a folder opens but cannot be read
}

TEST(Checksum, UnknownHashIsAnError) {
    TempDir dir;
    write_file(dir / "f", "x");
    // The file exists and is readable, so the hash name is the sole possible cause. Unlike an
    // unreadable file, which gives empty text, a bad name must throw.
    EXPECT_THROW(get_checksum((dir / "f").string(), "NO-SUCH-HASH"), std::invalid_argument);
}

// ---- sanitized_stat ----

class SanitizedStat : public ::testing::Test {
  protected:
    void SetUp() override {
        // The .75 tells cutting from rounding: a repaired time must be 1'700'000'123, while
        // rounding would give 1'700'000'124. The clock is installed before the log starts.
        clock_ = std::make_shared<quillet::testing::FakeClock>(1'700'000'123.75);
        set_clock(clock_);
        log::init(log::INFO, {.folder = (dir_ / "logs").string(), .capture_stderr = false});
    }
    void TearDown() override {
        // Undone in reverse order of SetUp, so the log is shut down while the fake clock is still
        // installed.
        log::shutdown();
        set_clock(nullptr);
    }
    std::string log_text() { return read_file(dir_ / "logs" / LOG_ERROR_FNAME); }

    TempDir dir_;
    std::shared_ptr<quillet::testing::FakeClock> clock_;
};

TEST_F(SanitizedStat, RepairsTimesBelowOneSecondInRecordAndOnDisk) {
    const std::int64_t now = 1'700'000'123;  // the fake clock, cut to whole seconds
    struct Case {
        const char* name;
        struct timespec atime, mtime;
        std::int64_t want_atime, want_mtime;
        bool fixes_atime, fixes_mtime;
    };
    // A time counts as broken when it lies below one second. With 0 s and 999'999'999 ns the mtime
    // is just under that bound, so it becomes 1'700'000'123, while the sane atime of 1'600'000'000
    // stays. Each time is judged by itself.
    const Case cases[] = {
        {"mtime zero", {1'600'000'000, 0}, {0, 0}, 1'600'000'000, now, false, true},
        {"mtime below one", {1'600'000'000, 0}, {0, 999'999'999}, 1'600'000'000, now, false, true},
        {"atime zero", {0, 0}, {1'500'000'000, 0}, now, 1'500'000'000, true, false},
        {"both zero", {0, 0}, {0, 0}, now, now, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own file name, because the log keeps the lines of earlier cases and
        // the searches below look for the full path.
        const auto p = dir_ / (std::string("f-") + c.name);
        write_file(p, "data");
        set_times(p, c.atime, c.mtime);

        const StatResult r = sanitized_stat(p.string());
        EXPECT_EQ(r.atime, c.want_atime);
        EXPECT_EQ(r.mtime, c.want_mtime);
        EXPECT_EQ(r.st_size, 4);

        // Reads the file again with a plain stat, so the repair is proved on disk and not just in
        // the returned record. get_lastmtime then has to agree with both.
        const struct stat st = stat_of(p);
        EXPECT_EQ(st.st_atim.tv_sec, c.want_atime);
        EXPECT_EQ(st.st_mtim.tv_sec, c.want_mtime);
        EXPECT_EQ(get_lastmtime(p.string()), c.want_mtime);

        const std::string logs = log_text();
        EXPECT_EQ(logs.find("Fixing atime for " + p.string()) != std::string::npos, c.fixes_atime);
        EXPECT_EQ(logs.find("Fixing mtime for " + p.string()) != std::string::npos, c.fixes_mtime);
    }
}

TEST_F(SanitizedStat, SaneTimesAreCutAndLeftAloneOnDisk) {
    const auto p = dir_ / "f";
    write_file(p, "hello");
    // Nonzero nanoseconds serve two checks: the record must cut 1'600'000'000.7 to 1'600'000'000,
    // and the fractions still on disk afterwards show that no whole-second time was written back.
    set_times(p, {1'600'000'000, 700'000'000}, {1'650'000'000, 250'000'000});

    const StatResult r = sanitized_stat(p.string());
    const struct stat st = stat_of(p);
    EXPECT_EQ(r.atime, 1'600'000'000);
    EXPECT_EQ(r.mtime, 1'650'000'000);
    EXPECT_EQ(r.ctime, st.st_ctim.tv_sec);
    EXPECT_EQ(r.mode, st.st_mode);
    EXPECT_EQ(r.ino, st.st_ino);
    EXPECT_EQ(r.dev, st.st_dev);
    EXPECT_EQ(r.nlink, st.st_nlink);
    EXPECT_EQ(r.uid, st.st_uid);
    EXPECT_EQ(r.gid, st.st_gid);
    EXPECT_EQ(r.st_size, 5);
    // Nothing was written back: the sub-second parts are still there.
    EXPECT_EQ(st.st_atim.tv_nsec, 700'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250'000'000);
    EXPECT_EQ(log_text().find("Fixing"), std::string::npos);
}

TEST_F(SanitizedStat, MissingFileRaisesTheSystemError) {
    const auto p = dir_ / "missing";
    try {
        sanitized_stat(p.string());
        // Reached when nothing is thrown; without it the test would pass silently in that case.
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), p);
    }
    EXPECT_THROW(get_lastmtime(p.string()), fs::filesystem_error);
}

// ---- copyfileobj2 ----

class CopyFileObj : public ::testing::TestWithParam<std::size_t> {
  protected:
    TempDir dir_;
};

TEST_P(CopyFileObj, DescriptorsCopyExactlyAndDigestTheCopy) {
    const std::string data = varied_bytes(GetParam());
    write_file(dir_ / "src", data);
    for (const std::string hash : {"SHA-224", "MD5"}) {
        // Both descriptors are opened anew for each hash, since the first copy leaves their
        // offsets at the end. O_TRUNC empties the target, so bytes of the first round cannot make
        // the second look right.
        const int in = ::open((dir_ / "src").c_str(), O_RDONLY);
        const int out = ::open((dir_ / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        const std::string digest = copyfileobj2(in, out, CHECKSUM_BUFFER_SIZE, hash);
        ::close(in);
        ::close(out);
        EXPECT_EQ(digest, one_shot(data, hash));
        EXPECT_EQ(read_file(dir_ / "dst"), data);
    }
}

TEST_P(CopyFileObj, StreamsCopyExactlyAndDigestTheCopy) {
    const std::string data = varied_bytes(GetParam());
    write_file(dir_ / "src", data);
    {
        // The inner block closes the output stream, which flushes its buffer. Reading the target
        // before that could miss the tail of the copy.
        std::ifstream in(dir_ / "src", std::ios::binary);
        std::ofstream out(dir_ / "dst", std::ios::binary);
        EXPECT_EQ(copyfileobj2(in, out), one_shot(data, "SHA-224"));
    }
    EXPECT_EQ(read_file(dir_ / "dst"), data);
}

TEST_P(CopyFileObj, SmallPieceLengthGivesTheSameResult) {
    const std::string data = varied_bytes(GetParam());
    std::istringstream in(data);
    std::ostringstream out;
    // Neither digest nor output may depend on the piece length. String streams take the place of
    // files here, so the result is checked without touching the disk.
    EXPECT_EQ(copyfileobj2(in, out, 1000, HASH_MD5), one_shot(data, "MD5"));
    EXPECT_EQ(out.str(), data);
}

// Size 0 covers a source that ends at once: the target must be empty and the digest that of no
// input. The others sit around multiples of the buffer size, and the last leaves a final piece of
// 5 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, CopyFileObj,
                         ::testing::Values(0, 1, CHECKSUM_BUFFER_SIZE - 1, CHECKSUM_BUFFER_SIZE,
                                           CHECKSUM_BUFFER_SIZE + 1, 2 * CHECKSUM_BUFFER_SIZE,
                                           3 * CHECKSUM_BUFFER_SIZE + 5));

TEST(CopyFileObjErrors, FailuresAreRaisedNotReportedAsACopy) {
    TempDir dir;
    write_file(dir / "src", varied_bytes(1000));
    const int in = ::open((dir / "src").c_str(), O_RDONLY);
    const int ro = ::open((dir / "src").c_str(), O_RDONLY);  // a target that refuses writes
    ASSERT_GE(in, 0);
    ASSERT_GE(ro, 0);
    EXPECT_THROW(copyfileobj2(in, ro), std::system_error);
    // A source that cannot be read (a write-only descriptor).
    const int wo = ::open((dir / "other").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(wo, 0);
    // The same write-only descriptor serves as source and target. Writing to it would work, so the
    // error can come from the read alone.
    EXPECT_THROW(copyfileobj2(wo, wo), std::system_error);
    ::close(in);
    ::close(ro);
    ::close(wo);

    std::istringstream src("some bytes");
    std::ofstream closed;  // never opened: every write fails
    // A standard stream by default just sets its error state when a write fails. The helper has to
    // turn that state into an exception, or a lost copy would come back with a valid digest.
    EXPECT_THROW(copyfileobj2(src, closed), std::ios_base::failure);

    std::istringstream src2("x");
    std::ostringstream dst;
    // A piece length of zero could never move any data, so it is refused as a bad argument.
    EXPECT_THROW(copyfileobj2(src2, dst, 0), std::invalid_argument);
}

// ---- silent_remove ----

TEST(SilentRemove, RemovesFilesAndIgnoresEveryError) {
    TempDir dir;
    write_file(dir / "f", "x");
    silent_remove((dir / "f").string());
    EXPECT_FALSE(fs::exists(dir / "f"));
    EXPECT_NO_THROW(silent_remove((dir / "f").string()));
    fs::create_directory(dir / "sub");
    EXPECT_NO_THROW(silent_remove((dir / "sub").string()));
    EXPECT_TRUE(fs::is_directory(dir / "sub"));  // only files are removed
}

// ---- timestamp_to_str ----

TEST(TimestampToStr, UtcWithMicroseconds) {
    struct Case {
        std::optional<double> tm;
        std::optional<std::string> expected;
    };
    // Zero is treated like a missing time and gives no text. Negative times count backwards from
    // 1970: -1.5 falls in the second that starts at -2, hence 23:59:58 with .500000 and not a
    // negative fraction. The last two rows are the first and last whole seconds with a four-digit
    // year.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {0.0, std::nullopt},
        {1.5, "1970-01-01 00:00:01.500000"},
        {1'700'000'000.0, "2023-11-14 22:13:20.000000"},
        {1'700'000'000.123456, "2023-11-14 22:13:20.123456"},
        {0.9999996, "1970-01-01 00:00:01.000000"},  // rounding carries into the seconds
        {-1.5, "1969-12-31 23:59:58.500000"},
        {253'402'300'799.0, "9999-12-31 23:59:59.000000"},
        {-62'135'596'800.0, "0001-01-01 00:00:00.000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(timestamp_to_str(c.tm), c.expected) << (c.tm ? *c.tm : -999);
    }
}

TEST(TimestampToStr, TimesOutsideTheCalendarAreRefused) {
    // Years after 9999 or before 1 have no four-digit form; a far or damaged time stamp must not
    // come out as a five-digit or negative year.
    for (const double tm :
         {253'402'300'800.0, 253'402'300'799.9999996, -62'135'596'801.0, 1e300, -1e300}) {
        // The bounds follow from the accepted rows above: one second after 9999-12-31 23:59:59
        // starts the year 10000, and one second before 0001-01-01 leaves year 1. The values of
        // 1e300 lie far outside any integer count of seconds.
        EXPECT_THROW(timestamp_to_str(tm), std::invalid_argument) << tm;
    }
}
