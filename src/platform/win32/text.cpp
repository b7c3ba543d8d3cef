// Lower-casing on Windows: LCMapStringEx with the invariant locale, so the result does not
// depend on the user's language settings.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/platform.h"
#include "platform/win32/win32_util.h"

namespace vg::platform {

std::string to_lower(std::string_view s) {
    if (is_ascii(s)) return to_lower_ascii(s);
    const std::wstring w = win32::widen(s);
    if (w.size() > 0x7FFFFFFF) return utf8_lossy(s);
    const int n = static_cast<int>(w.size());
    int need = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), n, nullptr, 0,
                             nullptr, nullptr, 0);
    if (need <= 0) return utf8_lossy(s);
    std::wstring out(static_cast<size_t>(need), L'\0');
    need = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), n, out.data(), need,
                         nullptr, nullptr, 0);
    if (need <= 0) return utf8_lossy(s);
    out.resize(static_cast<size_t>(need));
    return win32::narrow(out);
}

}  // namespace vg::platform
