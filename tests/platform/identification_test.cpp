#include <sys/utsname.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "const/version.hpp"
#include "log/log.hpp"
#include "support/test_support.hpp"
#include "util/platform.hpp"
#include "util/winver.hpp"

using quillet::WinVersion;

namespace {

// Sets or clears environment variables for the life of the object.
class ScopedEnv {
  public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(UserAgent, BuildsTheTextFromItsParts) {
    EXPECT_EQ(quillet::build_user_agent(
                  {"2.4.9.67", "67", "en_US", "Windows", "10 10.0.19045 SP0", "32bit"}),
              "Broval/2.4.9.67 (Quillet; 67; en_US; Windows; 10 10.0.19045 SP0; 32bit; )");
    EXPECT_EQ(quillet::build_user_agent({"2.4.9.67", "67", "de_DE", "Linux", "", "64bit"}),
              "Broval/2.4.9.67 (Quillet; 67; de_DE; Linux; ; 64bit; )");
}

TEST(UserAgent, LocaleComesFromTheMessageVariablesInPosixOrder) {
    struct Case {
        const char *lc_all, *lc_messages, *lang, *want;
    };
    const Case cases[] = {
        {"", "", "", "en_ZZ"},
        {"", "", "en_US.UTF-8", "en_US"},
        {"de_DE.UTF-8", "fr_FR", "en_US", "de_DE"},
        {"", "fr_FR@euro", "en_US", "fr_FR"},
        {"", "", "sr_RS.UTF-8@latin", "sr_RS"},
        {"", "", "de_DE.ISO-8859-1", "de_DE"},
        {"", "", "C", "en_ZZ"},
        {"", "", "C.UTF-8", "en_ZZ"},
        {"POSIX", "", "de_DE", "en_ZZ"},
        {"", "", "en-US", "en_ZZ"},
        {"", "", "ca_ES.UTF-8", "ca_ES"},
        {"", "", "zh_Hant_TW", "zh_Hant_TW"},
        {"", "", "_", "en_ZZ"},
        {"", "", "x1_Y2", "en_ZZ"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quillet::user_agent_locale(c.lc_all, c.lc_messages, c.lang), c.want)
            << c.lc_all << "|" << c.lc_messages << "|" << c.lang;
}

TEST(UserAgent, IsBuiltFromThisProcessLoggedOnceAndKept) {
    quillet::testing::TempDir logs;
    quillet::log::init(quillet::log::DEBUG, {.folder = logs.str(), .capture_stderr = false});
    ScopedEnv env;
    env.set("LC_ALL", std::nullopt);
    env.set("LC_MESSAGES", std::nullopt);
    env.set("LANG", std::nullopt);
    quillet::reset_user_agent_for_tests();

    const std::string ua = quillet::get_user_agent_string();
    const std::string want_bits = sizeof(void*) == 8 ? "64bit" : "32bit";
    EXPECT_EQ(ua, "Broval/" + quillet::get_version_display() + " (Quillet; " + quillet::revision() +
                      "; en_ZZ; Linux; ; " + want_bits + "; )");

    env.set("LANG", "pt_BR.UTF-8");  // later changes do not alter the kept text
    EXPECT_EQ(quillet::get_user_agent_string(), ua);
    quillet::log::shutdown();

    const std::string log = quillet::testing::read_file(logs / "error.log");
    const std::string line = "User-Agent: " + ua;
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged only once";

    quillet::reset_user_agent_for_tests();
    EXPECT_NE(quillet::get_user_agent_string().find("; pt_BR; Linux; "), std::string::npos);
    quillet::reset_user_agent_for_tests();
}

TEST(Identification, DescribesThisHostAndBuild) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    const auto info = quillet::get_host_info();
    EXPECT_EQ(info.node_name, u.nodename);
    EXPECT_EQ(info.app, "BQT");
    EXPECT_EQ(info.os, std::string(u.sysname) + " " + u.release);

    EXPECT_EQ(quillet::get_client_revision(), "BQT/" + quillet::revision());
    EXPECT_EQ(quillet::Platform::get_os_version(), u.release);
    EXPECT_EQ(quillet::Platform::get_name(), "");
    EXPECT_EQ(quillet::get_platform_name(), "");
    EXPECT_EQ(quillet::is_64bits(), sizeof(void*) == 8);
    EXPECT_EQ(quillet::Platform::get_bitness(), quillet::is_64bits() ? "64bit" : "32bit");
    EXPECT_EQ(quillet::get_windows_version(), "") << "off Windows: no edition and no release";
}

TEST(BrovalDomain, IsTheFirstLabelOfTheNetworkLocation) {
    struct Case {
        const char* url;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"https://acme.broval.example", "acme"},
        {"https://acme.broval.example/fs/path?x=1", "acme"},
        {"https://acme.broval.example:8443/", "acme"},
        {"https://localhost:8443/path", "localhost:8443"},
        {"HTTPS://Acme.Broval.Example", "Acme"},
        {"https://acme", "acme"},
        {"//acme.broval.example/x", "acme"},
        {"https://user:secret@acme.broval.example", "acme"},
        {"acme.broval.example/path", std::nullopt},
        {"acme.broval.example:443", std::nullopt},
        {"https:acme.broval.example", std::nullopt},
        {"https:///only/path", std::nullopt},
        {"mailto:bob@acme.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(quillet::get_broval_domain(c.url), c.want) << c.url;
}

TEST(WindowsEdition, GradesTheRunningVersionByTheTable) {
    struct Case {
        WinVersion running;
        const char* release;
        const char* want;
    };
    const Case cases[] = {
        {{1, 10, 0, 19045}, "10", "10"},
        {{1, 10, 0, 10240}, "10", "10"},
        {{1, 10, 0, 22000}, "10", "11"},
        {{1, 10, 0, 22631}, "10", "11"},
        {{1, 6, 3, 9600}, "8.1", "8.1"},
        {{1, 6, 1, 7601}, "7", "7 (SP1)"},
        {{1, 6, 1, 7600}, "7", "7"},
        {{2, 10, 0, 17763}, "post2012Server", "Server 2019"},  // domain controller
        {{3, 10, 0, 17763}, "post2012Server", "Server 2019"},  // member server
        {{3, 10, 0, 20348}, "post2012Server", "Server 2022"},
        {{3, 10, 0, 14393}, "post2012Server", "Server 2016"},
        {{3, 6, 3, 9600}, "2012ServerR2", "Server 2012 R2"},
        {{1, 6, 0, 6002}, "Vista", "Vista"},
        {{0, 0, 0, 0}, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quillet::windows_edition_name(c.running, c.release), c.want)
            << c.running.product_type << " " << c.running.major << "." << c.running.minor << "."
            << c.running.build;
    }
}
