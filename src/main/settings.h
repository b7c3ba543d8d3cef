// Start-up settings: the listening port and the deployment and security settings (their value
// types are in core/settings.h), read once from the command line and environment.
//
// Command line: up to three positional words, in this order (further words are ignored):
//   1. port word ("--port=9001", "9001" or "+9001"); absent: PORT, then 8768
//   2. template: the MetaTrader 5 installation sessions are cloned from
//      (default "C:\Program Files\MetaTrader 5")
//   3. term_root: one directory per session below it (default LOCALAPPDATA\Vardlen\mt5-terminals)
// template and term_root are made full paths (platform::full_path) once term_root has passed the
// white-space check; everything after read_settings sees only that form.
//
// Environment:
//   PORT                     port word when the 1st word is absent
//   LOCALAPPDATA             base of the default term_root; absent or empty refuses the start
//   VARDLEN_ALLOWED_ORIGINS  comma-separated exact origins ("http://127.0.0.1:3000") whose
//                            requests are served; any other Origin header is refused with 403.
//                            Empty or unset (the default): every request carrying an Origin is
//                            refused, which keeps web pages in a browser out.
//   VARDLEN_LISTEN           the address to listen on (default 127.0.0.1); an IPv4 or IPv6
//                            address. Anything but 127.0.0.1 or ::1 requires VARDLEN_TOKEN, else
//                            the start is refused.
//   VARDLEN_ALLOWED_HOSTS    comma-separated host names (a cluster's or proxy's name for the
//                            service) whose Host header passes besides the loopback names
//   VARDLEN_TOKEN            when set and not empty, every request must carry
//                            "Authorization: Bearer <token>", else 401. Never printed.
//   VARDLEN_MAX_CONNECTIONS  cap on open HTTP connections (default 1024); a connection beyond it
//                            is answered 503 and closed. Not a positive decimal: the default.
//   VARDLEN_KEEP_ALIVE       "1" or "true": bridge.launch keeps sessions alive unless it says
//                            "keep_alive": false
//   VARDLEN_WATCH_INTERVAL_MS, _PIPE_GRACE_MS, _DISCONNECT_GRACE_MS, _BACKOFF_MS,
//   _BACKOFF_MAX_MS, _MAX_RESTARTS   the keep-alive watch's times and limit (WatchSettings)
//   VARDLEN_EVENT_POLL_MS    event streams: the tick poll interval (default 20)
//   VARDLEN_MAX_STREAMS      event streams open at once (default 256)
//   VARDLEN_STREAM_QUEUE     events a stream holds for its client before "lagged" (10000)
//   VARDLEN_EVENT_MAX_BATCH  most poll rounds a stream's events wait when many streams share
//                            a session (10); 1: every stream is written every round
//   VARDLEN_EVENT_WRITE_SHARE  percent of a poll round's time its stream writes may take
//                            before streams take turns (100)
//   VARDLEN_LANG             "en": operator lines and error messages in English; unset, empty
//                            or "zh": Chinese (core/messages.h). Codes and data never change.
//   VARDLEN_PROBE_TIMEOUT_MS how long bridge.sessions, health and a scrape wait for a terminal
//                            before reporting it as not answering (1000)
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"
#include "core/settings.h"

namespace vg {

inline constexpr uint16_t kDefaultPort = 8768;
inline constexpr std::string_view kDefaultTemplate = "C:\\Program Files\\MetaTrader 5";

// A port word: leading "--port=" prefixes removed, then a decimal u16 with one optional "+";
// anything else gives kDefaultPort.
uint16_t parse_port_word(std::string_view word);

inline constexpr std::string_view kDefaultListen = "127.0.0.1";

struct StartupSettings {
    uint16_t port = kDefaultPort;
    std::string listen{kDefaultListen};  // VARDLEN_LISTEN
    Deploy deploy;
};

// Reads the settings from the positional words (after the program name) and the environment.
// On refusal returns the operator line to print (exit code 1): among others a VARDLEN_LISTEN that
// is no address, or one past loopback without VARDLEN_TOKEN.
std::expected<StartupSettings, std::string> read_settings(const std::vector<std::string>& words);

// The operator line for a port word (the 1st word, else PORT) that is present but not a port
// number, so that the default port is not taken in silence; nothing when the word is usable or
// absent.
std::optional<std::string> port_word_warning(const std::vector<std::string>& words);

// "host:port" for a URL: an IPv6 address in brackets.
std::string url_authority(std::string_view address, uint16_t port);

// The service settings beyond the positional words (SecuritySettings) from the environment.
// Operator lines about ignored values (an unusable VARDLEN_MAX_CONNECTIONS) go to `warnings`.
SecuritySettings read_security_settings(std::vector<std::string>* warnings = nullptr);

// The event stream settings (EventSettings): VARDLEN_EVENT_POLL_MS, VARDLEN_MAX_STREAMS,
// VARDLEN_STREAM_QUEUE.
EventSettings read_event_settings(std::vector<std::string>* warnings = nullptr);

// The language of the service's texts from VARDLEN_LANG; anything but zh or en keeps Chinese,
// with an operator line in `warnings`. main hands it to set_language before anything else.
Lang read_language(std::vector<std::string>* warnings = nullptr);

// The keep-alive settings (WatchSettings) from the environment; a value that is not a decimal
// number keeps its default, with an operator line in `warnings`.
WatchSettings read_watch_settings(std::vector<std::string>* warnings = nullptr);

// VARDLEN_PROBE_TIMEOUT_MS (Deploy::probe_timeout_ms): a positive decimal, else the default
// with an operator line in `warnings`.
uint64_t read_probe_timeout_ms(std::vector<std::string>* warnings = nullptr);

}  // namespace vg
