// What the service says about its sessions' terminals when asked from outside (bridge.sessions,
// health, the metrics scrape, the session event): one look at each terminal, every look queued
// at once and taken by a few threads in parallel (more as soon as some are slow, so that a hung
// terminal holds up no other), within a deadline. A terminal that has not answered by then is
// reported as not answering, which is not the same as answering "not connected": its flags are
// unknown.
//
// A look that outlives its deadline goes on in the background until the pipe gives up; a later
// look at the same session while it runs waits for that one rather than asking again, so a
// hung terminal holds one thread and one pipe connection, however often it is asked about.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "main/session/registry.h"
#include "main/session/watch_state.h"

namespace vg {

// How a look at one terminal went.
enum class Reach {
    NotAsked,      // no pool, or its watch is restarting it or gave up: nothing to ask
    Answered,      // the terminal record came back
    Failed,        // the pipe answered with an error (a dead or broken terminal)
    NotAnswering,  // nothing within the deadline
};

// What the look asks: the terminal record only, or also the account record and the number of
// open positions (the scrape's figures).
enum class ProbeDepth { Terminal, Figures };

struct SessionProbe {
    SessionListing s;
    std::optional<WatchView> watch;  // read before the terminal was asked
    Reach reach = Reach::NotAsked;
    bool connected = false, trade_allowed = false;  // false unless Answered
    std::optional<AccountInfo> account;             // ProbeDepth::Figures only
    std::optional<int32_t> positions;               // ProbeDepth::Figures only

    // Asked and silent: a listing says "answering": false, health names it, the scrape says 0.
    bool not_answering() const { return reach == Reach::NotAnswering; }
};

// Looks at every listed session of `registry` at once and returns, in listing order, what each
// said within `deadline`. A watched session's pool is read after its watch, so that a session
// the watch has just brought back is asked through its new terminal.
std::vector<SessionProbe> probe_sessions(SessionRegistry& registry, ProbeDepth depth,
                                         std::chrono::milliseconds deadline);

// The same look at one listed session.
SessionProbe probe_session(SessionListing s, ProbeDepth depth, std::chrono::milliseconds deadline);

}  // namespace vg
