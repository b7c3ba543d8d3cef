// Lower-casing in the stand-in: towlower per code point under a C.UTF-8 locale object, so the
// process locale (set by nobody, "C") is never touched.
#include <locale.h>
#include <wctype.h>

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace vg::platform {

namespace {

locale_t utf8_locale() {
    // Made once and kept for the life of the process. When C.UTF-8 is missing, towlower_l
    // under the "C" locale still lowers ASCII.
    static const locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (l == static_cast<locale_t>(0))
            l = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
        return l;
    }();
    return loc;
}

}  // namespace

std::string to_lower(std::string_view s) {
    if (is_ascii(s)) return to_lower_ascii(s);
    std::u32string cps = utf8_to_utf32(s);
    const locale_t loc = utf8_locale();
    for (char32_t& c : cps) {
        if (loc != static_cast<locale_t>(0)) {
            c = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), loc));
        }
    }
    return utf32_to_utf8(cps);
}

}  // namespace vg::platform
