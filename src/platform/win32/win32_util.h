// Helpers shared by the Win32 implementation files: UTF-8 <-> UTF-16 at the API boundary, owned
// handles, and error values from GetLastError.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vg::platform::win32 {

inline std::wstring widen(std::string_view utf8) {
    std::u16string s = utf8_to_utf16(utf8);
    return std::wstring(s.begin(), s.end());
}

// Lossy: unpaired surrogates become U+FFFD.
inline std::string narrow(std::wstring_view w) {
    return utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

// False when `w` holds an unpaired surrogate.
inline bool is_valid_utf16(std::wstring_view w) {
    for (size_t i = 0; i < w.size(); ++i) {
        wchar_t c = w[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// A path as the wide, NUL-terminated text the API takes. A path with an embedded NUL cannot name
// a file: passing it on would silently act on its prefix (for "dir\..\0x" on dir's parent), so it
// is refused here (nullopt).
inline std::optional<std::wstring> wide_path(std::string_view utf8) {
    if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
    return widen(utf8);
}

inline OsError os_error(DWORD code) { return OsError{code, {}}; }
inline OsError invalid_name_error() { return OsError{ERROR_INVALID_NAME, {}}; }

// Closes a kernel handle when it goes out of scope.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(Handle&& o) noexcept : h_(o.release()) {}
    Handle& operator=(Handle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = o.release();
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE h = h_;
        h_ = nullptr;
        return h;
    }
    void reset(HANDLE h = nullptr) {
        if (valid()) CloseHandle(h_);
        h_ = h;
    }

  private:
    HANDLE h_ = nullptr;
};

}  // namespace vg::platform::win32
