// The deployment and security settings as values: read once at start-up (main/settings.h reads
// them) and shared read-only below it by the supervisor, the session registry and the endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vg {

inline constexpr size_t kDefaultMaxConnections = 1024;

// The keep-alive watch (main/session/keep_alive.h); times in milliseconds.
struct WatchSettings {
    bool on_by_default = false;            // VARDLEN_KEEP_ALIVE=1: launches that do not say
    uint64_t interval_ms = 5000;           // VARDLEN_WATCH_INTERVAL_MS: one pipe call each
    uint64_t pipe_grace_ms = 30000;        // VARDLEN_WATCH_PIPE_GRACE_MS
    uint64_t disconnect_grace_ms = 120000; // VARDLEN_WATCH_DISCONNECT_GRACE_MS
    uint64_t backoff_first_ms = 1000;      // VARDLEN_WATCH_BACKOFF_MS, doubled per restart
    uint64_t backoff_max_ms = 300000;      // VARDLEN_WATCH_BACKOFF_MAX_MS
    uint32_t max_restarts_per_hour = 10;   // VARDLEN_WATCH_MAX_RESTARTS
};

// Event streams (main/events/event_hub.h); times in milliseconds.
struct EventSettings {
    uint64_t poll_ms = 20;            // VARDLEN_EVENT_POLL_MS: ticks; the other topics 10x slower
    size_t max_streams = 256;         // VARDLEN_MAX_STREAMS
    size_t queue_events = 10000;      // a subscriber's queue; beyond it: one "lagged" event
    size_t history_events = 100000;   // kept per session for resuming streams...
    uint64_t history_ms = 60000;      // ...and for at most this long
    uint64_t linger_ms = 30000;       // polling goes on this long after the last subscriber left
    uint64_t max_batch_rounds = 10;   // VARDLEN_EVENT_MAX_BATCH: most rounds a stream's events
                                      // wait when many streams share a session; 1: never
    uint64_t write_share = 100;       // VARDLEN_EVENT_WRITE_SHARE: percent of a round's polling
                                      // time its writes may take before streams take turns
};

// Shared read-only by every request thread once built.
struct Deploy {
    std::string template_dir;  // "template": the MetaTrader 5 installation sessions are cloned from
    std::string term_root;     // one directory per session below it
    WatchSettings watch{};
    // VARDLEN_PROBE_TIMEOUT_MS: how long bridge.sessions, health and a scrape wait for a
    // terminal before they report it as not answering
    uint64_t probe_timeout_ms = 1000;
};

// Service settings beyond the positional words, from the environment.
struct SecuritySettings {
    std::vector<std::string> allowed_origins;         // VARDLEN_ALLOWED_ORIGINS, comma-separated
    std::vector<std::string> allowed_hosts;           // VARDLEN_ALLOWED_HOSTS, comma-separated
    std::string token;                                // VARDLEN_TOKEN; empty: no check
    size_t max_connections = kDefaultMaxConnections;  // VARDLEN_MAX_CONNECTIONS
};

}  // namespace vg
