// The hosts file on a real Windows (wine): found under SystemRoot, edited with CR LF line ends
// through wide-character calls (names outside the ANSI code page, paths past MAX_PATH), and left
// as it was when it is too large, cannot be read or cannot be replaced.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

#include "hosts_file/update_hosts.hpp"
#include "windows/platform_win_test_support.hpp"

namespace {

using namespace quillet::wintest;
using ::testing::HasSubstr;

const std::string kName = "svc.quillet.test";

std::optional<std::wstring> environment(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

// Sets SystemRoot (or removes it) while the object lives.
class ScopedSystemRoot {
  public:
    explicit ScopedSystemRoot(const std::optional<std::wstring>& value)
        : saved_(environment(L"SystemRoot")) {
        SetEnvironmentVariableW(L"SystemRoot", value ? value->c_str() : nullptr);
    }
    ~ScopedSystemRoot() {
        SetEnvironmentVariableW(L"SystemRoot", saved_ ? saved_->c_str() : nullptr);
    }
    ScopedSystemRoot(const ScopedSystemRoot&) = delete;
    ScopedSystemRoot& operator=(const ScopedSystemRoot&) = delete;

  private:
    std::optional<std::wstring> saved_;
};

// The names in a folder, to find left-over temporary files.
std::vector<std::wstring> entries(const std::wstring& folder) {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW entry{};
    const HANDLE find = FindFirstFileW((extended(folder) + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") out.push_back(name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return out;
}

TEST(HostsPathWin, IsTheEtcFolderOfTheSystemRoot) {
    const auto root = environment(L"SystemRoot");
    ASSERT_TRUE(root);
    std::ostringstream err;
    EXPECT_EQ(quillet::etc_hosts_path(err), narrow(*root) + "\\System32\\drivers\\etc\\hosts");
    EXPECT_EQ(err.str(), "");

    // Without SystemRoot the standard folder is taken; the system keeps its hosts file there.
    ScopedSystemRoot unset(std::nullopt);
    EXPECT_EQ(quillet::etc_hosts_path(err), "C:\\Windows\\System32\\drivers\\etc\\hosts");
    EXPECT_EQ(err.str(), "");
}

// A system root of its own, with names outside the ANSI code page and its hosts file past
// MAX_PATH; on another drive where there is one (wine maps Z: to the Unix root).
class HostsFileWin : public ::testing::Test {
  protected:
    static std::wstring parent() {
        return GetDriveTypeW(L"Z:\\") != DRIVE_NO_ROOT_DIR && exists(L"Z:\\tmp") ? L"Z:\\tmp" : L"";
    }
    void SetUp() override {
        ASSERT_TRUE(
            make_folders(temp_.wpath(), long_foreign_chain() + L"\\System32\\drivers\\etc"));
        root_ = temp_.wpath() + L"\\" + long_foreign_chain();
        etc_ = root_ + L"\\System32\\drivers\\etc";
        hosts_ = etc_ + L"\\hosts";
        ASSERT_GT(hosts_.size(), MAX_PATH);
    }

    int add() { return quillet::add_hosts_entry(narrow(hosts_), kName, err_); }
    int remove() { return quillet::remove_hosts_entry(narrow(hosts_), kName, err_); }

    TempFolder temp_{parent()};
    std::wstring root_, etc_, hosts_;
    std::ostringstream err_;
};

TEST_F(HostsFileWin, IsFoundUnderSystemRootAndEditedWithWindowsLineEnds) {
    ASSERT_TRUE(write_file(hosts_, "# hosts\r\n127.0.0.1   localhost\r\n\r\n"));
    ScopedSystemRoot root(root_);
    EXPECT_EQ(quillet::etc_hosts_path(err_), narrow(hosts_));

    const std::string with_entry =
        "# hosts\r\n127.0.0.1\tlocalhost\r\n\r\n127.0.0.1\t" + kName + "\r\n";
    EXPECT_EQ(add(), quillet::HOSTS_OK);
    EXPECT_EQ(read_file(hosts_), with_entry);
    EXPECT_EQ(add(), quillet::HOSTS_OK);
    EXPECT_EQ(read_file(hosts_), with_entry) << "added once";
    EXPECT_EQ(remove(), quillet::HOSTS_OK);
    EXPECT_EQ(read_file(hosts_), "# hosts\r\n127.0.0.1\tlocalhost\r\n\r\n");
    EXPECT_EQ(err_.str(), "");
    EXPECT_EQ(entries(etc_), std::vector<std::wstring>{L"hosts"});
}

TEST_F(HostsFileWin, NoRegularFileUnderSystemRootIsNamed) {
    ScopedSystemRoot root(root_);
    EXPECT_EQ(quillet::etc_hosts_path(err_), std::nullopt);
    EXPECT_EQ(err_.str(), "Hosts file does not exist: " + narrow(hosts_) + "\n");

    ASSERT_TRUE(CreateDirectoryW(extended(hosts_).c_str(), nullptr));
    err_.str("");
    EXPECT_EQ(quillet::etc_hosts_path(err_), std::nullopt) << "a folder";
    EXPECT_EQ(err_.str(), "Hosts file does not exist: " + narrow(hosts_) + "\n");
}

TEST_F(HostsFileWin, AFileLargerThanTheBoundIsNotReadNorRewritten) {
    ASSERT_TRUE(write_file(hosts_, "127.0.0.1 localhost\r\n"));
    {
        // Grown past the bound without writing it: the rest reads as zero bytes.
        const HANDLE h = CreateFileW(extended(hosts_).c_str(), GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        LARGE_INTEGER size{};
        size.QuadPart = static_cast<LONGLONG>(quillet::HOSTS_FILE_MAX_BYTES) + 1;
        EXPECT_TRUE(SetFilePointerEx(h, size, nullptr, FILE_BEGIN) && SetEndOfFile(h));
        CloseHandle(h);
    }
    EXPECT_EQ(add(), quillet::HOSTS_READ_FAILED);
    EXPECT_THAT(err_.str(),
                HasSubstr("Cannot read hosts file " + narrow(hosts_) + ": larger than"));
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(GetFileAttributesExW(extended(hosts_).c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.nFileSizeLow, quillet::HOSTS_FILE_MAX_BYTES + 1);
    EXPECT_EQ(entries(etc_), std::vector<std::wstring>{L"hosts"});
}

TEST_F(HostsFileWin, AFileHeldByAnotherProgramIsLeftAsItWas) {
    const std::string content = "127.0.0.1 localhost\r\n";
    ASSERT_TRUE(write_file(hosts_, content));
    {
        // Readable, but not to be replaced while it is open.
        HeldFile held(hosts_, FILE_SHARE_READ | FILE_SHARE_WRITE);
        EXPECT_EQ(add(), quillet::HOSTS_WRITE_FAILED);
        EXPECT_THAT(err_.str(), HasSubstr("Cannot write hosts file " + narrow(hosts_) + ": "));
    }
    EXPECT_EQ(read_file(hosts_), content);
    EXPECT_EQ(entries(etc_), std::vector<std::wstring>{L"hosts"});
    {
        // Not even readable.
        HeldFile held(hosts_, 0);
        err_.str("");
        EXPECT_EQ(remove(), quillet::HOSTS_READ_FAILED);
        EXPECT_THAT(err_.str(), HasSubstr("Cannot read hosts file " + narrow(hosts_) + ": "));
    }
    EXPECT_EQ(read_file(hosts_), content);

    // Let go, the same operation goes through.
    err_.str("");
    EXPECT_EQ(add(), quillet::HOSTS_OK);
    EXPECT_EQ(read_file(hosts_), "127.0.0.1\tlocalhost\r\n127.0.0.1\t" + kName + "\r\n");
}

}  // namespace
