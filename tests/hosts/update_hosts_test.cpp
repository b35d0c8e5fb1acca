/*
 * Checks the editor of the hosts file from the parsing of single lines up to the built
 * command-line tool. Parsed lines are rendered back with address lines in one canonical form and
 * the others kept, and adding or removing an entry builds on that. The file tests replace the
 * hosts path for their duration and work in a temporary folder, where they compare whole contents,
 * status codes and messages and look for left-over files. The tool is run both in-process, with
 * the replaced path, and as a child process for its handling of arguments.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>

#include "const/provisioned.hpp"
#include "support/test_support.hpp"
#include "hosts_file/update_hosts.hpp"

namespace fs = std::filesystem;
using quillet::HostsLine;
using quillet::testing::FileSizeLimit;
using quillet::testing::read_file;
using quillet::testing::TempDir;
using quillet::testing::write_file;
using ::testing::HasSubstr;
using Kind = HostsLine::Kind;

namespace {

// Used where a test passes path and name itself. The public commands take the provisioned name
// instead, so their tests build the expected text from that constant.
const std::string kName = "svc.quillet.test";

// A hosts file with every kind of line, written with uneven spacing.
const std::string kSample =
    "# hosts of this machine\n"
    "127.0.0.1   localhost   loopback\n"
    "\n"
    "  \t\n"
    "::1\tlocalhost ip6-localhost\n"
    "\t# indented comment mentioning svc.quillet.test\n"
    "fe80::1%lo0 linklocal\n"
    "not an address line\n"
    "10.0.0.5 files.example # office server\n";

// The same content as the editor writes it back.
const std::string kSampleRewritten =
    "# hosts of this machine\n"
    "127.0.0.1\tlocalhost loopback\n"
    "\n"
    "\n"
    "::1\tlocalhost ip6-localhost\n"
    "\t# indented comment mentioning svc.quillet.test\n"
    "fe80::1%lo0 linklocal\n"
    "not an address line\n"
    "10.0.0.5\tfiles.example # office server\n";

TEST(HostsParse, ClassifiesEachLine) {
    struct Case {
        std::string line;
        Kind kind;
        std::string address;
        std::vector<std::string> names;
    };
    // A "#" starts a comment only at the beginning of a word: "a #b c" gives the single name "a",
    // while "a#b" is one name. A line is an address line when a full address is followed by at
    // least one name. Hence a lone address, an octet of 256, the short form 127.1 and a zoned
    // fe80::1%eth0 are Unknown, with address and names left empty.
    const Case cases[] = {
        {"", Kind::Blank, "", {}},
        {" \t ", Kind::Blank, "", {}},
        {"# c", Kind::Comment, "", {}},
        {"   #127.0.0.1 x", Kind::Comment, "", {}},
        {"127.0.0.1 a b\tc", Kind::Address, "127.0.0.1", {"a", "b", "c"}},
        {"  192.168.1.1\tnas", Kind::Address, "192.168.1.1", {"nas"}},
        {"::1 localhost", Kind::Address, "::1", {"localhost"}},
        {"2001:db8::2:1 v6host", Kind::Address, "2001:db8::2:1", {"v6host"}},
        {"10.0.0.1 a #b c", Kind::Address, "10.0.0.1", {"a"}},
        {"10.0.0.1 a#b", Kind::Address, "10.0.0.1", {"a#b"}},
        {"127.0.0.1", Kind::Unknown, "", {}},
        {"127.0.0.1 # only a comment", Kind::Unknown, "", {}},
        {"256.0.0.1 bad", Kind::Unknown, "", {}},
        {"127.1 short", Kind::Unknown, "", {}},
        {"fe80::1%eth0 zoned", Kind::Unknown, "", {}},
        {"localhost 127.0.0.1", Kind::Unknown, "", {}},
    };
    for (const auto& c : cases) {
        const auto lines = quillet::parse_hosts(c.line + "\n");
        ASSERT_EQ(lines.size(), 1u) << c.line;
        EXPECT_EQ(lines[0].kind, c.kind) << c.line;
        EXPECT_EQ(lines[0].address, c.address) << c.line;
        EXPECT_EQ(lines[0].names, c.names) << c.line;
        // The original text is kept for each kind without its line end; this is what allows
        // unknown lines and comments to be written back unchanged.
        EXPECT_EQ(lines[0].text, c.line);
    }
}

TEST(HostsParse, RendersCanonicalAddressLinesAndKeepsTheRest) {
    EXPECT_EQ(quillet::render_hosts(quillet::parse_hosts(kSample), "\n"), kSampleRewritten);
    // CR LF line ends are read; a missing final line end is added; CR LF is written on request.
    EXPECT_EQ(quillet::render_hosts(quillet::parse_hosts("# a\r\n1.2.3.4  x  y"), "\r\n"),
              "# a\r\n1.2.3.4\tx y\r\n");
    // Empty input has no lines at all, unlike a single line end, which gives one blank line.
    EXPECT_TRUE(quillet::parse_hosts("").empty());
}

TEST(HostsEntry, IsLoopbackWithTheProvisionedName) {
    EXPECT_EQ(quillet::QL_HOSTS_ENTRY.address, "127.0.0.1");
    EXPECT_EQ(quillet::QL_HOSTS_ENTRY.names,
              std::vector<std::string>{quillet::provisioned::LOCAL_HOSTNAME});
}

TEST(HostsPath, PerSystem) {
    struct Case {
        std::string system;
        std::optional<std::string> root;
        std::optional<std::string> want;
        std::string warning;
    };
    const Case cases[] = {
        {"Linux", std::nullopt, "/etc/hosts", ""},
        {"Darwin", std::nullopt, "/etc/hosts", ""},
        {"Windows", std::nullopt, "C:\\Windows\\System32\\drivers\\etc\\hosts", ""},
        {"Windows", "D:\\WINNT", "D:\\WINNT\\System32\\drivers\\etc\\hosts", ""},
        {"Windows", "E:\\Win\\", "E:\\Win\\System32\\drivers\\etc\\hosts", ""},
        {"FreeBSD", std::nullopt, std::nullopt, "OS FreeBSD not supported\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        EXPECT_EQ(quillet::hosts_path_for_system(c.system, c.root, err), c.want) << c.system;
        EXPECT_EQ(err.str(), c.warning);
    }
}

// Works on a hosts file in a temporary folder, never on the machine's.
class HostsFileTest : public ::testing::Test {
  protected:
    // The replaced path outlives a single call, so TearDown takes it back; otherwise later tests
    // would work on a file in a deleted folder.
    void SetUp() override { quillet::set_hosts_path_for_tests(path_.string()); }
    void TearDown() override { quillet::set_hosts_path_for_tests(std::nullopt); }

    // Passes path and name directly and so skips the lookup and the existence check of the public
    // commands. This is why the tests below see HOSTS_READ_FAILED where the public commands answer
    // HOSTS_NO_FILE.
    int add() { return quillet::add_hosts_entry(path_.string(), kName, err_); }
    int remove() { return quillet::remove_hosts_entry(path_.string(), kName, err_); }
    // Files of the folder besides the hosts file (left-over temporary files).
    std::vector<std::string> strays() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_.path()))
            if (e.path() != path_) out.push_back(e.path().filename().string());
        return out;
    }

    TempDir dir_;
    // Initialised from dir_, so it has to stay declared after it: members are built in order of
    // declaration.
    fs::path path_ = dir_ / "hosts";
    std::ostringstream err_;
};

TEST_F(HostsFileTest, AddAppendsOneLineAndKeepsEverythingElse) {
    write_file(path_, kSample);
    EXPECT_EQ(add(), 0);
    // The sample mentions the name in a comment, which does not count, so the entry is appended.
    // Adding rewrites the whole file, which is why the other address lines come back with
    // canonical spacing.
    EXPECT_EQ(read_file(path_), kSampleRewritten + "127.0.0.1\t" + kName + "\n");
    // Running it again adds nothing and leaves the file byte for byte.
    EXPECT_EQ(add(), 0);
    EXPECT_EQ(read_file(path_), kSampleRewritten + "127.0.0.1\t" + kName + "\n");
    EXPECT_EQ(err_.str(), "");
    EXPECT_THAT(strays(), ::testing::IsEmpty());
}

TEST_F(HostsFileTest, AddToAnEmptyOrUnterminatedFile) {
    // A last line without an end has to be closed first, or the new entry would run on into the
    // comment and be lost.
    const std::pair<std::string, std::string> cases[] = {
        {"", "127.0.0.1\t" + kName + "\n"},
        {"# last line without end", "# last line without end\n127.0.0.1\t" + kName + "\n"},
    };
    for (const auto& [before, after] : cases) {
        write_file(path_, before);
        EXPECT_EQ(add(), 0);
        EXPECT_EQ(read_file(path_), after);
    }
}

TEST_F(HostsFileTest, AddLeavesAFileThatAlreadyCarriesTheNameUntouched) {
    for (const std::string& content :
         {"10.1.2.3    " + kName + "\n127.0.0.1  localhost\n", "::1 other " + kName + "  \n"}) {
        write_file(path_, content);
        EXPECT_EQ(add(), 0);
        EXPECT_EQ(read_file(path_), content);
    }
}

TEST_F(HostsFileTest, NamesCompareExactly) {
    // Other spellings, comments and malformed lines do not count as the entry.
    const std::string content = "127.0.0.1 SVC.QUILLET.TEST " + kName + "x\n# 127.0.0.1 " + kName +
                                "\n127.1 " + kName + "\n";
    // None of the three lines carries the entry: the first has upper case and a name with an extra
    // "x", the second is a comment and the third has the malformed address 127.1. Adding therefore
    // appends a fourth line, and removing takes away exactly that one.
    write_file(path_, content);
    EXPECT_EQ(add(), 0);
    EXPECT_EQ(read_file(path_), "127.0.0.1\tSVC.QUILLET.TEST " + kName + "x\n# 127.0.0.1 " + kName +
                                    "\n127.1 " + kName + "\n127.0.0.1\t" + kName + "\n");
    EXPECT_EQ(remove(), 0);
    EXPECT_EQ(read_file(path_), "127.0.0.1\tSVC.QUILLET.TEST " + kName + "x\n# 127.0.0.1 " + kName +
                                    "\n127.1 " + kName + "\n");
}

TEST_F(HostsFileTest, RemoveDropsEveryWholeLineCarryingTheName) {
    // The first address line goes as a whole, so "localhost" and "other" on it disappear along
    // with the name. The remaining address line is brought to canonical form, and the comment and
    // the blank line stay.
    write_file(path_, "# top\n127.0.0.1 localhost " + kName + " other\n::1  localhost\n10.0.0.9\t" +
                          kName + "\n\n");
    EXPECT_EQ(remove(), 0);
    EXPECT_EQ(read_file(path_), "# top\n::1\tlocalhost\n\n");
    EXPECT_EQ(err_.str(), "");
    EXPECT_THAT(strays(), ::testing::IsEmpty());
}

TEST_F(HostsFileTest, RemoveWithoutEntryLeavesTheContent) {
    write_file(path_, kSample);
    EXPECT_EQ(remove(), 0);
    // Compared with the raw sample and not with its rewritten form: with no entry to remove, not
    // even the spacing may change.
    EXPECT_EQ(read_file(path_), kSample);
}

TEST_F(HostsFileTest, RewriteKeepsPermissionBitsAndSymbolicLinks) {
    const fs::path real = dir_ / "real-hosts";
    write_file(real, "127.0.0.1 localhost\n");
    fs::permissions(real, fs::perms(0640));
    // The hosts path is a link here. The new content has to reach the file behind it; replacing
    // the link itself would leave the real file unchanged.
    fs::create_symlink(real, path_);
    EXPECT_EQ(add(), 0);
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(read_file(real), "127.0.0.1\tlocalhost\n127.0.0.1\t" + kName + "\n");
    EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640));
}

TEST_F(HostsFileTest, PublicCommandsUseTheHostsPathAndProvisionedName) {
    const std::string name = quillet::provisioned::LOCAL_HOSTNAME;
    write_file(path_, "127.0.0.1 localhost\n");
    EXPECT_EQ(quillet::etc_hosts_path(err_), path_.string());
    EXPECT_EQ(quillet::add_ql_hosts_entry(err_), 0);
    EXPECT_EQ(read_file(path_), "127.0.0.1\tlocalhost\n127.0.0.1\t" + name + "\n");
    EXPECT_EQ(quillet::remove_ql_hosts_entry(err_), 0);
    EXPECT_EQ(read_file(path_), "127.0.0.1\tlocalhost\n");
    EXPECT_EQ(err_.str(), "");
}

TEST_F(HostsFileTest, NoHostsFileGivesStatusOneAndNamesThePath) {
    // Three states in which the path leads to no regular file. The public commands treat them
    // alike, with one status and one message.
    const std::function<void()> makers[] = {
        [] {},                                                 // missing
        [this] { fs::create_directory(path_); },               // a folder
        [this] { fs::create_symlink(dir_ / "gone", path_); },  // a dangling link
    };
    for (const auto& make : makers) {
        // Clears what the previous maker left. A link is removed itself, not followed, and a path
        // that does not exist is no error.
        fs::remove_all(path_);
        make();
        // The unary plus turns the two lambdas, which have no captures, into plain function
        // pointers. Without it they would have different types and could not share one braced
        // list.
        for (auto op : {+[](std::ostream& e) { return quillet::add_ql_hosts_entry(e); },
                        +[](std::ostream& e) { return quillet::remove_ql_hosts_entry(e); }}) {
            err_.str("");
            EXPECT_EQ(op(err_), quillet::HOSTS_NO_FILE);
            EXPECT_EQ(err_.str(), "Hosts file does not exist: " + path_.string() + "\n");
        }
        // Adding must not create the file. The test follows links, so it also shows that nothing
        // was made behind the dangling one.
        EXPECT_FALSE(fs::is_regular_file(path_));
    }
}

TEST_F(HostsFileTest, AFileThatCannotBeReadIsNotRewritten) {
    // Root reads any file whatever its permissions; a folder and a link loop fail for root too.
    const std::function<void()> makers[] = {
        [this] {
            fs::create_directory(path_);
            write_file(path_ / "inside", "x");
        },
        [this] { fs::create_symlink(path_, path_); },
    };
    for (const auto& make : makers) {
        fs::remove_all(path_);
        make();
        // Looks at the path itself without following links, so the check after each round can tell
        // whether the folder or the link was replaced by a regular file.
        const auto type = fs::symlink_status(path_).type();
        // These lambdas capture this and cannot become function pointers, so std::function gives
        // them a common type.
        for (const auto& op : {std::function<int()>([this] { return add(); }),
                               std::function<int()>([this] { return remove(); })}) {
            err_.str("");
            EXPECT_EQ(op(), quillet::HOSTS_READ_FAILED);
            EXPECT_THAT(err_.str(), HasSubstr("Cannot read hosts file " + path_.string() + ": "));
        }
        EXPECT_EQ(fs::symlink_status(path_).type(), type);
        if (type == fs::file_type::directory) {
            EXPECT_EQ(read_file(path_ / "inside"), "x");
        }
        EXPECT_THAT(strays(), ::testing::IsEmpty());
    }
}

TEST_F(HostsFileTest, AFileLargerThanTheBoundIsNotReadNorRewritten) {
    write_file(path_, "127.0.0.1 localhost\n");
    // Grown past the bound without writing it: the rest reads as zero bytes.
    fs::resize_file(path_, quillet::HOSTS_FILE_MAX_BYTES + 1);
    for (const auto& op : {std::function<int()>([this] { return add(); }),
                           std::function<int()>([this] { return remove(); })}) {
        err_.str("");
        EXPECT_EQ(op(), quillet::HOSTS_READ_FAILED);
        EXPECT_THAT(err_.str(),
                    HasSubstr("Cannot read hosts file " + path_.string() + ": larger than"));
    }
    EXPECT_EQ(fs::file_size(path_), quillet::HOSTS_FILE_MAX_BYTES + 1);
    EXPECT_THAT(strays(), ::testing::IsEmpty());
}

TEST_F(HostsFileTest, AFailedWriteLeavesTheFileAsItWas) {
    // The line is already canonical, so a rewrite saves nothing: 20 bytes and a comment of 101
    // make 121. The new entry takes 10 + 16 + 1 = 27 bytes, so the result needs 148 and cannot fit
    // under a limit of 121.
    const std::string content = "127.0.0.1\tlocalhost\n" + std::string(100, '#') + "\n";
    write_file(path_, content);
    int status;
    {
        // The limit lasts as long as this block. The checks run after it, so their own file access
        // is not affected.
        FileSizeLimit limit(content.size());
        status = add();
    }
    EXPECT_EQ(status, quillet::HOSTS_WRITE_FAILED);
    EXPECT_THAT(err_.str(),
                HasSubstr("Cannot write hosts file " + path_.string() + ": File too large"));
    // The old content must be complete, not cut short: a failed write may neither truncate the
    // file nor leave a partial copy beside it.
    EXPECT_EQ(read_file(path_), content);
    EXPECT_THAT(strays(), ::testing::IsEmpty());

    // Without the limit the same operation goes through.
    EXPECT_EQ(add(), 0);
    EXPECT_THAT(read_file(path_), HasSubstr(kName));
}

// ---- the stand-alone tool ----

TEST_F(HostsFileTest, ToolRunsExactlyOneOperation) {
    const std::string name = quillet::provisioned::LOCAL_HOSTNAME;
    write_file(path_, "127.0.0.1 localhost\n");
    std::ostringstream out;
    const char* add_args[] = {"quillet-hosts", "--add_quillet"};
    // The count includes the program name, as in a real main.
    EXPECT_EQ(quillet::hosts_tool_main(2, add_args, out, err_), 0);
    EXPECT_EQ(read_file(path_), "127.0.0.1\tlocalhost\n127.0.0.1\t" + name + "\n");
    const char* rm_args[] = {"quillet-hosts", "--rm_quillet"};
    EXPECT_EQ(quillet::hosts_tool_main(2, rm_args, out, err_), 0);
    EXPECT_EQ(read_file(path_), "127.0.0.1\tlocalhost\n");

    fs::remove(path_);
    EXPECT_EQ(quillet::hosts_tool_main(2, rm_args, out, err_), 1);
    // An exact comparison works because the two successful runs before it wrote nothing to the
    // error stream.
    EXPECT_EQ(err_.str(), "Hosts file does not exist: " + path_.string() + "\n");
}

struct ChildResult {
    // Stays at -1 when the child could not be started or did not exit normally, a value no exit
    // status can take.
    int status = -1;
    std::string out, err;
};

// Runs the built tool with `args`, collecting its exit status and output.
ChildResult run_tool(const std::vector<std::string>& args) {
    TempDir io;
    const std::string out = (io / "out").string(), err = (io / "err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Output goes to files and not to pipes, so the child cannot block on a full pipe while the
    // parent sits in waitpid.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The path of the tool comes first and serves as both program and argv[0]. posix_spawn does no
    // search along PATH.
    std::vector<std::string> all{QUILLET_HOSTS_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings inside "all", so that vector must not grow or be destroyed
    // before the spawn. The null pointer added afterwards marks the end of the list.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    ChildResult r;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return r;
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A child killed by a signal has no exit status and is reported as -1, so a crash cannot match
    // an expected code.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

TEST(HostsTool, UsageUnlessExactlyOneOperationIsGiven) {
    const std::string usage = "Manage platform etc/hosts file - only one parameter per call";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err, out;
    };
    // A wrong number of operations gives 1, also when one is repeated, an unknown argument gives
    // 2, and help gives 0 with its text on standard output. These tests run without the replaced
    // hosts path, so no row may be a valid single operation.
    const Case cases[] = {
        {{}, 1, usage, ""},
        {{"--add_quillet", "--rm_quillet"}, 1, usage, ""},
        {{"--rm_quillet", "--add_quillet", "--rm_quillet"}, 1, usage, ""},
        {{"--bogus"}, 2, "unrecognized arguments: --bogus", ""},
        {{"--add_quillet", "extra"}, 2, "unrecognized arguments: extra", ""},
        {{"--help"}, 0, "", usage},
    };
    for (const auto& c : cases) {
        const ChildResult r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
        using M = ::testing::Matcher<std::string>;
        // An empty expectation needs its own matcher, because HasSubstr("") accepts any text.
        // Wrapping both in M gives the two branches of the conditional one type.
        EXPECT_THAT(r.err, c.err.empty() ? M(::testing::StrEq("")) : M(HasSubstr(c.err)));
        EXPECT_THAT(r.out, c.out.empty() ? M(::testing::StrEq("")) : M(HasSubstr(c.out)));
        if (c.status != 0) {
            EXPECT_THAT(r.err, HasSubstr("usage: quillet-hosts"));
        }
    }
}

}  // namespace
