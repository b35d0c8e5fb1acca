// A stand-in desktop application for the end-to-end run under wine, registered for a test file
// type: it opens the file it is given and holds it open without letting others write it (as an
// editor holding a document does), saves new content when told, and lets go when told.
//
//   quillet-win-editor.exe PATH
//
// It is told through marker files in the folder named by QUILLET_TEST_EDITOR_DIR, each named
// after the file's base name: it writes "opened-NAME" once it holds the file; "save-NAME"
// (its content is the new content) makes it save and write "saved-NAME"; "close-NAME" makes it
// let go, write "closed-NAME" and exit. Without word for ten minutes it lets go by itself.
#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace {

std::wstring env(const wchar_t* name) {
    wchar_t buf[32768];
    const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

std::optional<std::string> read_all(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(h);
    return out;
}

bool write_all(HANDLE h, const std::string& text) {
    DWORD put = 0;
    return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) &&
           put == text.size();
}

void mark(const std::wstring& path, const std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    write_all(h, text);
    CloseHandle(h);
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    const std::wstring path = argv[1];
    const std::wstring dir = env(L"QUILLET_TEST_EDITOR_DIR");
    if (dir.empty()) return 2;
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const std::wstring marker = dir + L"\\";

    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        mark(marker + L"failed-" + name, "cannot open: error " + std::to_string(GetLastError()));
        return 1;
    }
    mark(marker + L"opened-" + name, "");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    bool saved = false;
    while (!exists(marker + L"close-" + name) && std::chrono::steady_clock::now() < deadline) {
        if (!saved) {
            if (const auto content = read_all(marker + L"save-" + name)) {
                const bool ok = SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 &&
                                write_all(file, *content) && SetEndOfFile(file) &&
                                FlushFileBuffers(file);
                mark(marker + (ok ? L"saved-" : L"failed-") + name, "");
                saved = true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    CloseHandle(file);
    mark(marker + L"closed-" + name, "");
    return 0;
}
