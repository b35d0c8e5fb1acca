/*
 * Covers the way of a leftover file from an edit folder to the user's Desktop. is_filtered_name
 * judges a bare name, is_temporary_file adds hidden names and links, and find_non_temp_files walks
 * a folder and keeps what is real work. get_move_failed_uploads_location then finds the Desktop,
 * and move_to_desktop places a file below it without replacing anything. Tests that depend on the
 * home folder use a ScopedHome and control XDG_CONFIG_HOME, because that variable can redirect the
 * Desktop lookup. The move hooks are shared by the whole process, so the RescueMove fixture clears
 * them after each test.
 */
#include "dataguard/dataguard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "const/client_const.hpp"
#include "const/path_const.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace quillet;
using namespace quillet::dataguard;
using quillet::testing::FileSizeLimit;
using quillet::testing::read_file;
using quillet::testing::ScopedHome;
using quillet::testing::TempDir;
using quillet::testing::varied_bytes;
using quillet::testing::write_file;

namespace {

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
  public:
    // The old value is copied into a string because the pointer from getenv may no longer hold
    // once setenv or unsetenv has run. A variable that was not set leaves old_ empty, which is not
    // the same as a variable set to an empty text.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Puts the earlier state back, including "not set". Nested objects for one name work because
    // they are destroyed in reverse order.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, perhaps over a value set in between.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // Keeps the pointer, not the text, so the name must outlive the object; the tests here pass
    // string literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Logging into a private folder, for checking the lines this module writes.
class LoggedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log::init(log::INFO, {.folder = (logs_ / "logs").string(), .capture_stderr = false});
    }
    void TearDown() override { log::shutdown(); }
    std::string log_text() { return read_file(logs_ / "logs" / LOG_ERROR_FNAME); }
    // True when error.log holds `text` as a line's message under the UTIL tag.
    bool logged(const std::string& text) {
        // A search for part of a line, so callers may leave off the end, such as the system's own
        // error text after a colon.
        return log_text().find(std::string(CTX_UTIL) + " " + text) != std::string::npos;
    }

    TempDir logs_;
};

// Sorted, because a directory is listed in no particular order. Hidden names are included, so a
// forgotten temporary file shows up. A folder that is missing or cannot be opened gives an empty
// list and no exception.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Uses lstat, so a link would report its own mode and not that of its target. A path that cannot
// be examined gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// ---- Filtered-file rules ----

TEST(FilteredNames, RulesMatchTheBaseNameIgnoringCaseInEveryScript) {
    struct Case {
        std::string name;
        bool filtered;
    };
    // Many cases come in near pairs that fix the edge of a rule, such as x.dwl2 against x.dwl3.
    // The "(deleted)" mark needs exactly one blank character in front: a space, a no-break space
    // or an ideographic space will do, two spaces or none will not. Endings count just at the very
    // end, so data.tmp matches and data.tmp.txt does not.
    const Case cases[] = {
        // Office owner files, also when the file system marks them deleted.
        {"~$report.docx", true},
        {"~$report.DOCX", true},
        {"~$report.docx (deleted)", true},
        {"~$report.docx  (deleted)", false},
        {"~$report.docx(deleted)", false},
        {"~$sheet.xlsm", true},
        {"~$sheet.xls", false},
        {"~$report.txt", false},
        // Non-ASCII stems, and \s and \w beyond ASCII.
        {"~$отчёт.docx", true},
        {"~$报告 最终.pptx", true},
        {"~$ОТЧЁТ.DOCX\u00a0(deleted)", true},
        {"~$報告.docx\u3000(deleted)", true},
        {"фильм.видео.partial", true},
        {"movie.映画.partial", true},
        {"movie..partial", false},
        {"отчёт.docx", false},
        {"报告 最终.xlsx", false},
        // Leading dot and underscore or tilde.
        {"._report.docx", true},
        {".~lock.report.odt#", true},
        {".report.docx", false},  // hidden, but not by name
        // Fixed names; the dots of thumbs.db and desktop.ini match any character.
        {"Thumbs.db", true},
        {"thumbs_db", true},
        {"thumbs.db.bak", false},
        {"DESKTOP.INI", true},
        {"desktop-ini", true},
        {"1A2B3C4D", true},
        {"1a2b3c4d", true},
        {"1A2B3C4", false},
        {"1A2B3C4D5", false},
        {"1A2B3C4G", false},
        {"Icon\r", true},
        {"Icon", false},
        {"PowerPoint Temp", true},
        {".DS_Store", true},
        {".metadata_never_index", true},
        {".fuse_hidden000012", true},
        // Tildes.
        {"report.docx~", true},
        {"report~.docx", true},
        {"report.docx", false},
        {"~lockfile.idlk", true},
        // Endings.
        {"movie.mp4.partial", true},
        {"setup.crdownload", true},
        {"setup.opdownload", true},
        {"page.download", true},
        {"setup.xdownload", false},
        {"data.tmp", true},
        {"DATA.TMP", true},
        {"data.tmp.txt", false},
        {"backup.$$$", true},
        {"x._attribs_", true},
        {"x.dwl", true},
        {"x.dwl2", true},
        {"x.dwl3", false},
        {"x.ac$", true},
        {"x.sas.b07", true},
        {"x.sas.b7", false},
        {"x.rdg.old", true},
        {"notes-spotlight", true},
        {".photo.jpg.icloud", true},
        {"photo.jpg.icloud", false},
        {"Word Work File L_1234", true},
        // Whole names.
        {"aag12345", true},
        {"aag1234", false},
        {"aa112345", true},  // eight hexadecimal digits
        {"ATMP1234", true},
        {"atmp12345", false},
        {"__ql_upload_copy", true},
        {"__QL_UPLOAD_COPY", true},
        {"__ql_upload_copy.docx", false},
        {"x__ql_upload_copy", false},
        {"", false},
        // Not UTF-8: no crash, the valid text still counts, invalid bytes match nothing.
        {"\xff\xfe.tmp", true},
        {"~$\xff.docx", false},
        {"report\xc3.docx", false},
        {"\xc3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("name: " + c.name);
        EXPECT_EQ(is_filtered_name(c.name), c.filtered);
        // Only the base name counts, also below folders whose names match; a hidden name is
        // temporary whatever the rules say.
        const bool hidden = !c.name.empty() && c.name.front() == '.';
        // The folder does not exist, so nothing on disk can add a reason and the name alone
        // decides. For the empty name the path ends in a slash and must not count as temporary.
        EXPECT_EQ(is_temporary_file("/tmp/no-such-folder/" + c.name, false), c.filtered || hidden);
        // Both folder names in this path match the rules themselves. A rule applied to the whole
        // path would report every case as temporary.
        EXPECT_EQ(is_temporary_file("/tmp/data.tmp/~$x.docx/" + c.name, false),
                  c.filtered || hidden);
    }
}

// ---- Temporary files on disk ----

class TemporaryFile : public LoggedTest {
  protected:
    TempDir dir_;
};

// Each reason has to appear in the log with the full path.
TEST_F(TemporaryFile, HiddenNamesAndLinksAreTemporaryWithTheirReason) {
    write_file(dir_ / "report.docx", "work");
    write_file(dir_ / ".report.docx.swp", "swap");
    write_file(dir_ / "~$report.docx", "owner");
    fs::create_symlink(dir_ / "report.docx", dir_ / "link.docx");
    // The target is never created, so recognising this link must not depend on following it.
    fs::create_symlink(dir_ / "missing.docx", dir_ / "dangling.docx");
    fs::create_directory(dir_ / "folder");
    fs::create_directory_symlink(dir_ / "folder", dir_ / "folder-link");

    struct Case {
        std::string name;
        const char* reason;  // null: not temporary
    };
    // missing.docx shows that a path which does not exist is not temporary for that alone. The
    // link to a folder is reported just like a link to a file.
    const Case cases[] = {
        {"report.docx", nullptr},
        {"missing.docx", nullptr},
        {".report.docx.swp", "File is hidden"},
        {".#report.docx", "File is hidden"},  // emacs lock link, even when absent
        {"~$report.docx", "Filename is filtered out"},
        {"link.docx", "File is symlink"},
        {"dangling.docx", "File is symlink"},
        {"folder-link", "File is symlink"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (dir_ / c.name).string();
        EXPECT_EQ(is_temporary_file(path), c.reason != nullptr);
        // Stops before the reason, so the negative check below rules out a line with any reason at
        // all, while the positive one appends the expected reason.
        const std::string line = "Temporary file detected " + path + ", reason: ";
        if (c.reason) {
            EXPECT_TRUE(logged(line + c.reason)) << log_text();
        } else {
            EXPECT_FALSE(logged(line)) << log_text();
        }
    }
}

// Passing false silences the log line and leaves the answer as it was. The test above omits the
// argument and does get the line.
TEST_F(TemporaryFile, QuietWithoutVerbose) {
    write_file(dir_ / "data.tmp", "x");
    EXPECT_TRUE(is_temporary_file((dir_ / "data.tmp").string(), false));
    EXPECT_FALSE(logged("Temporary file detected")) << log_text();
}

// ---- Leftover walk ----

class LeftoverWalk : public ::testing::Test {
  protected:
    // Builds a tree with four real work files among things the walk must leave out: both notes, an
    // owner file, a swap file, the upload copy and three links.
    void SetUp() override {
        write_file(top() / "q3-copy.xlsx", "work");
        write_file(top() / "отчёт (копия).docx", "work");
        write_file(top() / README_FILENAME, "note");
        write_file(top() / ALT_README_FILENAME, "note");
        write_file(top() / "~$q3.xlsx", "owner");
        write_file(top() / ".q3.xlsx.swp", "swap");
        write_file(top() / UPLOAD_COPY_FILENAME, "copy");
        write_file(top() / "sub" / "notes.txt", "work");
        // The note's name is left out in sub-folders too; this file is missing from the expected
        // lists.
        write_file(top() / "sub" / README_FILENAME, "a note in a sub-folder");
        write_file(top() / "sub" / "deeper" / "x.bin", "work");
        write_file(outside_ / "secret.txt", "elsewhere");
        // Each link would spoil the result if followed: the first would list a work file twice,
        // the second would bring in secret.txt from outside, and the third points back to the top,
        // so a walk through it would go round in a circle.
        fs::create_symlink(top() / "q3-copy.xlsx", top() / "link.xlsx");
        fs::create_directory_symlink(outside_.path(), top() / "outside-link");
        fs::create_directory_symlink(top(), top() / "sub" / "loop");
    }
    // One level below dir_, so a test can name a missing neighbour without touching the tree.
    fs::path top() const { return dir_ / "edit"; }

    TempDir dir_;
    TempDir outside_;
};

// The vectors are compared in order. Files of a folder come before those of its sub-folders, and
// q3-copy.xlsx comes before the Cyrillic name.
TEST_F(LeftoverWalk, YieldsRealWorkTopDownAndNeverFollowsFolderLinks) {
    const std::vector<std::string> want = {
        (top() / "q3-copy.xlsx").string(),
        (top() / "отчёт (копия).docx").string(),
        (top() / "sub" / "notes.txt").string(),
        (top() / "sub" / "deeper" / "x.bin").string(),
    };
    EXPECT_EQ(find_non_temp_files(top().string(), false), want);
}

// Covers a missing path, a file in place of a folder, a path below a file and an empty path. Each
// gives an empty list and no exception.
TEST_F(LeftoverWalk, MissingOrNotAFolderGivesNothing) {
    EXPECT_TRUE(find_non_temp_files((dir_ / "nothing").string(), false).empty());
    EXPECT_TRUE(find_non_temp_files((top() / "q3-copy.xlsx").string(), false).empty());
    EXPECT_TRUE(find_non_temp_files((top() / "q3-copy.xlsx" / "x").string(), false).empty());
    EXPECT_TRUE(find_non_temp_files("", false).empty());
}

TEST_F(LeftoverWalk, UnreadableSubFolderYieldsNothingAndTheRestGoesOn) {
    // Root reads every folder whatever its mode, so the walk runs in a child process as an
    // ordinary user when the tests run as root.
    const fs::path locked = top() / "sub" / "locked";
    write_file(locked / "hidden-work.txt", "work");
    // Opens the tree to everyone, so that the ordinary user of the child process can get through
    // it. Otherwise the walk could fail at the top instead of at the locked folder.
    fs::permissions(dir_.path(), fs::perms::all);
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
        // fs::permissions follows links, so without this test it would also change what the links
        // point to, such as the folder outside the tree.
        if (!e.is_symlink()) fs::permissions(e.path(), fs::perms::all);
    }
    // Has to come after the loop, which would open the folder again.
    fs::permissions(locked, fs::perms::none);
    const std::vector<std::string> want = {
        (top() / "q3-copy.xlsx").string(),
        (top() / "отчёт (копия).docx").string(),
        (top() / "sub" / "notes.txt").string(),
        (top() / "sub" / "deeper" / "x.bin").string(),
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(find_non_temp_files(top().string(), false), want);
        // Gives the owner access again, so that the temporary folder can be emptied and removed.
        fs::permissions(locked, fs::perms::owner_all);
        return;
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first: once the process has given up root through setuid, it may no
        // longer change its group.
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        // The exit status carries the result to the parent: 2 when the user could not be changed,
        // 0 for the expected files, 1 for others. _exit skips the destructors, which would
        // otherwise delete the folders the parent still uses.
        _exit(!dropped ? 2 : find_non_temp_files(top().string(), false) == want ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Done before the checks that can leave the test early, so the folder can be removed in any
    // case.
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 2) << "cannot become an ordinary user";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the walk as an ordinary user gave other files";
}

// ---- The Desktop folder ----

TEST(RescueLocation, DesktopFromUserDirsOrHomeDesktop) {
    struct Case {
        const char* name;
        // No file and an empty file are separate cases; both must lead to Desktop in the home
        // folder.
        std::optional<std::string> user_dirs;  // the file's text; none: no file
        std::string want;                      // "~" stands for HOME
    };
    // Follows a valid line in the "too large" case. The expected default shows that a file of this
    // size is refused as a whole, not read up to some limit.
    const std::string big(70 * 1024, '#');
    // A value counts when it is quoted and is either absolute or begins with $HOME as a complete
    // name. A line that does not qualify is passed over and does not cancel an earlier good one:
    // with One, Two and then a relative path, Two wins. In the escapes case the file holds \" and
    // \$, which become a plain quote and a plain dollar sign.
    const Case cases[] = {
        {"no file", std::nullopt, "~/Desktop"},
        {"empty file", "", "~/Desktop"},
        {"home relative",
         "# written by a tool\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
         "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n",
         "~/Schreibtisch"},
        {"non-ASCII", "XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n", "~/Рабочий стол"},
        {"absolute", "XDG_DESKTOP_DIR=\"/srv/desk/\"\n", "/srv/desk"},
        {"blanks around", "  XDG_DESKTOP_DIR = \"$HOME/Bureau\"", "~/Bureau"},
        {"escapes", "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\" \\$1\"\n", "~/My \"Desk\" $1"},
        {"home itself", "XDG_DESKTOP_DIR=\"$HOME/\"\n", "~"},
        {"home alone", "XDG_DESKTOP_DIR=\"$HOME\"\n", "~"},
        {"last valid line wins",
         "XDG_DESKTOP_DIR=\"$HOME/One\"\nXDG_DESKTOP_DIR=\"$HOME/Two\"\n"
         "XDG_DESKTOP_DIR=\"relative/garbage\"\n",
         "~/Two"},
        {"relative garbage", "XDG_DESKTOP_DIR=\"Desktop2\"\n", "~/Desktop"},
        {"unquoted", "XDG_DESKTOP_DIR=$HOME/Bureau\n", "~/Desktop"},
        {"no closing quote", "XDG_DESKTOP_DIR=\"$HOME/Bureau\n", "~/Desktop"},
        {"other variable", "XDG_DESKTOP_DIR=\"$HOME/$USER\"\n", "~/Desktop"},
        {"longer name", "XDG_DESKTOP_DIR=\"$HOMEDIR/x\"\n", "~/Desktop"},
        {"command", "XDG_DESKTOP_DIR=\"/tmp/`id`\"\n", "~/Desktop"},
        {"commented out", "# XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", "~/Desktop"},
        {"other key", "XDG_DESKTOP_DIRS=\"$HOME/Bureau\"\n", "~/Desktop"},
        {"too large", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n" + big, "~/Desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedHome home;
        // Cleared so that .config in the scoped home is used, whatever the environment of the test
        // run says.
        ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
        if (c.user_dirs) write_file(home.dir() / ".config" / "user-dirs.dirs", *c.user_dirs);
        std::string want = c.want;
        // Replaces just the leading "~"; for "~" alone the rest is empty and the home folder
        // itself remains.
        if (want.front() == '~') want = home.str() + want.substr(1);
        EXPECT_EQ(get_move_failed_uploads_location(),
                  (fs::path(want) / FAILED_UPLOADS_FOLDER_NAME).string());
    }
}

// The two files name different folders, so the answer tells which of them was read.
TEST(RescueLocation, ConfigHomeFromTheEnvironmentWhenAbsolute) {
    ScopedHome home;
    TempDir elsewhere;
    write_file(home.dir() / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Home\"\n");
    write_file(elsewhere / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Env\"\n");
    {
        ScopedEnv config("XDG_CONFIG_HOME", elsewhere.str());
        EXPECT_EQ(get_move_failed_uploads_location(),
                  (home.dir() / "Env" / FAILED_UPLOADS_FOLDER_NAME).string());
    }
    {
        // A relative value counts as not set, so the file below the home folder is used again.
        ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
        EXPECT_EQ(get_move_failed_uploads_location(),
                  (home.dir() / "Home" / FAILED_UPLOADS_FOLDER_NAME).string());
    }
    {
        // A folder where the file should be, and a pipe, are not read (and do not block).
        ScopedEnv config("XDG_CONFIG_HOME", elsewhere.str());
        // mkfifo fails when the name is taken, so the regular file has to go first.
        fs::remove(elsewhere / "user-dirs.dirs");
        ASSERT_EQ(::mkfifo((elsewhere / "user-dirs.dirs").c_str(), 0600), 0);
        // The answer is the default Desktop, not "Home": an unreadable file in the chosen config
        // folder does not send the lookup back to the one below the home folder.
        EXPECT_EQ(get_move_failed_uploads_location(),
                  (home.dir() / "Desktop" / FAILED_UPLOADS_FOLDER_NAME).string());
    }
}

// ---- Rescue move ----

class RescueMove : public LoggedTest {
  protected:
    void TearDown() override {
        // Hooks set by a test may refer to its local variables, which are gone by now, and a hook
        // left in place would also act on the next test.
        set_move_hooks_for_tests({});
        LoggedTest::TearDown();
    }
    // Under the scoped home, where no user-dirs.dirs is written, so the default Desktop applies.
    fs::path rescue() const { return home_.dir() / "Desktop" / FAILED_UPLOADS_FOLDER_NAME; }
    // The name user1@acme needs no replaced characters, so the folder is called exactly that.
    fs::path user_folder() const { return rescue() / "user1@acme"; }
    // A leftover with `content` in the edit folder.
    std::string leftover(const std::string& name, const std::string& content) {
        const fs::path p = edit_ / name;
        write_file(p, content);
        return p.string();
    }

    ScopedHome home_;
    ScopedEnv config_{"XDG_CONFIG_HOME", std::nullopt};
    TempDir edit_;
};

// Starts with no Desktop folder, so the move has to create the whole chain down to the file's
// folder.
TEST_F(RescueMove, MovesIntoOwnerOnlyFoldersKeepingTheMode) {
    const std::string src = leftover("q3-copy.xlsx", "saved work");
    ::chmod(src.c_str(), 0640);
    // The server path begins with a slash but is taken relative to the user's folder.
    ASSERT_TRUE(move_to_desktop("user1@acme", src, "/Shared/Plans/q3-copy.xlsx"));

    const fs::path target = user_folder() / "Shared" / "Plans" / "q3-copy.xlsx";
    EXPECT_EQ(read_file(target), "saved work");
    EXPECT_FALSE(fs::exists(src));
    // The file keeps its own 0640 although the folders around it are closed to group and others.
    EXPECT_EQ(mode_of(target), 0640u);
    for (const fs::path& created : {home_.dir() / "Desktop", rescue(), user_folder(),
                                    user_folder() / "Shared", user_folder() / "Shared" / "Plans"}) {
        EXPECT_EQ(mode_of(created), 0700u) << created;
    }
    EXPECT_TRUE(logged("Moving file to desktop: " + src + " -> " + target.string())) << log_text();
}

// Owner-only modes are meant for folders the move creates. One that is already there keeps its
// mode, here 0755.
TEST_F(RescueMove, ExistingFolderIsUsedAsItIs) {
    fs::create_directories(home_.dir() / "Desktop");
    fs::permissions(home_.dir() / "Desktop", fs::perms(0755));
    // Two leading slashes still mean the top of the user's folder, not an absolute path.
    ASSERT_TRUE(move_to_desktop("user1@acme", leftover("a.txt", "a"), "//a.txt"));
    EXPECT_EQ(mode_of(home_.dir() / "Desktop"), 0755u);
    EXPECT_EQ(read_file(user_folder() / "a.txt"), "a");
}

TEST_F(RescueMove, NeverReplacesAndNumbersTheNextNames) {
    struct Case {
        std::string name;
        std::vector<std::string> targets;  // of the first, second and third move
    };
    // The number goes in front of the last dot, so archive.v2.tar.gz becomes archive.v2.tar_1.gz.
    // Dots at the start of a name open no extension, so .profile and ..two get the number at the
    // end. A final dot counts as an empty extension, which turns "ends." into "ends_1.".
    const Case cases[] = {
        {"q3-copy.xlsx", {"q3-copy.xlsx", "q3-copy_1.xlsx", "q3-copy_2.xlsx"}},
        {"Makefile", {"Makefile", "Makefile_1", "Makefile_2"}},
        {"archive.v2.tar.gz", {"archive.v2.tar.gz", "archive.v2.tar_1.gz", "archive.v2.tar_2.gz"}},
        {".profile", {".profile", ".profile_1", ".profile_2"}},
        {"..two", {"..two", "..two_1", "..two_2"}},
        {"ends.", {"ends.", "ends_1.", "ends_2."}},
        {"отчёт за май.docx", {"отчёт за май.docx", "отчёт за май_1.docx", "отчёт за май_2.docx"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i) {
            // The round number is part of the content, so a file that was overwritten or swapped
            // is noticed.
            const std::string content = c.name + " #" + std::to_string(i);
            const std::string src = leftover(c.name, content);
            ASSERT_TRUE(move_to_desktop("user1@acme", src, "/Docs/" + c.name));
            EXPECT_FALSE(fs::exists(src));
            EXPECT_EQ(read_file(user_folder() / "Docs" / c.targets[i]), content);
        }
        // Earlier moves are untouched.
        for (int i = 0; i < 3; ++i) {
            // Read again after all three moves, because a later move could have damaged a file
            // that was right when first checked.
            EXPECT_EQ(read_file(user_folder() / "Docs" / c.targets[i]),
                      c.name + " #" + std::to_string(i));
        }
        // The third move finds the plain name and _1 taken and must log the name it tries next.
        EXPECT_TRUE(logged("Target exists, checking new target filename: " + c.targets[2]))
            << log_text();
    }
}

TEST_F(RescueMove, AServerPathLeadingOutOfTheUsersFolderIsRefused) {
    struct Case {
        std::string user_domain;
        std::string fs_path;
    };
    // The first three paths climb out: from the user's folder, "/../other@acme/x.txt" would land
    // next to it. The next four name no file once resolved. The last holds a null character and
    // needs its length of 12 spelled out, since a string built from the bare literal would end at
    // that character.
    const Case cases[] = {
        {"user1@acme", "/../../../../x.txt"},
        {"user1@acme", "/../other@acme/x.txt"},  // another user's folder
        {"user1@acme", "/Docs/../../../x.txt"},
        {"user1@acme", "/Docs/"},
        {"user1@acme", "/"},
        {"user1@acme", ""},
        {"user1@acme", "/Docs/.."},
        {"user1@acme", std::string("/Docs\0/x.txt", 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("user_domain '" + c.user_domain + "', fs_path '" + c.fs_path + "'");
        const std::string src = leftover("x.txt", "work");
        EXPECT_FALSE(move_to_desktop(c.user_domain, src, c.fs_path));
        EXPECT_EQ(read_file(src), "work");
        // The refusal comes before anything is created, so not even the Desktop folder may appear.
        EXPECT_FALSE(fs::exists(home_.dir() / "Desktop"));
        EXPECT_FALSE(fs::exists(home_.dir() / "x.txt"));
    }
}

TEST_F(RescueMove, AnyUserNameGivesOneFolderInsideTheRescueFolder) {
    struct Case {
        std::string user_domain;
        std::string folder;
    };
    // Each slash or control character becomes one underscore, so a/../../x turns into a_.._.._x:
    // the dots stay but no longer separate folders. "." and ".." have their dots replaced, and an
    // empty name becomes "_", because these would otherwise mean the rescue folder or its parent.
    // Other names that begin or end with dots are kept.
    const Case cases[] = {
        // Ordinary names keep the folder name of earlier rescues.
        {"user1@acme", "user1@acme"},
        {"Jane.Doe@files", "Jane.Doe@files"},
        {"first last@acme", "first last@acme"},
        {"o'brien+x@acme-corp", "o'brien+x@acme-corp"},
        {"андрей@почта", "андрей@почта"},
        // The separator and control characters.
        {"acme/jdoe@acme", "acme_jdoe@acme"},
        {"/etc", "_etc"},
        {"a/../../x", "a_.._.._x"},
        {"../escape", ".._escape"},
        {std::string("user1@acme\0x", 12), "user1@acme_x"},
        {"tab\there\n@acme\x7f", "tab_here_@acme_"},
        // What only Windows refuses stays (a domain with its port keeps its folder).
        {"a\\b@acme", "a\\b@acme"},
        {"u@files:8443", "u@files:8443"},
        {"<>:\"|?*@acme", "<>:\"|?*@acme"},
        {"jdoe@acme. .", "jdoe@acme. ."},
        // Names that would mean the rescue folder itself or its parent.
        {"..", "__"},
        {".", "_"},
        {"", "_"},
        {".hidden@acme", ".hidden@acme"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("user_domain '" + c.user_domain + "'");
        // Starts each case from nothing, so the listing below shows this case's folder alone.
        fs::remove_all(rescue());
        const std::string src = leftover("x.txt", "work of " + c.user_domain);
        ASSERT_TRUE(move_to_desktop(c.user_domain, src, "/Docs/x.txt")) << log_text();
        EXPECT_FALSE(fs::exists(src));
        // Exactly one entry: the user name must not create nested folders or a second one beside
        // it.
        EXPECT_EQ(names_in(rescue()), std::vector<std::string>{c.folder});
        EXPECT_EQ(read_file(rescue() / c.folder / "Docs" / "x.txt"), "work of " + c.user_domain);
    }
    // Checked after all cases, so it would also catch a folder that some name had placed beside
    // the rescue folder.
    EXPECT_EQ(names_in(home_.dir() / "Desktop"),
              std::vector<std::string>{FAILED_UPLOADS_FOLDER_NAME});
}

// "/Docs/./old/../x.txt" resolves to Docs/x.txt. Dots are refused just when they lead out, not for
// being there.
TEST_F(RescueMove, DotsInsideTheServerPathThatStayInsideAreNormalised) {
    const std::string src = leftover("x.txt", "work");
    ASSERT_TRUE(move_to_desktop("user1@acme", src, "/Docs/./old/../x.txt"));
    EXPECT_EQ(read_file(user_folder() / "Docs" / "x.txt"), "work");
}

TEST_F(RescueMove, TargetAppearingAfterTheCheckIsNotReplaced) {
    // The hook runs after the free-name check: another program takes the name just then.
    for (const bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copy across file systems" : "rename");
        // Each way of moving gets its own folder, so the files of the first round do not take the
        // names of the second.
        const fs::path folder = user_folder() / (copy ? "copy" : "rename");
        int calls = 0;
        set_move_hooks_for_tests({.before_place =
                                      [&](const std::string& target) {
                                          // Takes the name on the first call and leaves the second
                                          // alone, so the move loses once and can then succeed.
                                          if (calls++ == 0) write_file(target, "other program");
                                      },
                                  .force_copy = copy});
        const std::string src = leftover("q3.xlsx", "saved work");
        ASSERT_TRUE(
            move_to_desktop("user1@acme", src, "/" + folder.filename().string() + "/q3.xlsx"));
        // Once for q3.xlsx, which is lost to the other program, and once for q3_1.xlsx. Losing the
        // name must lead to the next number, not to a failure.
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(read_file(folder / "q3.xlsx"), "other program");
        EXPECT_EQ(read_file(folder / "q3_1.xlsx"), "saved work");
        EXPECT_FALSE(fs::exists(src));
        // No copy left under a temporary name.
        EXPECT_EQ(names_in(folder), (std::vector<std::string>{"q3.xlsx", "q3_1.xlsx"}));
    }
}

TEST_F(RescueMove, RescueFolderThatCannotBeCreatedKeepsTheSource) {
    // A regular file under this name makes it impossible to create any folder below it.
    write_file(home_.dir() / "Desktop", "a file where the Desktop folder should be");
    const std::string src = leftover("q3.xlsx", "saved work");
    EXPECT_FALSE(move_to_desktop("user1@acme", src, "/Docs/q3.xlsx"));
    EXPECT_EQ(read_file(src), "saved work");
    const std::string folder = (user_folder() / "Docs").string();
    const std::string target = (user_folder() / "Docs" / "q3.xlsx").string();
    // Two lines are expected, one for the folder and one for the move, so the log names both the
    // cause and the file that stayed behind.
    EXPECT_TRUE(logged("Cannot create folder " + folder + ": ")) << log_text();
    EXPECT_TRUE(logged("Cannot move " + src + " to " + target + ": ")) << log_text();
}

TEST_F(RescueMove, MissingSourceIsAWarningAndFalse) {
    const std::string src = (edit_ / "gone.txt").string();
    EXPECT_FALSE(move_to_desktop("user1@acme", src, "/gone.txt"));
    EXPECT_TRUE(
        logged("Cannot move " + src + " to " + (user_folder() / "gone.txt").string() + ": "))
        << log_text();
    // A failed move must not leave an empty file under the target name.
    EXPECT_FALSE(fs::exists(user_folder() / "gone.txt"));
}

TEST_F(RescueMove, FailedCopyLeavesNoPartialFileAndKeepsTheSource) {
    // Forces the copying way, which is otherwise taken only when a rename cannot reach the target.
    set_move_hooks_for_tests({.before_place = nullptr, .force_copy = true});
    const std::string content = varied_bytes(1024 * 1024);
    const std::string src = leftover("big.bin", content);
    // Made in advance, so the empty listing below speaks of a folder that exists; names_in also
    // gives an empty list for a missing one.
    fs::create_directories(user_folder());
    {
        // The content has 1 MiB, so the copy breaks off after a quarter of it. The inner block
        // ends the limit before the checks that follow.
        FileSizeLimit limit(256 * 1024);  // the copy's writes fail past this, as on a full disk
        EXPECT_FALSE(move_to_desktop("user1@acme", src, "/big.bin"));
    }
    // The source may be removed only after a complete copy, so all of its bytes must still be
    // there.
    EXPECT_EQ(read_file(src), content);
    EXPECT_TRUE(names_in(user_folder()).empty());
    EXPECT_TRUE(logged("Cannot move " + src + " to " + (user_folder() / "big.bin").string() + ": "))
        << log_text();
}

TEST_F(RescueMove, PipeIsNotCopiedAndDoesNotBlock) {
    set_move_hooks_for_tests({.before_place = nullptr, .force_copy = true});
    const fs::path src = edit_ / "pipe";
    // Nothing ever writes to this pipe, so a copy that opened it in the usual blocking way would
    // wait forever.
    ASSERT_EQ(::mkfifo(src.c_str(), 0600), 0);
    EXPECT_FALSE(move_to_desktop("user1@acme", src.string(), "/pipe"));
    EXPECT_TRUE(fs::is_fifo(src));
    EXPECT_TRUE(names_in(user_folder()).empty());
}

// A folder under /dev/shm, removed with the object.
class ShmDir {
  public:
    ShmDir() {
        // mkdtemp writes the final name over the X characters, so it needs a buffer of its own
        // that can be changed. If it fails, path_ stays empty and the test skips itself.
        std::string tmpl = "/dev/shm/quillet-test-XXXXXX";
        if (::mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~ShmDir() {
        // With an error code remove_all reports a failure without throwing, which a destructor
        // must not do.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // A copy would remove the folder while the other object still uses it.
    ShmDir(const ShmDir&) = delete;
    ShmDir& operator=(const ShmDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

TEST_F(RescueMove, AcrossFileSystemsTheWholeFileArrivesBeforeTheSourceGoes) {
    ShmDir shm;
    if (shm.path().empty()) GTEST_SKIP() << "no /dev/shm";
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(shm.path().c_str(), &a), 0);
    ASSERT_EQ(::stat(home_.dir().path().c_str(), &b), 0);
    // Within a single file system a rename would do, and the copy this test is about would not
    // run.
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the home folder share a file system";

    // The extra 17 bytes keep the size from being a multiple of a usual buffer size, so the copy
    // must handle a short last block.
    const std::string content = varied_bytes(3 * 1024 * 1024 + 17);
    const fs::path src = shm.path() / "big report.docx";
    write_file(src, content);
    ::chmod(src.c_str(), 0604);
    // Access time first, then modification time. They differ, so a mix-up shows, and the
    // nanoseconds reveal a copy that keeps whole seconds only.
    const struct timespec times[2] = {{1'600'000'000, 0}, {1'650'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    // Takes the plain name, so the copy has to find a numbered one as well.
    write_file(user_folder() / "Docs" / "big report.docx", "earlier rescue");

    ASSERT_TRUE(move_to_desktop("user1@acme", src.string(), "/Docs/big report.docx"));
    const fs::path target = user_folder() / "Docs" / "big report_1.docx";
    EXPECT_EQ(read_file(target), content);
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(read_file(user_folder() / "Docs" / "big report.docx"), "earlier rescue");
    // Just these two names: a temporary file used during the copy must be gone.
    EXPECT_EQ(names_in(user_folder() / "Docs"),
              (std::vector<std::string>{"big report.docx", "big report_1.docx"}));
    // 0604 is unlikely to come from a default, so finding it means the mode was carried over from
    // the source.
    EXPECT_EQ(mode_of(target), 0604u);
    struct stat t {};
    ASSERT_EQ(::stat(target.c_str(), &t), 0);
    EXPECT_EQ(t.st_mtim.tv_sec, 1'650'000'000);
    EXPECT_EQ(t.st_mtim.tv_nsec, 123'456'789);
}

}  // namespace
