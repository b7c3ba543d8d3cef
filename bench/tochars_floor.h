// The writer floor: bars and ticks as JSON text with a plain std::to_chars loop into one
// pre-sized buffer (the same members as the service's answers, shortest doubles, no checks).
#pragma once

#include <charconv>
#include <cstring>
#include <vector>

#include "pipeclient/client/records.h"

namespace vg::bench {

// Appends `"key":` to a raw buffer.
inline char* key(char* w, const char* k, bool first) {
    if (!first) *w++ = ',';
    *w++ = '"';
    const size_t n = std::strlen(k);
    std::memcpy(w, k, n);
    w += n;
    *w++ = '"';
    *w++ = ':';
    return w;
}

template <typename T>
inline char* num(char* w, T v) {
    return std::to_chars(w, w + 32, v).ptr;
}

// `buf` must hold the text (256 bytes per record is plenty).
inline size_t tochars_rates(const std::vector<vg::Rate>& rates, char* buf) {
    char* w = buf;
    *w++ = '[';
    for (size_t i = 0; i < rates.size(); ++i) {
        const vg::Rate& r = rates[i];
        if (i > 0) *w++ = ',';
        *w++ = '{';
        w = num(key(w, "close", true), r.close);
        w = num(key(w, "high", false), r.high);
        w = num(key(w, "low", false), r.low);
        w = num(key(w, "open", false), r.open);
        w = num(key(w, "real_volume", false), r.real_volume);
        w = num(key(w, "spread", false), r.spread);
        w = num(key(w, "tick_volume", false), r.tick_volume);
        w = num(key(w, "time", false), r.time);
        *w++ = '}';
    }
    *w++ = ']';
    return static_cast<size_t>(w - buf);
}

inline size_t tochars_ticks(const std::vector<vg::Tick>& ticks, char* buf) {
    char* w = buf;
    *w++ = '[';
    for (size_t i = 0; i < ticks.size(); ++i) {
        const vg::Tick& t = ticks[i];
        if (i > 0) *w++ = ',';
        *w++ = '{';
        w = num(key(w, "ask", true), t.ask);
        w = num(key(w, "bid", false), t.bid);
        w = num(key(w, "flags", false), t.flags);
        w = num(key(w, "last", false), t.last);
        w = num(key(w, "time", false), t.time);
        w = num(key(w, "time_msc", false), t.time_msc);
        w = num(key(w, "volume", false), t.volume);
        w = num(key(w, "volume_real", false), t.volume_real);
        *w++ = '}';
    }
    *w++ = ']';
    return static_cast<size_t>(w - buf);
}

}  // namespace vg::bench
