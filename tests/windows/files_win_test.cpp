// The Windows file layer and folder lookup, run for real: names outside the ANSI code page, paths
// longer than MAX_PATH, rename without replace, file times, the profile folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "util/fs_native.hpp"
#include "util/fs_native_win.hpp"
#include "util/paths.hpp"

namespace nf = quillet::native_fs;

namespace {

// Letters of several scripts: no ANSI code page holds them all, so a narrow (ANSI) call would
// turn some into "?".
const std::string kWideName = "Zo\xC3\xAB_\xE6\x97\xA5\xE6\x9C\xAC_\xCE\xA8_\xF0\x9F\x98\x80";

std::wstring temp_root() {
    wchar_t buf[MAX_PATH + 1];
    // The returned length leaves out the terminator, and the path ends in a backslash, so TempDir
    // appends its name directly.
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    return std::wstring(buf, n);
}

// Removes a folder and everything in it through the extended-length form, which the deep
// folders of the long-path test need (the standard library's removal stops at MAX_PATH there).
void remove_tree(const std::wstring& extended) {
    WIN32_FIND_DATAW entry;
    const HANDLE find = ::FindFirstFileW((extended + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        // Children go first, since RemoveDirectoryW takes only an empty folder. Results are
        // ignored, so one file that cannot be deleted does not stop the rest. The search handle is
        // closed before the folder goes, as an open one can hold it.
        do {
            const std::wstring name = entry.cFileName;
            // Following "." would recurse without end, and ".." would climb out and delete the
            // parent.
            if (name == L"." || name == L"..") continue;
            const std::wstring child = extended + L"\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(child);
            } else {
                ::SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(child.c_str());
            }
        } while (::FindNextFileW(find, &entry));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(extended.c_str());
}

// A new folder under the system's temporary folder, removed with everything in it. Wine reuses
// process ids from run to run, so the name also carries the time.
class TempDir {
  public:
    TempDir() {
        // Tells apart folders made by one process within the same clock tick.
        static int counter = 0;
        path_ = nf::win::narrow(temp_root()) + "qlt-" + std::to_string(::GetCurrentProcessId()) +
                "-" + std::to_string(::GetTickCount64()) + "-" + std::to_string(++counter);
        // make_dir returns a std::error_code, which is false on success, so EXPECT_FALSE means
        // that the call went through. The other nf calls checked this way read the same.
        EXPECT_FALSE(nf::make_dir(path_));
    }
    ~TempDir() { remove_tree(L"\\\\?\\" + nf::win::widen(path_)); }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

  private:
    std::string path_;
};

void write_text(const std::string& path, const std::string& text) {
    std::error_code ec;
    // The ASSERT below leaves only this helper, not the calling test, which goes on to its own
    // checks.
    nf::File f = nf::File::open(
        path, {.read = false, .write = true, .create = nf::Create::create_or_truncate}, ec);
    ASSERT_TRUE(f) << path << ": " << ec.message();
    f.write_all(text.data(), text.size());
    EXPECT_FALSE(f.close());
}

std::optional<std::string> read_text(const std::string& path) {
    std::error_code ec;
    nf::File f = nf::File::open(path, {}, ec);
    // nullopt means that the file could not be opened, an empty string that it is there but empty;
    // the tests rely on the difference.
    if (!f) return std::nullopt;
    std::string out;
    char buf[256];
    while (const std::size_t n = f.read(buf, sizeof buf)) out.append(buf, n);
    return out;
}

// True when the folder holds an entry of exactly this name, as the wide API lists it.
bool listed_by_wide_api(const std::string& dir, const std::string& name) {
    WIN32_FIND_DATAW data{};
    HANDLE h = ::FindFirstFileW((nf::win::long_path(dir) + L"\\*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    do {
        // Compares the whole name as UTF-8 bytes, so a letter turned into "?" is no match.
        if (nf::win::narrow(data.cFileName) == name) found = true;
    } while (!found && ::FindNextFileW(h, &data));
    ::FindClose(h);
    return found;
}

// Sets (or with nullopt removes) an environment variable for the test's scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(nf::win::widen(name)) {
        wchar_t buf[32768];
        // The result is the length without the terminator. 0 leaves old_ empty, and the destructor
        // then removes the variable; 32768 characters hold the longest value Windows allows.
        const DWORD n = ::GetEnvironmentVariableW(name_.c_str(), buf, 32768);
        if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
        ::SetEnvironmentVariableW(name_.c_str(), value ? nf::win::widen(*value).c_str() : nullptr);
    }
    ~ScopedEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

  private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

}  // namespace

TEST(WinLongPath, PrefixOnlyWhereTheLimitWouldBite) {
    const std::string long_tail(300, 'a');
    struct Case {
        std::string in;
        std::wstring out;
    };
    const Case cases[] = {
        {"C:\\short\\name.txt", L"C:\\short\\name.txt"},
        {"C:/mixed/slashes.txt", L"C:\\mixed\\slashes.txt"},
        {"C:\\x\\" + long_tail, L"\\\\?\\C:\\x\\" + std::wstring(300, L'a')},
        {"C:\\x\\y\\..\\" + long_tail, L"\\\\?\\C:\\x\\" + std::wstring(300, L'a')},
        {"\\\\server\\share\\" + long_tail,
         L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L'a')},
        {"\\\\?\\C:\\x\\" + long_tail, L"\\\\?\\C:\\x\\" + std::wstring(300, L'a')},
    };
    for (const auto& c : cases) EXPECT_EQ(nf::win::long_path(c.in), c.out) << c.in;
}

TEST(WinFiles, NamesOutsideTheAnsiCodePageArriveWhole) {
    TempDir dir;
    const std::string path = dir / (kWideName + ".txt");
    write_text(path, "body");
    // Writing and reading through nf alone could agree on a mangled name, so the folder is listed
    // by the system's own call.
    EXPECT_TRUE(listed_by_wide_api(dir.path(), kWideName + ".txt"));
    EXPECT_EQ(read_text(path), "body");

    std::error_code ec;
    const auto st = nf::status(path, false, ec);
    ASSERT_TRUE(st) << ec.message();
    EXPECT_TRUE(st->is_regular());
    EXPECT_EQ(st->size, 4);

    // The same name through the std::filesystem bridge of the shared code.
    EXPECT_TRUE(std::filesystem::exists(nf::to_path(path)));
    EXPECT_EQ(nf::from_path(nf::to_path(path)), path);
}

TEST(WinFiles, OpenModesAndErrors) {
    TempDir dir;
    const std::string path = dir / "f.txt";
    std::error_code ec;
    EXPECT_FALSE(nf::File::open(path, {}, ec));
    EXPECT_TRUE(nf::is_not_found(ec)) << ec.message();

    write_text(path, "first");
    EXPECT_FALSE(nf::File::open(path, {.write = true, .create = nf::Create::create_new}, ec));
    EXPECT_EQ(ec, std::errc::file_exists);

    // Kept as it is by open_or_create, emptied by create_or_truncate (also with no_follow).
    {
        nf::File f =
            nf::File::open(path, {.write = true, .create = nf::Create::open_or_create}, ec);
    }
    EXPECT_EQ(read_text(path), "first");
    {
        nf::File f = nf::File::open(
            path, {.write = true, .create = nf::Create::create_or_truncate, .no_follow = true}, ec);
        ASSERT_TRUE(f) << ec.message();
    }
    // Nothing was written after the open, so the empty string shows that opening alone emptied the
    // file; nullopt would mean it cannot be opened.
    EXPECT_EQ(read_text(path), "");

    EXPECT_EQ(nf::make_dir(dir.path()), std::errc::file_exists);
    EXPECT_FALSE(nf::remove_file(path));
    EXPECT_TRUE(nf::is_not_found(nf::remove_file(path)));
}

TEST(WinFiles, RenameWithoutReplaceNeverOverwrites) {
    TempDir dir;
    const std::string from = dir / (kWideName + "-from");
    const std::string to = dir / (kWideName + "-to");
    write_text(from, "new work");
    write_text(to, "old work");

    EXPECT_EQ(nf::rename_noreplace(from, to), std::errc::file_exists);
    EXPECT_EQ(read_text(from), "new work");
    EXPECT_EQ(read_text(to), "old work");

    const std::string free = dir / (kWideName + "-free");
    EXPECT_FALSE(nf::rename_noreplace(from, free));
    EXPECT_EQ(read_text(free), "new work");
    EXPECT_FALSE(read_text(from));

    // The replacing rename does replace.
    EXPECT_FALSE(nf::rename_replace(free, to));
    EXPECT_EQ(read_text(to), "new work");
    // The source was moved away above while the target exists; the missing source is reported, not
    // the taken name.
    EXPECT_TRUE(nf::is_not_found(nf::rename_noreplace(free, to)));
}

TEST(WinFiles, TimesAndIdentity) {
    TempDir dir;
    const std::string path = dir / (kWideName + ".dat");
    write_text(path, "12345");
    // The access time comes first, then the modification time, as the checks below show.
    ASSERT_FALSE(nf::set_times(path, 1'600'000'000, 1'500'000'000));

    std::error_code ec;
    const auto st = nf::status(path, true, ec);
    ASSERT_TRUE(st) << ec.message();
    EXPECT_EQ(st->atime.sec, 1'600'000'000);
    EXPECT_EQ(st->mtime, (nf::Time{1'500'000'000, 0}));
    // 1.5 billion seconds times 10^9 is 1.5 * 10^18, which needs 64 bits, hence the LL.
    EXPECT_EQ(st->mtime_ns(), 1'500'000'000LL * 1'000'000'000);

    // The open file and its path describe the same file; a write changes its content state.
    std::error_code open_ec;
    nf::File f = nf::File::open(path, {.read = true, .write = true}, open_ec);
    ASSERT_TRUE(f) << open_ec.message();
    const nf::Info before = f.info();
    EXPECT_TRUE(nf::same_content_state(before, *nf::status(path, false, ec)));
    f.rewind();
    // One byte is overwritten in place, so the size stays 5 and cannot give the change away; the
    // modification time has to. The time set above lies years back, so the new one differs without
    // waiting.
    f.write_all("X", 1);
    f.sync();
    const nf::Info after = f.info();
    EXPECT_EQ(after.ino, before.ino);
    EXPECT_FALSE(nf::same_content_state(before, after));
    EXPECT_NE(after.mtime, before.mtime);
}

TEST(WinFiles, PathsLongerThanMaxPath) {
    TempDir dir;
    std::string deep = dir.path();
    // Each level adds 61 bytes: a separator, 19 for kWideName, a hyphen and 40 letters. From 60
    // bytes, six levels give 426. Each single name stays under the usual 255-character limit, so
    // only the limit on the whole path is passed.
    while (deep.size() < 400) {
        deep += "\\" + kWideName + "-" + std::string(40, 'd');
        ASSERT_FALSE(nf::make_dir(deep)) << deep.size();
    }
    const std::string path = deep + "\\" + kWideName + ".txt";
    // The loop counts UTF-8 bytes but Windows counts UTF-16 units, 53 a level, so the length is
    // checked again after widening.
    ASSERT_GT(nf::win::widen(path).size(), 260u);
    write_text(path, "deep");
    EXPECT_EQ(read_text(path), "deep");
    std::error_code ec;
    ASSERT_TRUE(nf::status(path, false, ec)) << ec.message();
    EXPECT_FALSE(nf::set_times(path, 1'700'000'000, 1'700'000'000));
    EXPECT_EQ(nf::status(path, false, ec)->mtime.sec, 1'700'000'000);
    const std::string moved = deep + "\\moved.txt";
    EXPECT_FALSE(nf::rename_noreplace(path, moved));
    EXPECT_FALSE(nf::remove_file(moved));
}

TEST(WinFiles, AnonymousTemporaryFileReadsBack) {
    std::error_code ec;
    nf::File f = nf::open_anonymous_temp(ec);
    ASSERT_TRUE(f) << ec.message();
    f.write_all("spooled", 7);
    // Writing leaves the position at the end; without this the read would find nothing.
    f.rewind();
    char buf[16] = {};
    EXPECT_EQ(f.read(buf, sizeof buf), 7u);
    EXPECT_EQ(std::string(buf, 7), "spooled");
}

TEST(WinFolders, ProfileWithANameOutsideTheAnsiCodePage) {
    TempDir dir;
    const std::string profile = dir / kWideName;
    ASSERT_FALSE(nf::make_dir(profile));
    // Declared after dir, so both variables are restored before the folder is removed. HOME is
    // cleared so that it cannot supply the answer.
    ScopedEnv user_profile("USERPROFILE", profile);
    ScopedEnv home("HOME", std::nullopt);

    EXPECT_EQ(nf::env("USERPROFILE"), profile);
    EXPECT_EQ(quillet::home_dir(), profile);

    // Without profile\AppData\Local the older folder is used.
    auto layout = quillet::current_folder_layout();
    EXPECT_EQ(layout.config_dir, profile + "\\Application Data\\BrovalQuillet");

    ASSERT_FALSE(nf::make_dir(profile + "\\AppData"));
    ASSERT_FALSE(nf::make_dir(profile + "\\AppData\\Local"));
    // The layout follows what is on disk at the time of the call: with AppData\Local now there,
    // the same USERPROFILE gives another folder.
    layout = quillet::current_folder_layout();
    EXPECT_EQ(layout.config_dir, profile + "\\AppData\\Local\\BrovalQuillet");
    EXPECT_EQ(layout.temp_dir, profile + "\\AppData\\Local\\BrovalQuillet\\temp");

    // The folders are made where the name says, not under a name mangled by the code page.
    EXPECT_EQ(quillet::get_temp_folder(), layout.temp_dir);
    EXPECT_TRUE(listed_by_wide_api(profile + "\\AppData\\Local\\BrovalQuillet", "temp"));
    EXPECT_TRUE(listed_by_wide_api(dir.path(), kWideName));
    EXPECT_EQ(quillet::get_db_path(), layout.config_dir + "\\broval_edit.db");
}

TEST(WinFolders, HomeFallsBackToHomeThenTheShellProfile) {
    ScopedEnv user_profile("USERPROFILE", std::nullopt);
    {
        // The inner scope puts HOME back before the outer object clears it. Nothing here makes
        // this folder: home_dir() returns the value as it stands.
        ScopedEnv home("HOME", "C:\\home\\" + kWideName);
        EXPECT_EQ(quillet::home_dir(), "C:\\home\\" + kWideName);
    }
    ScopedEnv home("HOME", std::nullopt);
    // With both variables gone, the account's own profile is the last source, and it must be a
    // real folder.
    const auto shell_profile = nf::account_home();
    ASSERT_TRUE(shell_profile);
    EXPECT_EQ(quillet::home_dir(), *shell_profile);
    std::error_code ec;
    const auto st = nf::status(*shell_profile, true, ec);
    ASSERT_TRUE(st) << *shell_profile << ": " << ec.message();
    EXPECT_TRUE(st->is_directory());
}
