// File primitives on Windows: wide-character calls, UTF-8 paths converted to UTF-16, the "\\?\"
// prefix for paths longer than MAX_PATH. See fs_native.hpp for what each choice stands in for.
#include <io.h>
#include <shlobj.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "util/fs_native.hpp"
#include "util/fs_native_win.hpp"

namespace quillet::native_fs {

namespace win {

// Implements the same file layer with wide-character Windows calls. UTF-8 paths go through
// long_path before the path functions and File::open hand them to the system, and last_error maps
// the usual Windows codes to generic conditions, so callers compare errors as on other systems.
// Status, whether from a path or an open File, is gathered by info_of_handle, with a lookup by
// name as the path form's second try. A File keeps its HANDLE as an integer and owns it until
// close. GetLastError must be read before another call can replace its value.
std::wstring long_path(std::string_view utf8) {
    std::wstring w = widen(utf8);
    for (auto& c : w)
        if (c == L'/') c = L'\\';
    // MAX_PATH (260) includes the final zero, so 259 characters still go unprefixed. A name that
    // already has the prefix is left alone, since a second one would spoil it.
    if (w.size() < MAX_PATH || w.rfind(L"\\\\?\\", 0) == 0) return w;
    // The prefix turns off the system's own clean-up of the name, so "." and ".." are resolved
    // first; only absolute names can take it.
    const DWORD need = ::GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (need == 0) return w;
    // The first call's count includes the final zero, the second call's does not: for a full name
    // of 300 characters need is 301 and got is 300. A got of need or more means that the name no
    // longer fits.
    std::wstring full(need, L'\0');
    const DWORD got = ::GetFullPathNameW(w.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return w;
    full.resize(got);
    // A long share name swaps its two leading backslashes for the UNC form: \\server\share\a
    // becomes \\?\UNC\server\share\a, while a long drive name C:\a becomes \\?\C:\a in the next
    // step.
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return w;
}

// Groups Windows codes under the generic conditions that is_not_found and callers test. A code
// outside the list keeps its number in the system category.
std::error_code error_from(unsigned long code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_DIRECTORY:
            return std::make_error_code(std::errc::not_a_directory);
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return std::make_error_code(std::errc::file_exists);
        case ERROR_ACCESS_DENIED:
            return std::make_error_code(std::errc::permission_denied);
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return std::make_error_code(std::errc::device_or_resource_busy);
        case ERROR_NOT_SAME_DEVICE:
            return std::make_error_code(std::errc::cross_device_link);
        case ERROR_DIR_NOT_EMPTY:
            return std::make_error_code(std::errc::directory_not_empty);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return std::make_error_code(std::errc::no_space_on_device);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return std::make_error_code(std::errc::not_enough_memory);
        case ERROR_FILENAME_EXCED_RANGE:
            return std::make_error_code(std::errc::filename_too_long);
        case 681:  // ERROR_STOPPED_ON_SYMLINK, missing from some SDK headers
        case ERROR_CANT_RESOLVE_FILENAME:
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        default:
            return {static_cast<int>(code), std::system_category()};
    }
}

std::error_code last_error() {
    return error_from(::GetLastError());
}

}  // namespace win

namespace {

using win::last_error;
using win::long_path;

// The code is taken before the exception is built, because building it may allocate and change the
// last error.
[[noreturn]] void throw_last(const char* what) {
    const std::error_code ec = last_error();
    throw std::system_error(ec, what);
}

HANDLE handle_of(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

// 100-nanosecond steps between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDelta = 116444736000000000LL;

// Division rounds toward zero, so times before 1970 are shifted to keep nsec from being negative:
// one tick before the epoch gives since -1, first sec 0 and rem -1, then sec -1 and rem 9,999,999,
// which is 999,999,900 ns.
Time time_of(std::int64_t ticks) {
    const std::int64_t since = ticks - kEpochDelta;
    std::int64_t sec = since / 10'000'000;
    std::int64_t rem = since % 10'000'000;
    if (rem < 0) {
        rem += 10'000'000;
        sec -= 1;
    }
    return {sec, static_cast<std::int32_t>(rem * 100)};
}

Time time_of(const FILETIME& ft) {
    return time_of(static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) |
                                             ft.dwLowDateTime));
}

// The inverse of time_of for whole seconds: 1 becomes 116444736010000000 ticks, split into two
// 32-bit halves.
FILETIME filetime_of(std::int64_t unix_seconds) {
    const std::uint64_t ticks = static_cast<std::uint64_t>(unix_seconds * 10'000'000 + kEpochDelta);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return ft;
}

// A link or a junction: a reparse point that stands for another name.
bool is_link_tag(DWORD tag) {
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

// Both tests are needed: the tag has a meaning only with the reparse attribute, and reparse points
// with other tags are treated as ordinary files or folders.
bool handle_is_link(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
    return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link_tag(tag.ReparseTag);
}

// Only the read-only attribute changes the permission bits: a read-only file gives 0100444, a
// writable folder 040777. Kind::other gets no file-type bits.
std::uint32_t mode_of(Kind kind, DWORD attributes) {
    const bool read_only = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    switch (kind) {
        case Kind::directory:
            return 0040000u | (read_only ? 0555u : 0777u);
        case Kind::symlink:
            return 0120000u | 0777u;
        case Kind::regular:
            return 0100000u | (read_only ? 0444u : 0666u);
        case Kind::other:
            break;
    }
    return read_only ? 0444u : 0666u;
}

// Fills r and returns true, or returns false with r untouched and the last error set. uid and gid
// are not written and keep their 0.
bool info_of_handle(HANDLE h, Info& r) {
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!::GetFileInformationByHandle(h, &bh)) return false;
    // Links are tested first, because a junction or a link to a folder also has the directory
    // attribute.
    if (handle_is_link(h))
        r.kind = Kind::symlink;
    else if (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        r.kind = Kind::directory;
    else if (::GetFileType(h) == FILE_TYPE_DISK)
        r.kind = Kind::regular;
    else
        r.kind = Kind::other;
    r.mode = mode_of(r.kind, bh.dwFileAttributes);
    r.dev = bh.dwVolumeSerialNumber;
    r.ino = (static_cast<std::uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
    r.nlink = bh.nNumberOfLinks;
    r.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) |
                                       bh.nFileSizeLow);
    r.atime = time_of(bh.ftLastAccessTime);
    r.mtime = time_of(bh.ftLastWriteTime);
    FILE_BASIC_INFO basic{};
    // Where the change time cannot be had, the write time takes its place, so ctime then adds
    // nothing to same_content_state.
    if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        r.ctime = time_of(basic.ChangeTime.QuadPart);
    else
        r.ctime = r.mtime;
    return true;
}

// Closes a handle when the scope ends.
struct HandleCloser {
    HANDLE h;
    ~HandleCloser() {
        if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    }
};

}  // namespace

std::optional<Info> status(const std::string& path, bool follow, std::error_code& ec) {
    const std::wstring w = long_path(path);
    // CreateFileW opens folders only with FILE_FLAG_BACKUP_SEMANTICS; the reparse flag makes it
    // open a link itself.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        HandleCloser closer{h};
        Info r;
        if (info_of_handle(h, r)) {
            ec.clear();
            return r;
        }
    }
    // Files that cannot be opened even for their attributes (some system files) are described
    // from their folder entry, without a file identity.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
        ec = last_error();
        return std::nullopt;
    }
    Info r;
    r.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? Kind::directory : Kind::regular;
    r.mode = mode_of(r.kind, data.dwFileAttributes);
    // This record has no link count, volume or file index, so the count is set to 1 and dev and
    // ino stay 0.
    r.nlink = 1;
    r.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                       data.nFileSizeLow);
    r.atime = time_of(data.ftLastAccessTime);
    r.mtime = time_of(data.ftLastWriteTime);
    r.ctime = r.mtime;
    ec.clear();
    return r;
}

std::error_code set_times(const std::string& path, std::int64_t atime, std::int64_t mtime) {
    const std::wstring w = long_path(path);
    HANDLE h = ::CreateFileW(w.c_str(), FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    HandleCloser closer{h};
    const FILETIME a = filetime_of(atime);
    const FILETIME m = filetime_of(mtime);
    if (!::SetFileTime(h, nullptr, &a, &m)) return last_error();
    return {};
}

// ---- File ----

File File::open(const std::string& path, const OpenOptions& options, std::error_code& ec) {
    DWORD access = 0;
    if (options.read) access |= GENERIC_READ;
    if (options.write) access |= GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    bool truncate_after = false;
    switch (options.create) {
        case Create::open_existing:
            disposition = OPEN_EXISTING;
            break;
        case Create::create_or_truncate:
            // With "no follow" a link must be refused before anything is emptied: open it as it
            // is, check, then truncate.
            disposition = options.no_follow ? OPEN_ALWAYS : CREATE_ALWAYS;
            truncate_after = options.no_follow;
            break;
        case Create::create_new:
            disposition = CREATE_NEW;
            break;
        case Create::open_or_create:
            disposition = OPEN_ALWAYS;
            break;
    }
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (options.no_follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    // Other programs may read, write, rename and delete the file while it is open, as on POSIX
    // systems; the handle is not inherited by child processes.
    const std::wstring w = long_path(path);
    HANDLE h =
        ::CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, flags, nullptr);
    // Only the handle tells failure: OPEN_ALWAYS and CREATE_ALWAYS set ERROR_ALREADY_EXISTS even
    // when they succeed on an existing file.
    if (h == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return File();
    }
    // From here f owns the handle, so the returns below close it; the error code is taken before
    // that happens.
    File f(reinterpret_cast<std::intptr_t>(h));
    if (options.no_follow && handle_is_link(h)) {
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return File();
    }
    if (truncate_after) {
        // The zeroed record puts the end of file at byte 0, which empties a file that OPEN_ALWAYS
        // opened with its content.
        FILE_END_OF_FILE_INFO eof{};
        if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) {
            ec = last_error();
            return File();
        }
    }
    ec.clear();
    return f;
}

std::size_t File::read(void* data, std::size_t size) {
    // ReadFile counts in 32 bits, so a larger request is cut: asking for 3 GiB reads at most
    // 2,147,483,647 bytes, and the caller has to read on as after any short read.
    const DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), data, want, &got, nullptr)) {
        if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
        throw_last("ReadFile");
    }
    return got;
}

void File::write_all(const void* data, std::size_t size) {
    if (!try_write_all(data, size)) throw_last("WriteFile");
}

bool File::try_write_all(const void* data, std::size_t size) noexcept {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const DWORD want = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
        DWORD put = 0;
        // A write that reports success but takes nothing also ends the loop, which could otherwise
        // repeat forever.
        if (!::WriteFile(handle_of(handle_), p, want, &put, nullptr) || put == 0) return false;
        p += put;
        size -= put;
    }
    return true;
}

void File::rewind() {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(handle_of(handle_), zero, nullptr, FILE_BEGIN))
        throw_last("SetFilePointerEx");
}

Info File::info() const {
    Info r;
    if (!info_of_handle(handle_of(handle_), r)) throw_last("GetFileInformationByHandle");
    return r;
}

// FlushFileBuffers needs a handle opened for writing, so a File opened only to read makes this
// throw.
void File::sync() {
    if (!::FlushFileBuffers(handle_of(handle_))) throw_last("FlushFileBuffers");
}

std::error_code File::set_mode(unsigned) {
    return {};
}

std::error_code File::close() noexcept {
    const std::intptr_t h = std::exchange(handle_, kInvalid);
    if (h == kInvalid) return {};
    if (!::CloseHandle(handle_of(h))) return last_error();
    return {};
}

File open_anonymous_temp(std::error_code& ec) {
    wchar_t dir[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) {
        ec = last_error();
        return File();
    }
    wchar_t name[MAX_PATH + 1];
    // With 0 as the number, GetTempFileNameW picks a free name and creates the empty file, which
    // is why the open below uses OPEN_EXISTING.
    if (::GetTempFileNameW(dir, L"qlb", 0, name) == 0) {
        ec = last_error();
        return File();
    }
    // The name exists only until the handle closes.
    HANDLE h =
        ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE | DELETE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Read before DeleteFileW, which may change it. The delete is needed because without an
        // open handle nothing else here removes the file.
        ec = last_error();
        ::DeleteFileW(name);
        return File();
    }
    ec.clear();
    return File(reinterpret_cast<std::intptr_t>(h));
}

std::error_code make_dir(const std::string& path, unsigned) {
    if (!::CreateDirectoryW(long_path(path).c_str(), nullptr)) return last_error();
    return {};
}

std::error_code remove_file(const std::string& path) {
    const std::wstring w = long_path(path);
    if (::DeleteFileW(w.c_str())) return {};
    const std::error_code ec = last_error();
    // A link to a folder is removed as a folder entry, never followed.
    const DWORD attributes = ::GetFileAttributesW(w.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (::RemoveDirectoryW(w.c_str())) return {};
        return last_error();
    }
    // DeleteFileW reports a plain folder as access denied; the clearer code is given instead.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::make_error_code(std::errc::is_a_directory);
    return ec;
}

// Without MOVEFILE_COPY_ALLOWED a move to another volume fails as cross_device_link; write-through
// returns only once the move is on the disk.
std::error_code rename_replace(const std::string& from, const std::string& to) {
    if (!::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_error();
    return {};
}

std::error_code rename_noreplace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING an existing target (a link too) is refused; without
    // MOVEFILE_COPY_ALLOWED another volume is refused and the caller copies.
    if (!::MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return last_error();
    return {};
}

std::error_code sync_dir(const std::string&) {
    return {};
}

std::error_code restrict_dir(const std::string&) {
    return {};
}

std::optional<std::string> env(const char* name) {
    const std::wstring wname = win::widen(name);
    const DWORD need = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    // The count includes the final zero: 0 means unset and 1 means empty, and both give no value.
    if (need <= 1) return std::nullopt;
    std::wstring value(need, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), need);
    // The variable can change between the two calls; if it has grown, got is the larger size
    // needed and no value is returned.
    if (got == 0 || got >= need) return std::nullopt;
    value.resize(got);
    return win::narrow(value);
}

std::optional<std::string> account_home() {
    // FOLDERID_Profile, spelled out so that no GUID library is needed at link time.
    static const GUID kProfile = {
        0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
    // The system allocates this text and the caller must free it, whether the call succeeds or
    // not, so the value is copied to out first.
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(kProfile, 0, nullptr, &raw);
    std::optional<std::string> out;
    if (SUCCEEDED(hr) && raw && *raw) out = win::narrow(raw);
    ::CoTaskMemFree(raw);
    return out;
}

// _read accepts at most INT_MAX bytes. The descriptor should be in binary mode, as text mode
// changes line ends and the byte count.
std::size_t fd_read(int fd, void* data, std::size_t size) {
    const unsigned want = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    const int n = ::_read(fd, data, want);
    if (n < 0) throw std::system_error(errno, std::generic_category(), "read");
    return static_cast<std::size_t>(n);
}

void fd_write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const unsigned want = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
        const int n = ::_write(fd, p, want);
        // A result of 0 does not set errno, so EIO is reported for it and the loop cannot repeat
        // forever.
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "write");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Takes a C runtime descriptor, not the HANDLE that a File holds.
int fd_close(int fd) noexcept {
    return ::_close(fd);
}

}  // namespace quillet::native_fs
