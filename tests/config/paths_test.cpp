#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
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
        EXPECT_EQ(l.rescue_dir, "/h/Desktop/Broval Quillet Failed Uploads");
    }
}

TEST(Paths, FoldersUnderHomeAreCreatedOnDemand) {
    quillet::testing::ScopedHome home;
    const fs::path config = home.dir() / "BrovalQuillet";
    EXPECT_EQ(quillet::get_temp_folder(false), (config / "temp").string());
    EXPECT_FALSE(fs::exists(config));
    EXPECT_EQ(quillet::get_log_folder(), (config / "logs").string());
    EXPECT_TRUE(fs::is_directory(config / "logs"));
    EXPECT_EQ(quillet::get_db_path(), (config / "broval_edit.db").string());
    EXPECT_EQ(quillet::get_config_file_path(), (config / "config.txt").string());
}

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
    EXPECT_GT(seen.size(), 45u);
    EXPECT_THAT(quillet::get_random_string(12, "ab"), ::testing::MatchesRegex("[ab]{12}"));
    EXPECT_EQ(quillet::get_random_string(0), "");
}

TEST(RandomNames, UuidIsVersion4LowerCase) {
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string u = quillet::generate_uuid();
        EXPECT_TRUE(std::regex_match(u, form)) << u;
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
