// The log files' Windows back end for real: a log file under a name outside the ANSI code page,
// appended to across opens, and the capture of standard error into the log.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "log/log_file.hpp"

namespace fs = std::filesystem;
using quillet::log::AppendFile;
using quillet::log::StderrCapture;

namespace {

class LogFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               (L"quillet-log-\u65e5\u672c-" + std::to_wstring(::GetCurrentProcessId()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

std::string utf8(const fs::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LogFolder, AppendsUnderANameOutsideTheAnsiCodePage) {
    const fs::path file = dir_ / L"error-\u0436\u00e9.log";
    {
        AppendFile f;
        ASSERT_TRUE(f.open(utf8(file)));
        EXPECT_EQ(f.size_at_open(), 0);
        EXPECT_EQ(f.write("first\n"), 6u);
    }
    AppendFile f;
    ASSERT_TRUE(f.open(utf8(file)));
    EXPECT_EQ(f.size_at_open(), 6);
    EXPECT_EQ(f.write("second\n"), 7u);
    // Others may read it while it is open, and rename it (rotation).
    EXPECT_EQ(read_all(file), "first\nsecond\n");
    f.close();
    EXPECT_FALSE(f.is_open());
    EXPECT_EQ(f.write("lost"), 0u);
    fs::rename(file, dir_ / L"error.log.1");
    EXPECT_TRUE(fs::exists(dir_ / L"error.log.1"));
}

TEST_F(LogFolder, AFolderThatDoesNotExistIsNoFile) {
    AppendFile f;
    EXPECT_FALSE(f.open(utf8(dir_ / L"missing" / L"x.log")));
    EXPECT_FALSE(f.is_open());
}

TEST(StandardErrorCapture, WhatIsWrittenToStandardErrorReachesTheReceiver) {
    std::mutex m;
    std::string got;
    {
        StderrCapture capture;
        ASSERT_TRUE(capture.start([&](std::string_view piece) {
            std::lock_guard g(m);
            got.append(piece);
        }));
        std::fprintf(stderr, "through the C library\n");
        std::fflush(stderr);
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "through the handle\n", 19, &written,
                    nullptr);
        capture.stop();  // everything written before is passed on before it returns
    }
    std::lock_guard g(m);
    EXPECT_EQ(got, "through the C library\nthrough the handle\n");
}

}  // namespace
