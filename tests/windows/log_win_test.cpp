// The log files on Windows with a log folder whose name lies outside the ANSI code page (a user
// profile "C:\Users\Жан"): the files are made in that folder, rotation renames them there, and a
// path argument is written as UTF-8.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "log/log.hpp"

namespace fs = std::filesystem;
namespace qlog = quillet::log;

namespace {

std::string utf8(const fs::path& p) {
    const auto text = p.u8string();
    return std::string(text.begin(), text.end());
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class NonAnsiLogFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                (L"quillet-\u0416\u0430\u043d-" + std::to_wstring(::GetCurrentProcessId()));
        folder_ = root_ / L"\u65e5\u672c" / L"logs";  // made by init
    }
    void TearDown() override {
        qlog::shutdown();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_, folder_;
};

TEST_F(NonAnsiLogFolder, InitMakesTheFilesThereAndPathsAreWrittenAsUtf8) {
    qlog::init(qlog::INFO, {.folder = utf8(folder_), .capture_stderr = false});
    EXPECT_TRUE(fs::exists(folder_ / L"error.log"));
    EXPECT_TRUE(fs::exists(folder_ / L"access.log"));
    qlog::info("Editing {}", "CLIENT  ", fs::path(L"\u0416\u0430\u043d.docx"));
    qlog::shutdown();
    const std::string text = read_all(folder_ / L"error.log");
    EXPECT_NE(text.find("CLIENT   Editing \xD0\x96\xD0\xB0\xD0\xBD.docx"), std::string::npos)
        << text;
}

TEST_F(NonAnsiLogFolder, RotationRenamesInThatFolder) {
    fs::create_directories(folder_);
    const fs::path file = folder_ / L"r\u00e9.log";
    {
        qlog::RotatingFileHandler handler(utf8(file), false, 20, 2);
        for (int i = 0; i < 5; ++i) handler.emit("line " + std::to_string(i) + " 123456");
    }
    // A second 14-byte line would make the file reach 20 bytes: each line after the first starts
    // a new file, and two backups are kept.
    EXPECT_EQ(read_all(file), "line 4 123456\n");
    EXPECT_EQ(read_all(fs::path(file) += L".1"), "line 3 123456\n");
    EXPECT_EQ(read_all(fs::path(file) += L".2"), "line 2 123456\n");
    EXPECT_FALSE(fs::exists(fs::path(file) += L".3"));
}

}  // namespace
