// The POSIX file layer: links refused where asked, renames that never replace, times, modes.
#include "util/fs_native.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace nf = quillet::native_fs;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::write_file;

namespace {

// Uses lstat, so a link would report its own mode and not that of its target. The mask drops the
// file type bits and keeps the permissions with the set-id and sticky bits.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

TEST(NativeFs, NoFollowRefusesALinkForEveryKindOfOpen) {
    TempDir dir;
    write_file(dir / "target", "secret");
    fs::create_symlink(dir / "target", dir / "link");
    struct Case {
        const char* what;
        nf::OpenOptions options;
    };
    // The truncating case matters most: had the link been followed, "secret" would be lost. The
    // content check further down covers the target after all the attempts.
    const Case cases[] = {
        {"read", {.no_follow = true}},
        {"truncate", {.write = true, .create = nf::Create::create_or_truncate, .no_follow = true}},
        {"open or create",
         {.write = true, .create = nf::Create::open_or_create, .no_follow = true}},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        EXPECT_FALSE(nf::File::open((dir / "link").string(), c.options, ec)) << c.what;
        EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels) << c.what;
    }
    // A new file is never made through a link, dangling or not.
    std::error_code ec;
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // This open does not set no_follow. Creating a new file must fail on an existing name, and a
    // dangling link counts as one, so the error is file_exists and nothing appears at the link's
    // destination.
    EXPECT_FALSE(nf::File::open((dir / "dangling").string(),
                                {.write = true, .create = nf::Create::create_new}, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    EXPECT_EQ(read_file(dir / "target"), "secret");
    // Without the flag the link is followed.
    EXPECT_TRUE(nf::File::open((dir / "link").string(), {}, ec)) << ec.message();
}

TEST(NativeFs, StatusOfALinkAndOfWhatItNames) {
    TempDir dir;
    write_file(dir / "target", "12345");
    fs::create_symlink(dir / "target", dir / "link");
    std::error_code ec;
    const auto link = nf::status((dir / "link").string(), false, ec);
    // Asking to follow changes the answer from the link itself to the regular file behind it,
    // whose size is the 5 bytes of "12345".
    const auto followed = nf::status((dir / "link").string(), true, ec);
    ASSERT_TRUE(link && followed);
    EXPECT_TRUE(link->is_symlink());
    EXPECT_TRUE(followed->is_regular());
    EXPECT_EQ(followed->size, 5);
    EXPECT_FALSE(nf::status((dir / "missing").string(), false, ec));
    EXPECT_TRUE(nf::is_not_found(ec));
    // "target" is a regular file, so a path below it fails with "not a directory" and not with "no
    // such file". is_not_found has to accept both.
    EXPECT_FALSE(nf::status((dir / "target" / "below").string(), false, ec));
    EXPECT_TRUE(nf::is_not_found(ec)) << ec.message();
}

TEST(NativeFs, RenameWithoutReplaceKeepsAnExistingTarget) {
    TempDir dir;
    write_file(dir / "from", "new");
    write_file(dir / "to", "old");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const std::string from = (dir / "from").string();

    EXPECT_EQ(nf::rename_noreplace(from, (dir / "to").string()), std::errc::file_exists);
    // The dangling link is the subtle case: a check that follows links would call the name free,
    // and the link would then be overwritten.
    EXPECT_EQ(nf::rename_noreplace(from, (dir / "dangling").string()), std::errc::file_exists);
    EXPECT_EQ(read_file(dir / "to"), "old");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling"));

    // The returned error code converts to false on success. The source must have survived the two
    // refused attempts for this rename to deliver "new".
    EXPECT_FALSE(nf::rename_noreplace(from, (dir / "free").string()));
    EXPECT_EQ(read_file(dir / "free"), "new");
    EXPECT_FALSE(fs::exists(dir / "from"));

    EXPECT_FALSE(nf::rename_replace((dir / "free").string(), (dir / "to").string()));
    EXPECT_EQ(read_file(dir / "to"), "new");
}

TEST(NativeFs, TimesModesAndFolders) {
    TempDir dir;
    const std::string path = (dir / "f").string();
    write_file(path, "x");
    ASSERT_FALSE(nf::set_times(path, 1'600'000'000, 1'500'000'000));
    std::error_code ec;
    const auto st = nf::status(path, true, ec);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->atime, (nf::Time{1'600'000'000, 0}));
    // 1'500'000'000 seconds times 1'000'000'000 gives 1.5e18 nanoseconds, which fits a signed
    // 64-bit integer. The LL suffix keeps the product from being computed in 32 bits.
    EXPECT_EQ(st->mtime_ns(), 1'500'000'000LL * 1'000'000'000);

    // A created file gets the asked mode; set_mode changes it on the open file.
    {
        nf::File f = nf::File::open(
            (dir / "new").string(),
            {.write = true, .create = nf::Create::create_new, .create_mode = 0600}, ec);
        ASSERT_TRUE(f) << ec.message();
        EXPECT_EQ(mode_of(dir / "new"), 0600u);
        EXPECT_FALSE(f.set_mode(0640));
        EXPECT_EQ(mode_of(dir / "new"), 0640u);
        f.write_all("abc", 3);
        const nf::Info before = f.info();
        f.write_all("d", 1);
        // The size goes from 3 to 4 bytes between the two records, so they differ even when both
        // writes fall within the same time stamp.
        EXPECT_FALSE(nf::same_content_state(before, f.info()));
        EXPECT_FALSE(f.close());
    }

    // Folders: made with the mode, an existing one reported, group and others taken away.
    const std::string sub = (dir / "sub").string();
    ASSERT_FALSE(nf::make_dir(sub, 0755));
    EXPECT_EQ(nf::make_dir(sub, 0700), std::errc::file_exists);
    ::chmod(sub.c_str(), 0775);
    // Starts from 0775, set by chmod, so the umask has no say in it. Group and others are removed,
    // leaving 0700. A missing folder, tested next, is not an error.
    EXPECT_FALSE(nf::restrict_dir(sub));
    EXPECT_EQ(mode_of(sub), 0700u);
    EXPECT_FALSE(nf::restrict_dir((dir / "missing").string()));
    EXPECT_FALSE(nf::sync_dir(sub));
    EXPECT_EQ(nf::remove_file(sub), std::errc::is_a_directory);
}

TEST(NativeFs, AnonymousTemporaryFileHasNoName) {
    std::error_code ec;
    nf::File f = nf::open_anonymous_temp(ec);
    ASSERT_TRUE(f) << ec.message();
    f.write_all("spooled", 7);
    EXPECT_EQ(f.info().nlink, 0u);
    // Writing moved the offset to 7, so without the rewind the read would start at the end and
    // return nothing.
    f.rewind();
    char buf[16] = {};
    // 16 bytes are asked for and 7 returned: a short count at the end of the file is not a
    // failure.
    EXPECT_EQ(f.read(buf, sizeof buf), 7u);
    EXPECT_EQ(std::string(buf, 7), "spooled");
}
