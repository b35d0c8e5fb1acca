// Helpers that the Windows back ends share: text conversion for the wide-character calls, owned
// handles and error texts.
#pragma once
#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "util/utf16_win.hpp"

namespace quillet::win {

using utf16::narrow;
using utf16::widen;

// The wide long-path form of a UTF-8 path (force_unc_windows), for the file calls that accept
// it: every path past MAX_PATH characters works with it.
std::wstring long_path(const std::string& utf8_path);

// The system's text for an error code, in UTF-8, without its trailing line end.
std::string error_text(DWORD code);

// A handle closed with the object.
class UniqueHandle {
  public:
    explicit UniqueHandle(HANDLE h = INVALID_HANDLE_VALUE) noexcept : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const noexcept { return h_; }
    bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    void reset() noexcept {
        if (valid()) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

  private:
    HANDLE h_;
};

// A folder search handle (FindFirstFileExW) closed with the object.
class FindHandle {
  public:
    explicit FindHandle(HANDLE h) noexcept : h_(h) {}
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    ~FindHandle() {
        if (valid()) FindClose(h_);
    }
    HANDLE get() const noexcept { return h_; }
    bool valid() const noexcept { return h_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE h_;
};

}  // namespace quillet::win
