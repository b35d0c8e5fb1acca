// The Windows back end of the temporary-file guard on a real Windows (wine): the attribute rule
// with real hidden, system and temporary files, folder listing, folder creation and the move that
// never replaces, with names outside the ANSI code page and paths past MAX_PATH.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "dataguard/dataguard.hpp"
#include "util/platform.hpp"
#include "windows/platform_win_test_support.hpp"

namespace {

using namespace quillet::wintest;
namespace detail = quillet::dataguard::detail;

// A plain folder, and one with names outside the ANSI code page whose entries lie past MAX_PATH.
class GuardFolder : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test builds a path on
        // an empty folder_, where "\name" would mean the root of the current drive.
        folder_ = plain_or_long_foreign(temp_, GetParam());
        ASSERT_FALSE(folder_.empty());
    }
    // A new file of the folder; its name carries FOREIGN in the long folder.
    std::wstring file(const std::wstring& stem, std::string_view content = "work") {
        const std::wstring path = folder_ + L"\\" + stem + (GetParam() ? L" " + FOREIGN : L"");
        // EXPECT and not ASSERT, since ASSERT returns without a value and this method must return
        // the path.
        EXPECT_TRUE(write_file(path, content));
        return path;
    }

    TempFolder temp_;
    std::wstring folder_;
};

TEST_P(GuardFolder, HiddenSystemAndTemporaryFilesAreTemporaryByTheirAttributes) {
    struct Case {
        const wchar_t* stem;
        DWORD attributes;  // set after the file is made; 0: left as made
        bool temporary;
    };
    // HIDDEN or SYSTEM is enough, alone or with other bits, while ARCHIVE or READONLY by itself
    // leaves a file real work.
    const Case cases[] = {
        {L"plain.docx", 0, false},
        {L"archived.docx", FILE_ATTRIBUTE_ARCHIVE, false},
        {L"read-only.docx", FILE_ATTRIBUTE_READONLY, false},
        {L"hidden.docx", FILE_ATTRIBUTE_HIDDEN, true},
        {L"system.docx", FILE_ATTRIBUTE_SYSTEM, true},
        {L"hidden-system.docx", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, true},
        {L"hidden-read-only.docx", FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, true},
    };
    for (const auto& c : cases) {
        const std::wstring path = file(c.stem);
        if (c.attributes) {
            ASSERT_TRUE(SetFileAttributesW(extended(path).c_str(), c.attributes));
        }
        // Read back and not taken from the table, since the system may keep other bits than were
        // set. With hidden and system alone the word is 2 + 4, so the reason reads "File
        // attributes: 6".
        const DWORD actual = GetFileAttributesW(extended(path).c_str());
        // The path goes in without extended(), so in the long folder the function has to cope with
        // the length itself.
        const auto verdict = detail::platform_temporary_reason(narrow(path), "");
        EXPECT_EQ(verdict.error, "") << narrow(c.stem);
        if (c.temporary) {
            // The reason names the attribute word in decimal.
            EXPECT_EQ(verdict.reason, "File attributes: " + std::to_string(actual))
                << narrow(c.stem);
        } else {
            EXPECT_EQ(verdict.reason, std::nullopt) << narrow(c.stem);
        }
        // Windows does not delete a read-only file, so the attributes are cleared before the
        // folder is cleaned away.
        SetFileAttributesW(extended(path).c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

TEST_P(GuardFolder, AFileMadeTemporaryIsTemporary) {
    const std::wstring path = folder_ + L"\\scratch" + (GetParam() ? FOREIGN : L"");
    // CREATE_NEW fails on a name already taken, so the attribute is sure to be asked for on a new
    // file.
    const HANDLE h = CreateFileW(extended(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    const DWORD actual = GetFileAttributesW(extended(path).c_str());
    if (!(actual & FILE_ATTRIBUTE_TEMPORARY))
        GTEST_SKIP() << "this system does not keep the temporary attribute";
    EXPECT_EQ(detail::platform_temporary_reason(narrow(path), "").reason,
              "File attributes: " + std::to_string(actual));
}

TEST_P(GuardFolder, AttributesThatCannotBeReadMakeRealWorkAndSayWhy) {
    // No file of this name is made, so reading its attributes fails. The verdict then leaves the
    // reason empty and fills the error: a file that cannot be judged is not called temporary.
    const auto verdict =
        detail::platform_temporary_reason(narrow(folder_ + L"\\missing " + FOREIGN), "");
    EXPECT_EQ(verdict.reason, std::nullopt);
    EXPECT_NE(verdict.error, "");
}

TEST_P(GuardFolder, ListsNamesWholeAndTellsFoldersApart) {
    // The folder made below is named FOREIGN and one file FOREIGN plus ".xlsx", so a name cut
    // short or a wrong folder flag shows up in the comparison.
    const std::wstring names[] = {L"plan.docx", FOREIGN + L".xlsx", L"\u00e9t\u00e9.txt"};
    for (const auto& n : names) ASSERT_TRUE(write_file(folder_ + L"\\" + n, "x"));
    ASSERT_TRUE(CreateDirectoryW(extended(folder_ + L"\\" + FOREIGN).c_str(), nullptr));

    auto entries = detail::list_folder(narrow(folder_), true);
    // The order of the listing is not under test, so both sides are sorted. Sorting the wanted
    // pairs gives the same order, as the names differ and the flag never decides.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& e : entries) got.emplace_back(e.name, e.is_folder);
    std::vector<std::pair<std::string, bool>> want{{narrow(FOREIGN), true}};
    for (const auto& n : names) want.emplace_back(narrow(n), false);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // A missing folder gives an empty list, not an exception.
    EXPECT_TRUE(detail::list_folder(narrow(folder_ + L"\\missing"), true).empty());
}

TEST_P(GuardFolder, MovesIntoNewFoldersPastMaxPathWithoutEverReplacing) {
    const std::wstring first = file(L"first.docx", "first");
    const std::wstring second = file(L"second.docx", "second");
    // The rescue folder's layout: user and domain, then the server path's folders.
    const std::wstring target_folder =
        temp_.wpath() + L"\\Desktop\\Failed\\bob@acme\\" + long_foreign_chain();
    const std::wstring target = target_folder + L"\\" + FOREIGN + L".docx";
    // Without this check a short path could pass and leave the long-path handling untried.
    ASSERT_GT(target.size(), MAX_PATH);

    // What the rescue move passes: long-path forms.
    detail::make_folders(quillet::force_unc(narrow(target_folder)));
    EXPECT_TRUE(exists(target_folder));
    // The plain form now names the folders just made through force_unc(), so both forms must lead
    // to the same place.
    EXPECT_NO_THROW(detail::make_folders(narrow(target_folder))) << "existing folders";

    EXPECT_FALSE(detail::entry_exists(narrow(target)));
    EXPECT_EQ(detail::move_noreplace(narrow(first), quillet::force_unc(narrow(target)), false),
              detail::PlaceResult::moved);
    EXPECT_TRUE(detail::entry_exists(narrow(target)));
    EXPECT_FALSE(detail::entry_exists(narrow(first)));
    EXPECT_EQ(read_file(target), "first");

    // A taken name comes back as a result and does not raise, unlike the failures in the next
    // test.
    EXPECT_EQ(detail::move_noreplace(narrow(second), narrow(target), false),
              detail::PlaceResult::target_exists);
    EXPECT_EQ(read_file(target), "first");
    EXPECT_EQ(read_file(second), "second") << "the source stays where it was";
}

TEST_P(GuardFolder, AFailedMoveOrFolderRaisesAndLeavesTheSource) {
    const std::wstring source = file(L"source.docx", "kept");
    // An ordinary file in the place of a parent folder makes both calls below fail, whatever
    // rights the account has.
    const std::wstring blocker = file(L"blocker", "a file where a folder should be");
    EXPECT_THROW(detail::make_folders(narrow(blocker + L"\\" + FOREIGN)), std::system_error);
    EXPECT_FALSE(exists(blocker + L"\\" + FOREIGN));

    EXPECT_THROW(detail::move_noreplace(narrow(source), narrow(blocker + L"\\x.docx"), false),
                 std::system_error);
    EXPECT_EQ(read_file(source), "kept");
}

INSTANTIATE_TEST_SUITE_P(Folders, GuardFolder, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "LongForeign" : "Plain"; });

TEST(GuardSeparators, BothSlashesSeparate) {
    EXPECT_EQ(detail::path_separators(), "\\/");
}

TEST(GuardRescueFolder, WhatWindowsRefusesInANameBecomesAnUnderscore) {
    // Each refused character becomes one underscore, so the length stays the same. Dots and spaces
    // are refused at the end of a name: the last three characters of "jdoe@acme. ." give "___",
    // and ".." gives "__".
    const std::pair<std::string, std::string> cases[] = {
        {"user1@acme", "user1@acme"},
        {"acme\\jdoe@acme", "acme_jdoe@acme"},
        {"acme/jdoe@acme", "acme_jdoe@acme"},
        {"c:d@files:8443", "c_d@files_8443"},
        {"<>\"|?*@acme", "______@acme"},
        {"jdoe@acme. .", "jdoe@acme___"},
        {"..", "__"},
    };
    for (const auto& [user_domain, folder] : cases)
        EXPECT_EQ(detail::rescue_folder_name(user_domain), folder) << user_domain;
}

}  // namespace
