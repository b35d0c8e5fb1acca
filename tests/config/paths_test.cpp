/*
 * Checks where the program keeps its folders and files, which modes the private folders get, and
 * how random names are drawn. folder_layout takes the system and both base folders as arguments,
 * so the layouts of all systems can be checked on one machine. Tests that touch the disk work in a
 * ScopedHome, and those that compare modes of new or existing folders also fix the umask. The last
 * test draws names on both sides of fork() to show that they do not depend on state held in the
 * process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "support/test_support.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;
using quillet::OsKind;

namespace {

TEST(FolderLayout, PerSystem) {
    struct Case {
        OsKind os;
        bool local_appdata;
        std::string config, temp;
    };
    // Windows builds on the second base folder, the other systems on the first. Without
    // local_appdata the Windows path goes through "Application Data". On Mac the temporary folder
    // lies outside the config folder, so it cannot be derived from config_dir.
    const Case cases[] = {
        {OsKind::Windows, true, "/p/AppData/Local/BrovalQuillet",
         "/p/AppData/Local/BrovalQuillet/temp"},
        {OsKind::Windows, false, "/p/Application Data/BrovalQuillet",
         "/p/Application Data/BrovalQuillet/temp"},
        {OsKind::Mac, false, "/h/Library/BrovalQuillet", "/h/.quillet"},
        {OsKind::Other, false, "/h/BrovalQuillet", "/h/BrovalQuillet/temp"},
    };
    for (const auto& c : cases) {
        const auto l = quillet::folder_layout(c.os, "/h", "/p", c.local_appdata);
        EXPECT_EQ(l.config_dir, c.config);
        EXPECT_EQ(l.temp_dir, c.temp);
    }
}

TEST(Paths, FoldersUnderHomeAreCreatedOnDemand) {
    quillet::testing::ScopedHome home;
    const fs::path config = home.dir() / "BrovalQuillet";
    // With false the call just names the folder, so even its parent must still be missing
    // afterwards. get_log_folder, called without an argument, does create its folder.
    EXPECT_EQ(quillet::get_temp_folder(false), (config / "temp").string());
    EXPECT_FALSE(fs::exists(config));
    EXPECT_EQ(quillet::get_log_folder(), (config / "logs").string());
    EXPECT_TRUE(fs::is_directory(config / "logs"));
    EXPECT_EQ(quillet::get_db_path(), (config / "broval_edit.db").string());
    EXPECT_EQ(quillet::get_config_file_path(), (config / "config.txt").string());
}

// Gives 0 when the path cannot be examined, which matches none of the modes expected here. The
// mask drops the file type and keeps the permission and special bits.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Sets the process umask for the life of the object.
class ScopedUmask {
  public:
    // umask() returns the mask it replaces, so one call both sets the new one and saves the old.
    // The mask belongs to the whole process.
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

  private:
    mode_t old_;
};

TEST(Paths, PrivateFoldersAreCreatedOwnerOnly) {
    // Under this mask a folder created with mode 0777 would end up as 0755, so 0700 shows that the
    // code asks for it.
    const ScopedUmask mask(022);
    quillet::testing::ScopedHome home;
    const fs::path config = home.dir() / "BrovalQuillet";
    quillet::get_log_folder();
    quillet::get_temp_folder();
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(config / "logs"), 0700u);
    EXPECT_EQ(mode_of(config / "temp"), 0700u);
}

TEST(Paths, StartUpTightensExistingFoldersAndCreatesNone) {
    const ScopedUmask mask(022);
    quillet::testing::ScopedHome home;
    const fs::path config = home.dir() / "BrovalQuillet";
    fs::create_directories(config / "logs");
    fs::permissions(config, fs::perms(0755));
    fs::permissions(config / "logs", fs::perms(0777));
    quillet::restrict_private_folders();
    EXPECT_EQ(mode_of(config), 0700u);
    EXPECT_EQ(mode_of(config / "logs"), 0700u);
    EXPECT_FALSE(fs::exists(config / "temp"));  // a missing folder stays missing

    // An owner who took away their own write permission keeps it that way.
    fs::create_directories(config / "temp");
    // Only the bits for group and others are taken away: 0555 becomes 0500, not 0700.
    fs::permissions(config / "temp", fs::perms(0555));
    quillet::restrict_private_folders();
    EXPECT_EQ(mode_of(config / "temp"), 0500u);
}

// Asking consumes the marker: the first true answer removes the file, so the next one is false.
TEST(Paths, InstallationMarkerAnswersTrueOnce) {
    quillet::testing::ScopedHome home;
    EXPECT_FALSE(quillet::is_done_installation());
    const fs::path marker = fs::path(quillet::get_config_dir()) / ".done_installation";
    quillet::testing::write_file(marker, "");
    EXPECT_TRUE(quillet::is_done_installation());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(quillet::is_done_installation());
    // A folder under the marker's name is no marker.
    fs::create_directory(marker);
    EXPECT_FALSE(quillet::is_done_installation());
}

TEST(RandomNames, RandomStringUsesTheGivenCharacters) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string s = quillet::get_random_string();
        EXPECT_THAT(s, ::testing::MatchesRegex("[A-Z0-9]{6}"));
        seen.insert(s);
    }
    // Six characters out of 36 give 36^6 = 2176782336 names, so repeats among 50 are rare; the
    // limit still allows a few.
    EXPECT_GT(seen.size(), 45u);
    EXPECT_THAT(quillet::get_random_string(12, "ab"), ::testing::MatchesRegex("[ab]{12}"));
    EXPECT_EQ(quillet::get_random_string(0), "");
}

TEST(RandomNames, UuidIsVersion4LowerCase) {
    // The 4 opening the third group is the version digit, and 8, 9, a or b opening the fourth is
    // the variant.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string u = quillet::generate_uuid();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// Results of `draw` in two forked children and then in the parent, after the parent drew once
// (so any generator state of the process exists before the fork). A generator kept in the
// process would hand the same value to both children and to the parent.
std::vector<std::string> drawn_across_fork(const std::function<std::string()>& draw) {
    draw();
    std::vector<std::string> out;
    for (int child = 0; child < 2; ++child) {
        int fds[2];
        if (::pipe(fds) != 0) return {};
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string v = draw();
            // A short or failed write becomes exit status 1. Leaving through _exit keeps the child
            // from running the exit handlers it inherited from the test program.
            const auto written = ::write(fds[1], v.data(), v.size());
            ::_exit(written == static_cast<ssize_t>(v.size()) ? 0 : 1);
        }
        ::close(fds[1]);
        std::string v;
        char buf[256];
        // Ends when no write end is open any more. Had the parent kept its own copy open, read
        // would wait forever.
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) v.append(buf, n);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        out.push_back(v);
    }
    out.push_back(draw());
    return out;
}

TEST(RandomNames, ComeFromTheSystemSourceNotFromAGeneratorInTheProcess) {
    for (const auto& draw :
         std::vector<std::function<std::string()>>{[] { return quillet::generate_uuid(); },
                                                   [] { return quillet::get_random_string(20); }}) {
        const auto values = drawn_across_fork(draw);
        // Guards the indexing below, since a failed pipe() gives an empty list.
        ASSERT_EQ(values.size(), 3u);
        EXPECT_EQ(values[0].size(), values[2].size());
        EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(), 3u)
            << values[0] << " " << values[1] << " " << values[2];
    }
}

}  // namespace
