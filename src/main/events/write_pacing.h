// Write pacing: how often a round wakes its streams. A round's writes are measured against its
// polling; while they cost little every stream is written every round (and, cheaper still,
// each symbol as soon as its answer is in); beyond that streams take turns, so that each
// further subscriber adds little: events then wait a few rounds, in order and none lost.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/settings.h"

namespace vg {

// Rounds between two writes of one stream: 1 while a round's writes to every stream (`write_us`,
// as if each were written every round) cost no more than its polling (`poll_us`, at least a
// hundredth of the poll period `period_us`); else as many as bring them down to it, at most
// `max_rounds`.
uint64_t write_rounds(double write_us, double poll_us, double period_us, uint64_t max_rounds);

// Whether a round writes each symbol's events as soon as they are in, a pass of writes per
// symbol, rather than once: while those passes (`write_us` each, for `symbols` symbols) cost
// no more than the polling (`poll_us`) or a twentieth of the poll period `period_us`. A few
// streams are then always written at once, however dear a wake-up of their readers is here.
bool writes_each_symbol(double write_us, double poll_us, double period_us, size_t symbols);

// One feed's pacing, from running averages of its rounds (microseconds).
struct WritePacing {
    double poll_us = 0;        // a round's time spent asking the terminal
    double write_us = 0;       // one pass writing to every stream
    uint64_t write_every = 1;  // rounds between two writes of one stream
    bool eager = true;         // a round writes each symbol's events as soon as they are in

    // A round's figures: its polling time, its costliest pass of writes (which wrote only the
    // streams whose turn it was), and its ticks symbols.
    void add_round(const EventSettings& settings, double round_poll_us, double round_pass_us,
                   size_t symbols);
    // Whether the stream in `slot` is written in `round`.
    bool due(uint64_t round, uint64_t slot) const { return (round + slot) % write_every == 0; }
};

}  // namespace vg
