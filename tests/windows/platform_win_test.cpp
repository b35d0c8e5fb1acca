// The Windows back end of the platform helpers on a real Windows (wine): the version the kernel
// reports and its edition, the composed lower-case form of names, the open-file check of a copy's
// folder, and the shell's open action.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "util/platform.hpp"
#include "util/platform_native.hpp"
#include "util/winver.hpp"
#include "windows/platform_win_test_support.hpp"

namespace {

using namespace quillet::wintest;

// ---- Version and edition ----

// A value of the registry key that records the installed system, independent of any version
// call; none when it is missing.
std::optional<std::wstring> registry_text(const wchar_t* key, const wchar_t* name) {
    wchar_t buf[256] = {};
    DWORD size = sizeof(buf);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return std::wstring(buf);
}

std::optional<DWORD> registry_number(const wchar_t* key, const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

constexpr const wchar_t* CURRENT_VERSION = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The installed system as the registry records it: (product type, major, minor, build) and the
// service pack.
std::pair<quillet::WinVersion, int> recorded_version() {
    quillet::WinVersion v;
    const auto type =
        registry_text(L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", L"ProductType");
    v.product_type = !type ? 0 : *type == L"WinNT" ? 1 : *type == L"LanmanNT" ? 2 : 3;
    // Windows 10 and later keep "6.3" in CurrentVersion for old programs and the real numbers
    // beside it.
    if (const auto major = registry_number(CURRENT_VERSION, L"CurrentMajorVersionNumber")) {
        v.major = static_cast<int>(*major);
        v.minor = static_cast<int>(
            registry_number(CURRENT_VERSION, L"CurrentMinorVersionNumber").value_or(0));
    } else if (const auto text = registry_text(CURRENT_VERSION, L"CurrentVersion")) {
        swscanf(text->c_str(), L"%d.%d", &v.major, &v.minor);
    }
    v.build = std::stoi(registry_text(CURRENT_VERSION, L"CurrentBuildNumber").value_or(L"0"));
    int service_pack = 0;
    if (const auto csd = registry_text(CURRENT_VERSION, L"CSDVersion"))
        swscanf(csd->c_str(), L"Service Pack %d", &service_pack);
    return {v, service_pack};
}

TEST(WindowsVersion, IsTheKernelsAndGradedByTheEditionTable) {
    const auto [recorded, service_pack] = recorded_version();
    const quillet::RunningWindows running = quillet::running_windows();
    EXPECT_EQ(running.version, recorded);
    EXPECT_EQ(running.service_pack, service_pack);

    // The edition is the table row of the running system: same kind of edition, same major and
    // minor version, and a build no later than the running one.
    const std::string edition = quillet::get_windows_version();
    const auto row = std::find_if(quillet::WIN_VERSIONS.begin(), quillet::WIN_VERSIONS.end(),
                                  [&](const auto& e) { return e.name == edition; });
    ASSERT_NE(row, quillet::WIN_VERSIONS.end()) << "not an edition of the table: " << edition;
    EXPECT_EQ(row->version.product_type, recorded.product_type == 3 ? 2 : recorded.product_type);
    EXPECT_EQ(row->version.major, recorded.major);
    EXPECT_EQ(row->version.minor, recorded.minor);
    EXPECT_LE(row->version.build, recorded.build);

    // The identification texts built on it.
    const std::string release = quillet::windows_release_text(recorded);
    EXPECT_EQ(quillet::detail::native_os_version(), release);
    EXPECT_EQ(quillet::detail::native_distribution(),
              release + " " + std::to_string(recorded.major) + "." +
                  std::to_string(recorded.minor) + "." + std::to_string(recorded.build) + " SP" +
                  std::to_string(service_pack));
    EXPECT_EQ(quillet::detail::native_host_os_text(), "Windows " + edition);
    EXPECT_EQ(quillet::detail::native_platform_name(), "Windows");
}

// ---- Names ----

TEST(CanonicalPath, ComposesAndLowerCasesNamesOutsideTheAnsiCodePage) {
    struct Case {
        std::wstring in;
        std::optional<std::wstring> want;
    };
    const Case cases[] = {
        // "e" and a combining acute accent: one composed character.
        {L"C:\\Users\\ZO\u00cb\\Cafe\u0301.DOCX", L"c:\\users\\zo\u00eb\\caf\u00e9.docx"},
        {L"\u0388\u0393\u0393\u03a1\u0391\u03a6\u039f.TXT",
         L"\u03ad\u03b3\u03b3\u03c1\u03b1\u03c6\u03bf.txt"},
        {L"\u041e\u0422\u0427\u0401\u0422 \u65e5\u672c.XLSX",
         L"\u043e\u0442\u0447\u0451\u0442 \u65e5\u672c.xlsx"},
        {L"\U0001F600 Plan.PPTX", L"\U0001F600 plan.pptx"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quillet::detail::native_canonical_path(narrow(c.in)), narrow(*c.want))
            << narrow(c.in);
    }
    EXPECT_EQ(quillet::detail::native_canonical_path("bad \xff name"), std::nullopt);
}

// ---- Open-file check ----

// Where the edited copy lies: a plain folder, and one with names outside the ANSI code page whose
// entries lie past MAX_PATH.
class OpenFileCheck : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        folder_ = plain_or_long_foreign(temp_, GetParam());
        ASSERT_FALSE(folder_.empty());
        copy_ = folder_ + L"\\" + (GetParam() ? FOREIGN : L"report") + L".docx";
        ASSERT_TRUE(write_file(copy_, "text"));
        ASSERT_TRUE(write_file(folder_ + L"\\README.txt", "about the copy"));
        if (GetParam()) {
            ASSERT_GT(copy_.size(), MAX_PATH);
        }
    }

    quillet::detail::DirectLockCheck check() const {
        return quillet::detail::native_direct_lock_check(narrow(copy_));
    }

    TempFolder temp_;
    std::wstring folder_;
    std::wstring copy_;
};

TEST_P(OpenFileCheck, AFolderOfFilesThatAllOpenIsNotHeld) {
    const auto r = check();
    EXPECT_TRUE(r.checked);
    EXPECT_FALSE(r.held);
    EXPECT_EQ(r.error, "");
    // An application that lets others read and write the file while it has it open does not
    // count either.
    HeldFile shared(copy_, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_FALSE(check().held);
}

TEST_P(OpenFileCheck, AnEntryThatCannotBeOpenedForSharedWritingHoldsTheCopy) {
    {
        HeldFile exclusive(copy_, 0);
        EXPECT_TRUE(check().held) << "the copy held without sharing";
    }
    {
        // The application's own lock file beside the copy, held for reading only by others.
        ASSERT_TRUE(write_file(folder_ + L"\\~$report.docx", "owner"));
        HeldFile lock(folder_ + L"\\~$report.docx", FILE_SHARE_READ);
        EXPECT_TRUE(check().held) << "a lock file held beside the copy";
    }
    EXPECT_FALSE(check().held) << "everything let go";

    ASSERT_TRUE(CreateDirectoryW(extended(folder_ + L"\\sub").c_str(), nullptr));
    EXPECT_TRUE(check().held) << "a sub-folder";
}

TEST_P(OpenFileCheck, AReadOnlyEntryHoldsTheCopy) {
    const std::wstring readme = folder_ + L"\\README.txt";
    ASSERT_TRUE(SetFileAttributesW(extended(readme).c_str(), FILE_ATTRIBUTE_READONLY));
    {
        // wine run by root opens read-only files for writing like any other.
        const HANDLE probe = CreateFileW(extended(readme).c_str(), GENERIC_WRITE, 0, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
            GTEST_SKIP() << "this system lets the user write read-only files";
        }
    }
    EXPECT_TRUE(check().held);
}

TEST_P(OpenFileCheck, AFolderThatCannotBeListedIsNotHeldAndSaysWhy) {
    const std::wstring gone = folder_ + L"\\gone\\" + FOREIGN + L".docx";
    const auto r = quillet::detail::native_direct_lock_check(narrow(gone));
    EXPECT_TRUE(r.checked);
    EXPECT_FALSE(r.held);
    EXPECT_NE(r.error, "");
}

INSTANTIATE_TEST_SUITE_P(Folders, OpenFileCheck, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LongForeign" : "Plain"; });

// ---- Opening in the associated application ----

TEST(OpenFile, RaisesTheWindowsErrorWhenTheShellCannotOpen) {
    TempFolder temp;
    const std::wstring unknown = temp.wpath() + L"\\" + FOREIGN + L".quillet-no-such-type";
    ASSERT_TRUE(write_file(unknown, "x"));
    struct Case {
        std::wstring path;
        int code;
    };
    const Case cases[] = {
        {unknown, ERROR_NO_ASSOCIATION},
        {temp.wpath() + L"\\" + FOREIGN + L" missing.txt", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        try {
            quillet::detail::native_open_file(narrow(c.path), std::nullopt);
            ADD_FAILURE() << "opened " << narrow(c.path);
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::error_code(c.code, std::system_category())) << e.what();
        }
    }
}

}  // namespace
