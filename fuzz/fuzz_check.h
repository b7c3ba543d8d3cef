// Property checks inside fuzz targets: a broken property is a crash libFuzzer reports and saves.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace vg::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "property broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

}  // namespace vg::fuzz
