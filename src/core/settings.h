// The deployment and security settings as values: read once at start-up (main/settings.h reads
// them) and shared read-only below it by the supervisor, the session registry and the endpoint.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vg {

inline constexpr size_t kDefaultMaxConnections = 1024;

// Shared read-only by every request thread once built.
struct Deploy {
    std::string template_dir;  // "template": the MetaTrader 5 installation sessions are cloned from
    std::string term_root;     // one directory per session below it
};

// Service settings beyond the positional words, from the environment.
struct SecuritySettings {
    std::vector<std::string> allowed_origins;         // VARDLEN_ALLOWED_ORIGINS, comma-separated
    std::string token;                                // VARDLEN_TOKEN; empty: no check
    size_t max_connections = kDefaultMaxConnections;  // VARDLEN_MAX_CONNECTIONS
};

}  // namespace vg
