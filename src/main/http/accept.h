// Which answer a GET's Accept header asks for: the media ranges in order, the highest weight
// winning and the first of equal weights. The caller checks and the answers both use it, so
// that what passes without the token (the page) is exactly what is answered with the page.
#pragma once

#include <string_view>

namespace vg {

enum class GetKind {
    Identity,     // anything else: application/json, */*, no Accept
    Page,         // text/html
    Prometheus,   // text/plain;version=0.0.4
    OpenMetrics,  // application/openmetrics-text
    Health,       // application/health+json
    Stream,       // text/event-stream (any weight: an event stream client)
};

GetKind negotiate(std::string_view accept);

// True when `accept` lists the media type `type` (lower case, no parameters) itself, not through
// a wildcard, with a weight above 0.
bool lists_type(std::string_view accept, std::string_view type);

}  // namespace vg
