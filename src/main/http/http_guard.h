// Checks on the callers of the HTTP endpoint, made on the request header before the body is read.
//
// The service can place trades and start terminals, and a web page in the user's browser can
// reach 127.0.0.1 (a cross-origin "simple" POST needs no preflight; DNS rebinding lets a page read
// the answers). So a request naming a foreign Host, or carrying an Origin that is not explicitly
// allowed, is refused (the service's own pages carry their own origin, http:// and the loopback
// Host, and pass; VARDLEN_ALLOWED_HOSTS adds names to the loopback ones); an optional shared
// secret (VARDLEN_TOKEN) guards every request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rpc_error.h"
#include "core/settings.h"

namespace vg {

// One refused request: the HTTP status, the JSON-RPC error sent as the body (with "id": null)
// and the operator line.
struct Refusal {
    unsigned status = 0;
    RpcError error;
    std::string log_line;
};

// The header fields the checks look at (every occurrence of each) and the request line.
struct CallerHeaders {
    std::vector<std::string_view> host;
    std::vector<std::string_view> origin;
    std::vector<std::string_view> authorization;
    // The request target as sent; an absolute-form target's authority is checked like Host.
    std::string_view target{};
    // HTTP version as 10 or 11; 0 when unknown (no Host is then required).
    unsigned version = 0;
    // A CORS preflight: OPTIONS with Access-Control-Request-Method. Browsers send it without
    // credentials, so a listed origin's preflight passes without the token; it runs nothing.
    bool preflight = false;
    // A GET answered with the service's page (accept.h: GetKind::Page). The page is the same for
    // everybody and holds no data, and a browser cannot add the token to a navigation: it passes
    // without the token (Host and Origin still apply); everything the page asks for needs it.
    bool page = false;
    // GET or HEAD: such a request carries no Origin when a page of another site makes it
    // (a no-cors fetch, an <img> or <script> source), so Sec-Fetch-Site is checked instead.
    bool get = false;
    std::vector<std::string_view> sec_fetch_site{};
};

// 127.0.0.1, localhost or [::1] (letters in any case), with an optional ":port".
bool is_loopback_host(std::string_view host);

// A loopback Host, or one whose name (any letter case, an optional ":port") is listed in
// VARDLEN_ALLOWED_HOSTS: the names a cluster or proxy gives the service. Every other name is
// refused, which keeps DNS rebinding out.
bool is_allowed_host(std::string_view host, const SecuritySettings& settings);

// "Bearer <token>" (scheme in any case) compared with `token` in time independent of where the
// texts differ.
bool bearer_matches(std::string_view authorization, std::string_view token);

// An HTTP/1.1 request without Host (400), then Host and an absolute-form target's authority
// (403), then Origin (403), then a GET whose Sec-Fetch-Site is other than "same-origin" or
// "none" and that carries no listed Origin (403), then the token (401). nullopt: the caller may
// go on.
std::optional<Refusal> check_caller(const CallerHeaders& headers, const SecuritySettings& settings);

// A request target that is not UTF-8, as sent or once its query is percent-decoded (400): what
// a target names (a session, a symbol) ends up in answers that are UTF-8 JSON. The path is
// checked as sent only, so that a registered id spelt with a literal "%" stays reachable.
std::optional<Refusal> check_target(std::string_view target);

// The path of a request target: an absolute-form target ("http://host/s1/") loses its scheme
// and authority ("/s1/"); any other target is returned as it is.
std::string_view target_path(std::string_view target);

// The CORS header fields (each ending in CRLF) for an answer to a caller whose one Origin is
// listed in VARDLEN_ALLOWED_ORIGINS; empty for every other caller. A preflight also gets the
// allowed method and headers.
std::string cors_fields(const CallerHeaders& headers, const SecuritySettings& settings);

// Refusals for requests over the size limits and connections over the cap.
Refusal body_too_large(std::optional<uint64_t> length, size_t limit);
Refusal header_too_large(size_t limit);
Refusal bad_http_request(std::string_view what);
Refusal over_capacity(size_t open, size_t limit);
// A request that no thread can be started for (503, answered at once).
Refusal no_thread_for_request();

// A value taken from a request, made safe for a message: invalid UTF-8 replaced, control
// characters shown as '?', at most about 120 bytes.
std::string printable_value(std::string_view v);

}  // namespace vg
