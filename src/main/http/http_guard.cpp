#include "main/http/http_guard.h"

#include <algorithm>

#include "core/messages.h"
#include "core/percent.h"
#include "platform/platform.h"

namespace vg {

namespace {

constexpr size_t kMaxShown = 120;

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

Refusal refusal(unsigned status, int64_t code, std::string message) {
    Refusal r;
    r.status = status;
    r.log_line = "[bridge] " + message;
    r.error = rpc_error(code, std::move(message));
    return r;
}

}  // namespace

std::string printable_value(std::string_view v) {
    std::u32string chars = platform::utf8_to_utf32(v);
    std::string out;
    for (char32_t c : chars) {
        if (out.size() >= kMaxShown) {
            out += "…";
            break;
        }
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0)) c = U'?';
        out += platform::utf32_to_utf8(std::u32string_view(&c, 1));
    }
    return out;
}

namespace {

// The name of a Host value ("[::1]" keeps its brackets) when what follows it is nothing or
// ":" and digits; nothing otherwise.
std::optional<std::string_view> host_name(std::string_view host) {
    std::string_view name = host;
    std::string_view port;
    if (host.starts_with('[')) {
        size_t close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        name = host.substr(0, close + 1);
        port = host.substr(close + 1);
    } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port = host.substr(colon);
    }
    if (!port.empty() && (port[0] != ':' || !all_digits(port.substr(1)))) return std::nullopt;
    return name;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    auto name = host_name(host);
    return name && (*name == "127.0.0.1" || platform::equals_ascii_ci(*name, "localhost") ||
                    *name == "[::1]");
}

bool is_allowed_host(std::string_view host, const SecuritySettings& settings) {
    if (is_loopback_host(host)) return true;
    auto name = host_name(host);
    if (!name || name->empty()) return false;
    for (const std::string& allowed : settings.allowed_hosts) {
        if (platform::equals_ascii_ci(*name, allowed)) return true;
    }
    return false;
}

bool bearer_matches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view kScheme = "bearer";
    if (authorization.size() <= kScheme.size() ||
        !platform::equals_ascii_ci(authorization.substr(0, kScheme.size()), kScheme) ||
        authorization[kScheme.size()] != ' ') {
        return false;
    }
    std::string_view given = authorization.substr(kScheme.size() + 1);
    while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
    while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);

    // Every byte of the longer text is visited whatever matches, so the time taken does not
    // tell how much of a guess was right.
    size_t n = std::max(given.size(), token.size());
    unsigned diff = given.size() == token.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
        diff |= static_cast<unsigned>(a ^ b);
    }
    return diff == 0 && !token.empty();
}

namespace {

// The authority of an absolute-form target ("scheme://authority/path"); nullopt for every
// other form ("/path", "*", and anything routed by its text as it stands).
std::optional<std::string_view> target_authority(std::string_view target) {
    if (target.empty() || target.front() == '/') return std::nullopt;
    const size_t scheme_end = target.find("://");
    const size_t first_slash = target.find('/');
    if (scheme_end == std::string_view::npos || first_slash < scheme_end) return std::nullopt;
    std::string_view rest = target.substr(scheme_end + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

// What the Host check accepts, for its refusal.
bool origin_listed(std::string_view origin, const SecuritySettings& settings) {
    for (const std::string& a : settings.allowed_origins) {
        if (a == origin) return true;
    }
    return false;
}

}  // namespace

std::string_view target_path(std::string_view target) {
    if (!target_authority(target)) return target;
    std::string_view rest = target.substr(target.find("://") + 3);
    const size_t path = rest.find_first_of("/?#");
    return path == std::string_view::npos ? std::string_view() : rest.substr(path);
}

std::string cors_fields(const CallerHeaders& headers, const SecuritySettings& settings) {
    if (headers.origin.size() != 1 || !origin_listed(headers.origin.front(), settings)) return {};
    std::string f = "Access-Control-Allow-Origin: ";
    f += headers.origin.front();
    f += "\r\nVary: Origin\r\n";
    if (headers.preflight) {
        f += "Access-Control-Allow-Methods: POST\r\n"
             "Access-Control-Allow-Headers: Content-Type, Authorization\r\n"
             "Access-Control-Max-Age: 600\r\n";
    }
    return f;
}

std::optional<Refusal> check_caller(const CallerHeaders& headers,
                                    const SecuritySettings& settings) {
    if (headers.version >= 11 && headers.host.empty()) {
        return bad_http_request(say<msg::http_no_host>());
    }
    if (auto authority = target_authority(headers.target);
        authority && (authority->find('@') != std::string_view::npos ||
                      !is_allowed_host(*authority, settings))) {
        return refusal(403, kForbidden,
                       settings.allowed_hosts.empty()
                           ? say<msg::refused_target_host>(printable_value(*authority))
                           : say<msg::refused_target_host_listed>(printable_value(*authority)));
    }
    for (std::string_view host : headers.host) {
        if (!is_allowed_host(host, settings)) {
            return refusal(403, kForbidden,
                           settings.allowed_hosts.empty()
                               ? say<msg::refused_host>(printable_value(host))
                               : say<msg::refused_host_listed>(printable_value(host)));
        }
    }
    // The service's own pages (the dashboard) send their own origin: http:// and the Host the
    // browser asked for, which the check above has found to be this machine.
    auto own_origin = [&](std::string_view origin) {
        return headers.host.size() == 1 && origin.starts_with("http://") &&
               platform::equals_ascii_ci(origin.substr(7), headers.host.front());
    };
    for (std::string_view origin : headers.origin) {
        if (!own_origin(origin) && !origin_listed(origin, settings)) {
            return refusal(403, kForbidden,
                           say<msg::refused_origin>(printable_value(origin)));
        }
    }
    // Browsers name where a request comes from; a page of another site (another port of this
    // machine included) gets no answer to a GET, whose Origin it may leave out.
    const bool listed_origin =
        headers.origin.size() == 1 && origin_listed(headers.origin.front(), settings);
    for (std::string_view site : headers.sec_fetch_site) {
        if (headers.get && !listed_origin && !platform::equals_ascii_ci(site, "same-origin") &&
            !platform::equals_ascii_ci(site, "none")) {
            return refusal(403, kForbidden, say<msg::refused_sec_fetch_site>(printable_value(site)));
        }
    }
    // A preflight reaching this point comes from a listed origin (an Origin is required).
    const bool listed_preflight = headers.preflight && !headers.origin.empty();
    if (!settings.token.empty() && !listed_preflight && !headers.page) {
        bool ok = headers.authorization.size() == 1 &&
                  bearer_matches(headers.authorization.front(), settings.token);
        if (!ok) {
            return refusal(401, kForbidden,
                           say<msg::refused_token>());
        }
    }
    return std::nullopt;
}

std::optional<Refusal> check_target(std::string_view target) {
    const size_t q = target.find('?');
    if (platform::is_valid_utf8(target) &&
        (q == std::string_view::npos || platform::is_valid_utf8(percent_decoded(target.substr(q))))) {
        return std::nullopt;
    }
    return refusal(400, kServerError, say<msg::refused_target_not_utf8>(printable_value(target)));
}

Refusal body_too_large(std::optional<uint64_t> length, size_t limit) {
    return refusal(413, kServerError, length ? say<msg::refused_body_size>(*length, limit)
                                             : say<msg::refused_body_unsized>(limit));
}

Refusal header_too_large(size_t limit) {
    return refusal(431, kServerError,
                   say<msg::refused_header_size>(limit));
}

Refusal bad_http_request(std::string_view what) {
    return refusal(400, kServerError,
                   say<msg::refused_bad_http>(printable_value(what)));
}

Refusal over_capacity(size_t open, size_t limit) {
    return refusal(503, kServerError,
                   say<msg::refused_connection>(open, limit));
}

Refusal no_thread_for_request() {
    return refusal(503, kServerError,
                   say<msg::refused_no_thread>());
}

}  // namespace vg
