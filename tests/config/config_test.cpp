/*
 * Tests the reader of config.txt by writing small files and comparing the settings, the list of
 * issues and the logged errors with exact expectations. The fixture gives each test its own
 * folder, log and error list, and the helpers build expected settings and files full of
 * references. A file is taken whole or not at all: a single bad value, syntax error or unreadable
 * byte gives the defaults for every setting. The tests at the end cover the process-wide cached
 * settings, which outlive a single test, so they forget the cache at their start and at their end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "const/provisioned.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"
#include "util/config.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;
using quillet::LocalConfig;
using quillet::read_local_config;
using quillet::testing::TempDir;
using quillet::testing::write_file;
using ::testing::HasSubstr;

namespace {

// Logging into a temporary folder, with every error record collected.
class ConfigFileTest : public ::testing::Test {
  protected:
    // Starts logging afresh for each test, so the error list holds only what this test caused.
    void SetUp() override {
        quillet::log::init(quillet::log::DEBUG,
                           {.folder = (logs_ / "").string(), .capture_stderr = false});
        // The sink keeps a pointer to the fixture and may be called from whichever thread logs,
        // hence the mutex. Context and message are joined with a bar. The context arrives padded
        // with a blank, which is why the expected texts begin with "UTIL |".
        quillet::log::add_sink([this](const quillet::log::Record& r) {
            std::lock_guard g(m_);
            errors_.push_back(r.context + "|" + r.message);
        });
    }
    // Logging has to end here, while the fixture still exists: the sink writes into its mutex and
    // error list.
    void TearDown() override { quillet::log::shutdown(); }

    // Returns a copy made under the lock, so a matcher can walk through it without holding the
    // mutex.
    std::vector<std::string> errors() {
        std::lock_guard g(m_);
        return errors_;
    }
    // Writes `content` as config.txt and reads it.
    LocalConfig read(const std::string& content) {
        // Each call replaces the file of the call before, so one test can run many cases through
        // the same path.
        write_file(path(), content);
        return read_local_config(path());
    }
    std::string path() const { return (dir_ / "config.txt").string(); }

    TempDir dir_;
    // The log has a folder of its own, so its files never mix with the files the tests put beside
    // config.txt.
    TempDir logs_;
    std::mutex m_;
    std::vector<std::string> errors_;
};

// Builds an expected result from the defaults plus the given change. A case therefore names only
// what its file should alter, and the comparison of whole objects also catches a setting that
// changed by accident.
LocalConfig with(const std::function<void(LocalConfig&)>& change) {
    LocalConfig c;
    change(c);
    return c;
}

// The other tests use a default-constructed LocalConfig as the expected result of a rejected file,
// so the values are pinned here once as literals. The two proxy settings and the domains are unset
// by default, which differs from an empty text or list.
TEST(LocalConfigDefaults, HoldTheDocumentedValues) {
    const LocalConfig c;
    EXPECT_EQ(c.server, quillet::provisioned::DEFAULT_SERVER);
    EXPECT_FALSE(c.development);
    EXPECT_TRUE(c.ssl);
    EXPECT_FALSE(c.proxy_host);
    EXPECT_FALSE(c.proxy_port);
    EXPECT_EQ(c.file_delete_max_timeout, 12960000);
    EXPECT_EQ(c.retry_connection_interval, 1800);
    EXPECT_EQ(c.cert_update_interval, 604800);
    EXPECT_EQ(c.cert_update_jitter, 600);
    EXPECT_FALSE(c.domain_cau_check);
    EXPECT_FALSE(c.domains);
}

// Files that must be accepted. An expected LocalConfig{} here means that the text sets nothing,
// not that it was refused; the check for an empty error list after the loop tells the two apart.
TEST_F(ConfigFileTest, ReadingRules) {
    struct Case {
        const char* name;
        std::string text;
        LocalConfig want;
    };
    using V = std::vector<std::string>;
    const Case cases[] = {
        {"keys and boolean words ignore case", "SSL = Yes\nDevelopment = TRUE\n",
         with([](auto& c) { c.development = true; })},
        {"other words are false", "ssl = off\ndomain_cau_check = 1\n",
         with([](auto& c) { c.ssl = false, c.domain_cau_check = true; })},
        {"no comments at the end of a line", "ssl = yes # on\n",
         with([](auto& c) { c.ssl = false; })},
        {"blanks around keys and values", "  proxy_host\t=\t  proxy.lan  \nproxy_port=0008080",
         with([](auto& c) { c.proxy_host = "proxy.lan", c.proxy_port = 8080; })},
        {"only the first = delimits", "server = a=b\n", with([](auto& c) { c.server = "a=b"; })},
        {"comment lines only", "# ssl = no\n   ; development = yes\n\n", LocalConfig{}},
        {"a repeated key replaces", "server = a\nserver = b\n",
         with([](auto& c) { c.server = "b"; })},
        {"a repeated [global] continues the section", "ssl = 0\n[global]\ndevelopment = 1\n",
         with([](auto& c) { c.ssl = false, c.development = true; })},
        {"other sections are ignored, bad values included",
         "ssl = 0\n[other]\nssl = 1\nproxy_port = x\n[global]\nserver = s\n",
         with([](auto& c) { c.ssl = false, c.server = "s"; })},
        {"section names are exact", "[GLOBAL]\nssl = 0\n", LocalConfig{}},
        {"continuation lines join with a line break", "proxy_host = a\n   b\n\tc\nssl = 0\n",
         with([](auto& c) { c.proxy_host = "a\nb\nc", c.ssl = false; })},
        {"empty lines inside a value are kept, trailing ones dropped",
         "proxy_host = a\n\n  b\n\n\nssl = 0\n",
         with([](auto& c) { c.proxy_host = "a\n\nb", c.ssl = false; })},
        {"an indented key after an indented key is no continuation", "  ssl = 0\n  development = 1",
         with([](auto& c) { c.ssl = false, c.development = true; })},
        {"CR LF and CR line ends", "ssl = 0\r\ndevelopment = 1\rserver = x\r\n",
         with([](auto& c) { c.ssl = false, c.development = true, c.server = "x"; })},
        {"byte-order mark", "\xEF\xBB\xBFssl = 0\n", with([](auto& c) { c.ssl = false; })},
        {"domains split at commas, pieces trimmed", "domains = a.example ,  b.example\n",
         with([](auto& c) {
             // The blank before the comma and the two after it are both dropped, while the order
             // of the pieces is kept.
             c.domains = V{"a.example", "b.example"};
         })},
        {"empty domain pieces are kept", "domains = a,,b,\n", with([](auto& c) {
             // Three commas give four pieces: the one between the adjacent commas and the one
             // after the last comma are empty but still count.
             c.domains = V{"a", "", "b", ""};
         })},
        {"an empty domains value is one empty text", "domains =\n",
         with([](auto& c) { c.domains = V{""}; })},
        {"domains over continuation lines", "domains = a,\n  b\n", with([](auto& c) {
             // The joined value is "a,", a line break and "b". Splitting at the comma leaves the
             // line break in front of "b", so trimming has to remove line breaks as well as
             // blanks.
             c.domains = V{"a", "b"};
         })},
        {"empty text value", "server =\n", with([](auto& c) { c.server = ""; })},
        {"doubled percent sign", "server = 100%%\n", with([](auto& c) { c.server = "100%"; })},
        {"reference to a key defined later, names without case",
         "proxy_host = %(BASE)s.lan\nbase = px\n", with([](auto& c) { c.proxy_host = "px.lan"; })},
        {"nested references", "a = x%%\nb = %(a)s-%(a)s\nserver = [%(b)s]\n",
         with([](auto& c) { c.server = "[x%-x%]"; })},
        {"typed value from a reference", "port = 3128\nproxy_port = %(port)s\n",
         with([](auto& c) { c.proxy_port = 3128; })},
        {"all integers",
         "file_delete_max_timeout=1\nretry_connection_interval=2\n"
         "cert_update_interval=3\ncert_update_jitter=0\n",
         with([](auto& c) {
             // Zero is a valid number, unlike the signed, fractional and empty values that the
             // value error test expects to be refused.
             c.file_delete_max_timeout = 1, c.retry_connection_interval = 2,
             c.cert_update_interval = 3, c.cert_update_jitter = 0;
         })},
        {"unknown keys are ignored", "colour = blue\nkey with blanks = x\n", LocalConfig{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.text), c.want) << c.name;
    }
    // Checked once for all cases, as the list is not cleared between them: one logged error in any
    // case fails the test.
    EXPECT_THAT(errors(), ::testing::IsEmpty());
}

// A chain server -> k1 -> ... -> kN, where kN holds plain text.
std::string reference_chain(int n) {
    // For n = 3 the lines are server = %(k1)s, k1 = %(k2)s, k2 = %(k3)s and k3 = end. Reaching the
    // plain text thus takes n references, and with n = 1 the loop adds nothing.
    std::string s = "server = %(k1)s\n";
    for (int i = 1; i < n; ++i)
        s += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
    return s + "k" + std::to_string(n) + " = end\n";
}

// Ten references are the most that resolve. The same chain with eleven is among the error cases
// further down, so the two tests together fix the limit from both sides.
TEST_F(ConfigFileTest, ReferenceChainsUpToTheDepthLimitResolve) {
    EXPECT_EQ(read(reference_chain(10)).server, "end");
    EXPECT_THAT(errors(), ::testing::IsEmpty());
}

// Keys "a", "b", ... (`keys` of them), each naming the next `times` times; the last holds `leaf`.
std::string fan_out(int keys, int times, const std::string& leaf) {
    // With 3 keys, 2 times and leaf "x" this gives a = %(b)s%(b)s, b = %(c)s%(c)s and c = x, so
    // "a" resolves to four x. In general the first key holds the leaf times^(keys - 1) times. Keys
    // are single letters counted up from "a", so more than 26 would leave the alphabet.
    std::string s;
    for (int i = 0; i + 1 < keys; ++i) {
        s += std::string(1, static_cast<char>('a' + i)) + " = ";
        for (int t = 0; t < times; ++t)
            s += "%(" + std::string(1, static_cast<char>('b' + i)) + ")s";
        s += "\n";
    }
    return s + std::string(1, static_cast<char>('a' + keys - 1)) + " = " + leaf + "\n";
}

// Eleven keys each naming the next eight times: a file of about 550 bytes whose values would
// substitute to gigabytes (or, with an empty last value, to a billion empty substitutions). It is
// a value error, found without doing that work.
TEST_F(ConfigFileTest, SubstitutionThatGrowsPastTheFileBoundIsAValueError) {
    // Here "a" stands for 8^10 = 1073741824 copies of the leaf. The empty leaf needs its own run:
    // its result has no bytes however often it is substituted, so a limit on the length of the
    // result alone would never stop it.
    for (const std::string& leaf : {std::string("x"), std::string("")}) {
        // No setting refers to these keys, so the error also shows that the values of unknown keys
        // are substituted. The valid ssl line proves that a good setting is dropped along with the
        // rest.
        const std::string text = "ssl = no\n" + fan_out(11, 8, leaf);
        ASSERT_LT(text.size(), 600u);
        errors_.clear();
        EXPECT_EQ(read(text), LocalConfig{}) << "leaf '" << leaf << "'";
        EXPECT_THAT(errors(), ::testing::ElementsAre("UTIL |Cannot parse config file '" + path() +
                                                     "': substituted values exceed 1048576 bytes"));
    }
    // The same shape kept small substitutes as before.
    errors_.clear();
    // Five keys give 8^4 = 4096 characters at a depth of five references, well inside both the
    // size and the depth limit.
    const auto small = read("server = %(a)s\n" + fan_out(5, 8, "x"));
    EXPECT_EQ(small.server, std::string(8 * 8 * 8 * 8, 'x'));
    EXPECT_THAT(errors(), ::testing::IsEmpty());
}

// The message names the key and its line, so that the mistake can be found; every bad value of
// the file is told at once.
TEST_F(ConfigFileTest, ValueErrorsLogOnceAndGiveAllDefaults) {
    using quillet::ConfigIssue;
    // The message is the part of the log line after the path, and the issues are the same mistakes
    // as data: line, key and text.
    struct Case {
        std::string text, message;
        std::vector<ConfigIssue> issues;
    };
    // The number cases cover a trailing letter, either sign, a fraction, an empty value and twenty
    // digits, which do not fit in 64 bits. In the continued value the line break must appear as a
    // backslash and an n, so that the log record stays on one line.
    const Case cases[] = {
        {"ssl = no\nproxy_port = 80a\n",
         "'80a' should be a number (proxy_port, line 2)",
         {{2, "proxy_port", "'80a' should be a number"}}},
        {"proxy_port = -1\n",
         "'-1' should be a number (proxy_port, line 1)",
         {{1, "proxy_port", "'-1' should be a number"}}},
        {"# c\nPROXY_PORT = +1\n",
         "'+1' should be a number (proxy_port, line 2)",
         {{2, "proxy_port", "'+1' should be a number"}}},
        {"cert_update_jitter = 1.5\n",
         "'1.5' should be a number (cert_update_jitter, line 1)",
         {{1, "cert_update_jitter", "'1.5' should be a number"}}},
        {"cert_update_interval =\n",
         "'' should be a number (cert_update_interval, line 1)",
         {{1, "cert_update_interval", "'' should be a number"}}},
        {"file_delete_max_timeout = 99999999999999999999\n",
         "'99999999999999999999' should be a number (file_delete_max_timeout, line 1)",
         {{1, "file_delete_max_timeout", "'99999999999999999999' should be a number"}}},
        // A continued value is told at the line of its key.
        {"retry_connection_interval = 1\n  2\n",
         "'1\\n2' should be a number (retry_connection_interval, line 1)",
         {{1, "retry_connection_interval", "'1\\n2' should be a number"}}},
        {"ssl = 0\ndevelopment =\n",
         "'' should be bool (development, line 2)",
         {{2, "development", "'' should be bool"}}},
        // A repeated key is told at the line that counts, the last.
        {"ssl = 1\nssl =\n", "'' should be bool (ssl, line 2)", {{2, "ssl", "'' should be bool"}}},
        {"domain_cau_check = %(empty)s\nempty =\n",
         "'' should be bool (domain_cau_check, line 1)",
         {{1, "domain_cau_check", "'' should be bool"}}},
        // Every bad value is told, in the order of the file.
        {"ssl =\nretry_connection_interval = 30s\ndevelopment = yes\nproxy_port = x\n",
         "'' should be bool (ssl, line 1); '30s' should be a number (retry_connection_interval, "
         "line 2); 'x' should be a number (proxy_port, line 4)",
         {{1, "ssl", "'' should be bool"},
          {2, "retry_connection_interval", "'30s' should be a number"},
          {4, "proxy_port", "'x' should be a number"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Without this the records of the case before would still be in the list and break the
        // check for exactly one.
        errors_.clear();
        write_file(path(), c.text);
        const quillet::ConfigReading reading = quillet::read_local_config_file(path());
        // Several cases also hold valid settings, such as ssl = no or development = yes; these
        // must not survive beside a bad value.
        EXPECT_EQ(reading.config, LocalConfig{});
        EXPECT_EQ(reading.issues, c.issues);
        // One record per read, however many values are bad: the last case joins its three mistakes
        // with semicolons.
        EXPECT_THAT(errors(), ::testing::ElementsAre("UTIL |Cannot parse config file '" + path() +
                                                     "': " + c.message));
    }
}

// Here the log and the issues are worded differently: the log carries the parser's message, while
// the issues explain the mistake in terms of what to write.
TEST_F(ConfigFileTest, SyntaxAndSubstitutionErrorsLogTheParserMessage) {
    using quillet::ConfigIssue;
    struct Case {
        std::string text;
        std::string message;  // the whole message, or a part of it when `exact` is false
        bool exact;
        std::vector<ConfigIssue> issues;  // one per bad line, with the key when there is one
    };
    const Case cases[] = {
        {"ssl = 0\njust words\n",
         "Source contains parsing errors: '" + path() + "'\n\t[line  2]: 'just words'",
         true,
         {{2, "", "'just words' is not a setting: write key = value"}}},
        {"= value\nssl = 0\n[open\n",
         "Source contains parsing errors: '" + path() +
             "'\n\t[line  1]: '= value'\n\t[line  3]: '[open'",
         true,
         {{1, "", "'= value' is not a setting: write key = value"},
          {3, "", "'[open' is not a setting: write key = value"}}},
        {"server = 5%\n",
         "'%' must be followed by '%' or '(', found: '%' in option 'server'",
         true,
         {{1, "server", "a lone '%' (write %% for a percent sign)"}}},
        {"ssl = 0\nproxy_host = %(x\n",
         "bad interpolation variable reference '%(x'",
         false,
         {{2, "proxy_host",
           "the reference '%(x' is not of the form %(key)s (write %% for a percent sign)"}}},
        {"server = %(nope)s\n",
         "contains an interpolation key 'nope' which is not a valid option",
         false,
         {{1, "server", "%(nope)s names no setting of the file"}}},
        // A stray percent sign in a key nobody uses still spoils the file.
        {"colour = 50%\nssl = 0\n",
         "'%' must be followed by",
         false,
         {{1, "colour", "a lone '%' (write %% for a percent sign)"}}},
        {"a = %(b)s\nb = %(a)s\n",
         "Recursion limit exceeded in value substitution",
         false,
         {{1, "a", "its %(key)s references go more than 10 deep (do they form a loop?)"}}},
        {reference_chain(11),
         "cannot be substituted in 10 steps",
         false,
         {{1, "server", "its %(key)s references go more than 10 deep (do they form a loop?)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        errors_.clear();
        write_file(path(), c.text);
        const quillet::ConfigReading reading = quillet::read_local_config_file(path());
        EXPECT_EQ(reading.config, LocalConfig{});
        EXPECT_EQ(reading.issues, c.issues);
        const auto got = errors();
        // Must stop the test rather than just note the failure, because the first element is used
        // next.
        ASSERT_EQ(got.size(), 1u);
        if (c.exact)
            EXPECT_EQ(got[0], "UTIL |" + c.message);
        else
            EXPECT_THAT(got[0], HasSubstr(c.message));
    }
}

// A missing file is a normal state and not an error, whether only the file or its whole folder is
// absent.
TEST_F(ConfigFileTest, MissingFileGivesDefaultsSilently) {
    EXPECT_EQ(read_local_config((dir_ / "absent.txt").string()), LocalConfig{});
    EXPECT_EQ(read_local_config((dir_ / "no-folder" / "config.txt").string()), LocalConfig{});
    EXPECT_THAT(errors(), ::testing::IsEmpty());
}

TEST_F(ConfigFileTest, FilesThatCannotBeReadLogOneErrorAndGiveDefaults) {
    struct Case {
        const char* name;
        // Puts the unreadable object at the given path.
        std::function<void(const std::string&)> make;
        const char* why;
        std::optional<int> line;  // of the bad byte
    };
    const Case cases[] = {
        {"a folder", [](const std::string& p) { fs::create_directory(p); },
         "it is a folder, not a file", std::nullopt},
        {"a pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "not a regular file", std::nullopt},
        {"invalid UTF-8",
         [](const std::string& p) { write_file(p, "ssl = 0\nserver = \xC3\x28\n"); },
         "invalid UTF-8 byte at offset 17", 2},
        {"invalid UTF-8 after CR LF and CR line ends",
         [](const std::string& p) { write_file(p, "ssl = 0\r\n\rserver = \xC3\x28\n"); },
         "invalid UTF-8 byte at offset 19", 3},
        {"an encoded surrogate", [](const std::string& p) { write_file(p, "a=\xED\xA0\x80"); },
         "invalid UTF-8 byte at offset 2", 1},
        {"a huge file",
         [](const std::string& p) {
             // The ten bytes before the filler put the file just over the limit, and they include
             // a valid setting that must not be taken.
             write_file(p, "ssl = 0\n# " + std::string(quillet::kMaxConfigFileBytes, 'x'));
         },
         "larger than 1048576 bytes", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errors_.clear();
        // Each case gets a path of its own, since the folder or pipe left by an earlier one could
        // not be overwritten as a file.
        const std::string p = (dir_ / c.name).string();
        c.make(p);
        const quillet::ConfigReading reading = quillet::read_local_config_file(p);
        EXPECT_EQ(reading.config, LocalConfig{});
        // The key is empty because the mistake belongs to the file and not to a setting. Only a
        // bad byte has a line.
        EXPECT_EQ(reading.issues, (std::vector<quillet::ConfigIssue>{{c.line, "", c.why}}));
        EXPECT_THAT(errors(),
                    ::testing::ElementsAre("UTIL |Cannot read config file '" + p + "': " + c.why));
    }
}

// Passes the text straight to the parser, without a file. The accented letter takes two bytes in
// UTF-8, and both must come through unchanged.
TEST(ConfigParse, MultiByteTextIsKept) {
    EXPECT_EQ(quillet::parse_local_config("server = sérveur.example\n", "x").server,
              "sérveur.example");
}

// get_local_config reads the configuration folder's file once and keeps the result.
TEST(GetLocalConfig, ReadsOnceThenKeepsTheSettings) {
    quillet::testing::ScopedHome home;
    // Settings kept by an earlier test in the same process would otherwise be returned, and the
    // file written next would never be read.
    quillet::set_local_config_for_tests(std::nullopt);
    write_file(quillet::get_config_file_path(), "ssl = no\nproxy_port = 8080\n");

    // Sized before the threads start, so each thread writes to a slot of its own and no lock is
    // needed. The slots are read only after all threads have been joined.
    std::vector<const LocalConfig*> seen(8);
    {
        std::vector<std::thread> threads;
        for (auto& s : seen) threads.emplace_back([&s] { s = &quillet::get_local_config(); });
        for (auto& t : threads) t.join();
    }
    // Equal addresses, not just equal values: threads that race for the first read must all get
    // the one kept object.
    EXPECT_EQ(std::set<const LocalConfig*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_FALSE(seen[0]->ssl);
    EXPECT_EQ(seen[0]->proxy_port, 8080);

    // A change of the file after the first read must have no effect, neither on the address nor on
    // the values.
    write_file(quillet::get_config_file_path(), "ssl = yes\n");
    EXPECT_EQ(&quillet::get_local_config(), seen[0]);
    EXPECT_FALSE(quillet::get_local_config().ssl);

    // Replaces the kept settings directly. Callers may still hold a reference to the earlier ones,
    // so replacing must not destroy or alter that object.
    quillet::set_local_config_for_tests(with([](auto& c) { c.server = "test.example"; }));
    EXPECT_EQ(quillet::get_local_config().server, "test.example");
    EXPECT_FALSE(seen[0]->ssl);  // the earlier map stays valid

    quillet::set_local_config_for_tests(std::nullopt);
    EXPECT_TRUE(quillet::get_local_config().ssl);  // forgotten: read again
    EXPECT_TRUE(quillet::get_local_config_issues().empty());
    // Leaves nothing behind for the next test, whose home folder is another one.
    quillet::set_local_config_for_tests(std::nullopt);
}

// The mistakes of the kept read stay available for the start-up to show them.
TEST(GetLocalConfig, KeepsTheIssuesOfItsRead) {
    quillet::testing::ScopedHome home;
    quillet::set_local_config_for_tests(std::nullopt);
    write_file(quillet::get_config_file_path(), "ssl = no\nretry_connection_interval = 30s\n");
    // The file says no, but its bad second line makes the whole file count as defaults, where ssl
    // is on. This call also does the read whose issues are checked next.
    EXPECT_TRUE(quillet::get_local_config().ssl);
    EXPECT_EQ(quillet::get_local_config_issues(),
              (std::vector<quillet::ConfigIssue>{
                  {2, "retry_connection_interval", "'30s' should be a number"}}));
    quillet::set_local_config_for_tests(std::nullopt);
    // Forgetting the settings forgets their issues too. The bad file is still in place, so an
    // empty list also shows that asking for the issues does not itself start a read.
    EXPECT_TRUE(quillet::get_local_config_issues().empty());
}

}  // namespace
