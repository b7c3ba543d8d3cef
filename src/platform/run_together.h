// Work split over a few threads at once (a large answer's records written as JSON in parts) runs
// on threads kept for it rather than on threads made for each round: under Wine starting and
// ending a thread costs about 5 ms, more than the work.
#pragma once

#include <cstddef>
#include <functional>

namespace vg {

// Runs `work` `n` times at once (n >= 1): on this thread and on up to n - 1 kept helpers, and
// returns once every run has returned. Helpers busy with another caller's work, or none to be
// had, leave their part to this thread, which then runs it after its own: a caller is never
// held up by another caller's work. The helpers live for the life of the process.
void run_together(size_t n, const std::function<void()>& work);

}  // namespace vg
