#include "main/settings.h"

#include <algorithm>
#include <utility>

#include "core/messages.h"
#include "main/http/endpoint.h"
#include "platform/platform.h"

namespace vg {

namespace {

constexpr std::string_view kPortPrefix = "--port=";

bool has_unicode_space(std::string_view s) {
    for (char32_t c : platform::utf8_to_utf32(s)) {
        if (platform::is_unicode_space(c)) return true;
    }
    return false;
}

// The port a port word names, or nothing when it names none.
std::optional<uint16_t> read_port_word(std::string_view word) {
    while (word.starts_with(kPortPrefix)) word.remove_prefix(kPortPrefix.size());
    if (word.starts_with('+')) word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

uint16_t parse_port_word(std::string_view word) {
    return read_port_word(word).value_or(kDefaultPort);
}

std::expected<StartupSettings, std::string> read_settings(const std::vector<std::string>& words) {
    StartupSettings s;
    if (!words.empty()) {
        // A present 1st word decides the port even when it is not a number.
        s.port = parse_port_word(words[0]);
    } else if (auto env = platform::get_env("PORT")) {
        s.port = parse_port_word(*env);
    }

    // Past loopback the token is all that stands between the network and the accounts.
    if (auto listen = platform::get_env("VARDLEN_LISTEN")) {
        const std::string_view word = platform::trim_ascii(*listen);
        if (!word.empty()) s.listen = std::string(word);
    }
    if (!is_listen_address(s.listen)) {
        return std::unexpected(say<msg::listen_not_address>(s.listen));
    }
    if (s.listen != "127.0.0.1" && s.listen != "::1") {
        auto token = platform::get_env("VARDLEN_TOKEN");
        if (!token || token->empty()) {
            return std::unexpected(say<msg::listen_needs_token>(s.listen));
        }
    }

    s.deploy.template_dir = words.size() > 1 ? words[1] : std::string(kDefaultTemplate);

    if (words.size() > 2) {
        s.deploy.term_root = words[2];
    } else {
        auto local = platform::get_env("LOCALAPPDATA");
        if (!local || local->empty()) {
            return std::unexpected(say<msg::no_term_root_no_localappdata>());
        }
        s.deploy.term_root =
            platform::path_join(platform::path_join(*local, "Vardlen"), "mt5-terminals");
    }

    // The terminal's /config: argument does not survive white space in the path; the login
    // would then time out without a word.
    if (has_unicode_space(s.deploy.term_root)) {
        return std::unexpected(say<msg::term_root_has_space>(s.deploy.term_root));
    }

    // Every session path is formed from these texts and the pipe name from the terminal's own
    // image path (always a full path): a relative root, forward slashes or a trailing separator
    // would make the two differ and the pipe would never be found.
    for (auto [name, path] : {std::pair{"template", &s.deploy.template_dir},
                              std::pair{"term_root", &s.deploy.term_root}}) {
        auto full = platform::full_path(*path);
        if (!full) {
            return std::unexpected(
                say<msg::path_not_full>(name, *path, platform::os_error_text(full.error())));
        }
        *path = std::move(*full);
    }
    return s;
}

std::string url_authority(std::string_view address, uint16_t port) {
    const bool v6 = address.find(':') != std::string_view::npos;
    std::string out(v6 ? "[" : "");
    out += address;
    if (v6) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

std::optional<std::string> port_word_warning(const std::vector<std::string>& words) {
    std::string source;
    std::string word;
    if (!words.empty()) {
        source = say<msg::port_word_source_arg>();
        word = words[0];
    } else if (auto env = platform::get_env("PORT")) {
        source = "PORT";
        word = *env;
    } else {
        return std::nullopt;
    }
    if (read_port_word(word)) return std::nullopt;
    std::string line = say<msg::port_word_bad>(source, word, kDefaultPort);
    if (!words.empty()) line += say<msg::port_word_positional>();
    return line;
}

namespace {

// A decimal setting of at least `least` and at most `max_digits` digits into `into`. Unset, or
// set but empty: `into` as it is. Anything else: a warning line naming the default kept.
void number_setting(const char* name, uint64_t& into, uint64_t least, size_t max_digits,
                    std::vector<std::string>* warnings) {
    auto text = platform::get_env(name);
    if (!text) return;
    const std::string_view word = platform::trim_ascii(*text);
    if (word.empty()) return;
    bool ok = word.size() <= max_digits;
    uint64_t v = 0;
    for (char c : word) {
        if (c < '0' || c > '9') ok = false;
        else v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (ok && v >= least) {
        into = v;
    } else if (warnings != nullptr) {
        warnings->push_back(least > 0 ? say<msg::setting_not_positive>(name, into)
                                      : say<msg::setting_not_non_negative>(name, into));
    }
}

// The non-empty items of a comma-separated setting, blanks trimmed; unset: none.
std::vector<std::string> comma_list(const char* name) {
    std::vector<std::string> items;
    auto text = platform::get_env(name);
    if (!text) return items;
    std::string_view rest = *text;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = platform::trim_ascii(rest.substr(0, comma));
        if (!item.empty()) items.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return items;
}

}  // namespace

SecuritySettings read_security_settings(std::vector<std::string>* warnings) {
    SecuritySettings s;
    s.allowed_origins = comma_list("VARDLEN_ALLOWED_ORIGINS");
    s.allowed_hosts = comma_list("VARDLEN_ALLOWED_HOSTS");
    if (auto token = platform::get_env("VARDLEN_TOKEN")) s.token = *token;
    uint64_t cap = s.max_connections;
    number_setting("VARDLEN_MAX_CONNECTIONS", cap, 1, 9, warnings);
    s.max_connections = static_cast<size_t>(cap);
    return s;
}

EventSettings read_event_settings(std::vector<std::string>* warnings) {
    EventSettings s;
    number_setting("VARDLEN_EVENT_POLL_MS", s.poll_ms, 1, 12, warnings);
    uint64_t streams = s.max_streams;
    number_setting("VARDLEN_MAX_STREAMS", streams, 1, 12, warnings);
    s.max_streams = static_cast<size_t>(std::min<uint64_t>(streams, 1000000));
    uint64_t queue = s.queue_events;
    number_setting("VARDLEN_STREAM_QUEUE", queue, 1, 12, warnings);
    s.queue_events = static_cast<size_t>(std::min<uint64_t>(queue, 10000000));
    number_setting("VARDLEN_EVENT_MAX_BATCH", s.max_batch_rounds, 1, 6, warnings);
    number_setting("VARDLEN_EVENT_WRITE_SHARE", s.write_share, 1, 6, warnings);
    return s;
}

Lang read_language(std::vector<std::string>* warnings) {
    auto word = platform::get_env("VARDLEN_LANG");
    if (!word) return Lang::zh;
    if (auto lang = parse_lang(*word)) return *lang;
    if (warnings != nullptr) warnings->push_back(say<msg::lang_unknown>(*word));
    return Lang::zh;
}

uint64_t read_probe_timeout_ms(std::vector<std::string>* warnings) {
    uint64_t ms = Deploy{}.probe_timeout_ms;
    number_setting("VARDLEN_PROBE_TIMEOUT_MS", ms, 1, 9, warnings);
    return ms;
}

WatchSettings read_watch_settings(std::vector<std::string>* warnings) {
    WatchSettings s;
    if (auto on = platform::get_env("VARDLEN_KEEP_ALIVE")) {
        const std::string v = platform::to_lower(platform::trim_ascii(*on));
        s.on_by_default = v == "1" || v == "true";
    }
    auto number = [&](const char* name, uint64_t& into) {
        number_setting(name, into, 0, 12, warnings);
    };
    number("VARDLEN_WATCH_INTERVAL_MS", s.interval_ms);
    number("VARDLEN_WATCH_PIPE_GRACE_MS", s.pipe_grace_ms);
    number("VARDLEN_WATCH_DISCONNECT_GRACE_MS", s.disconnect_grace_ms);
    number("VARDLEN_WATCH_BACKOFF_MS", s.backoff_first_ms);
    number("VARDLEN_WATCH_BACKOFF_MAX_MS", s.backoff_max_ms);
    uint64_t max_restarts = s.max_restarts_per_hour;
    number("VARDLEN_WATCH_MAX_RESTARTS", max_restarts);
    s.max_restarts_per_hour = static_cast<uint32_t>(std::min<uint64_t>(max_restarts, 1000000));
    return s;
}

}  // namespace vg
