// The JSON reader and writer on arbitrary text: a text the reader accepts is written, read again
// and written again; both readings must be the same value and both writings the same text. A
// refusal must point inside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/json.h"
#include "platform/platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vg;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto first = json::parse(text);
    if (!first) {
        const json::ParseError& e = first.error();
        fuzz::check(e.line >= 1 && e.column <= size, "error position inside the input",
                    e.to_string());
        fuzz::check(!e.description.empty(), "error has a description");
        return 0;
    }

    const std::string written = json::to_string(*first);
    fuzz::check(platform::is_valid_utf8(written), "written text is UTF-8", written);
    auto second = json::parse(written);
    if (!second) fuzz::fail("written text reads back", second.error().to_string() + "\n" + written);
    fuzz::check(*second == *first, "second reading equals the first", written);
    const std::string rewritten = json::to_string(*second);
    fuzz::check(rewritten == written, "both writings equal", written + "\n" + rewritten);
    return 0;
}
