// Fixtures of the Windows tests of the platform helpers, the temporary-file guard and the hosts
// file: folders and files made with the wide-character calls directly (not with the code under
// test), names outside the ANSI code page, and paths past MAX_PATH.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillet::wintest {

// Outside every ANSI code page: Greek, Cyrillic, Japanese and a character beyond the BMP.
inline const std::wstring FOREIGN =
    L"\u0388\u03b3\u03b3\u03c1\u03b1\u03c6\u03bf "
    L"\u041e\u0442\u0447\u0451\u0442 \u65e5\u672c\u8a9e "
    L"\U0001F600";

inline std::wstring widen(std::string_view s) {
    if (s.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

inline std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

// The extended-length form of an absolute drive path, for the fixtures' own calls.
inline std::wstring extended(const std::wstring& path) {
    return L"\\\\?\\" + path;
}

// Removes a file or a whole folder, read-only entries included.
inline void remove_tree(const std::wstring& path) {
    const std::wstring long_form = extended(path);
    const DWORD attributes = GetFileAttributesW(long_form.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    SetFileAttributesW(long_form.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(long_form.c_str());
        return;
    }
    WIN32_FIND_DATAW entry{};
    const HANDLE find = FindFirstFileW((long_form + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name != L"." && name != L"..") remove_tree(path + L"\\" + name);
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    RemoveDirectoryW(long_form.c_str());
}

// A new folder below `parent` (the user's temporary folder by default), removed with the object.
class TempFolder {
  public:
    explicit TempFolder(std::wstring parent = {}) {
        if (parent.empty()) {
            wchar_t buf[MAX_PATH + 1] = {};
            const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
            parent.assign(buf, n);
        }
        while (!parent.empty() && parent.back() == L'\\') parent.pop_back();
        static unsigned counter = 0;
        path_ = parent + L"\\quillet-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++counter);
        EXPECT_TRUE(CreateDirectoryW(extended(path_).c_str(), nullptr)) << GetLastError();
    }
    ~TempFolder() { remove_tree(path_); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::wstring& wpath() const { return path_; }
    std::string path() const { return narrow(path_); }

  private:
    std::wstring path_;
};

// Makes the folders of `path` below `base` one by one; true when all exist afterwards.
inline bool make_folders(const std::wstring& base, const std::wstring& relative) {
    std::wstring at = base;
    size_t start = 0;
    while (start <= relative.size()) {
        const size_t sep = relative.find(L'\\', start);
        at += L"\\" + relative.substr(start, sep - start);
        if (!CreateDirectoryW(extended(at).c_str(), nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
        if (sep == std::wstring::npos) break;
        start = sep + 1;
    }
    return true;
}

// A chain of folders with names outside the ANSI code page, long enough that a file in it lies
// past MAX_PATH (260 characters).
inline std::wstring long_foreign_chain() {
    std::wstring chain;
    for (int i = 0; i < 8; ++i) {
        if (i) chain += L"\\";
        chain += FOREIGN + L" " + std::to_wstring(i) + L" " + std::wstring(20, L'x');
    }
    return chain;
}

// The folder a parameterised test works in: `temp` itself, or with `long_foreign` the chain of
// long_foreign_chain() made below it. Empty when the chain cannot be made.
inline std::wstring plain_or_long_foreign(const TempFolder& temp, bool long_foreign) {
    if (!long_foreign) return temp.wpath();
    if (!make_folders(temp.wpath(), long_foreign_chain())) return {};
    return temp.wpath() + L"\\" + long_foreign_chain();
}

inline bool write_file(const std::wstring& path, std::string_view content) {
    const HANDLE h = CreateFileW(extended(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    const BOOL ok = WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &put, nullptr);
    CloseHandle(h);
    return ok && put == content.size();
}

inline std::string read_file(const std::wstring& path) {
    const HANDLE h = CreateFileW(extended(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<unreadable>";
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
}

inline bool exists(const std::wstring& path) {
    return GetFileAttributesW(extended(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A handle that the test holds open, closed with the object.
class HeldFile {
  public:
    HeldFile(const std::wstring& path, DWORD share)
        : h_(CreateFileW(extended(path).c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
        EXPECT_NE(h_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    ~HeldFile() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

  private:
    HANDLE h_;
};

}  // namespace quillet::wintest
