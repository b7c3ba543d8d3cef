// Start-up settings: the listening port, the deployment settings (Deploy) and the service's
// identity, read once from the command line and environment.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vg {

inline constexpr std::string_view kPackageName = "vardlen-gate";
inline constexpr std::string_view kVersion = "0.3.4";
inline constexpr int kProtocol = 1;
inline constexpr uint16_t kDefaultPort = 8768;

// Shared read-only by every request thread once built.
struct Deploy {
    std::string template_dir;  // "template": the MetaTrader 5 installation sessions are cloned from
    std::string term_root;     // one directory per session below it
};

// A port word: leading "--port=" prefixes removed, then a decimal u16 with one optional "+";
// anything else gives kDefaultPort.
uint16_t parse_port_word(std::string_view word);

struct StartupSettings {
    uint16_t port = kDefaultPort;
    Deploy deploy;
};

// Reads the settings from the positional words (after the program name) and the environment.
// On refusal returns the operator line to print (exit code 1).
std::expected<StartupSettings, std::string> read_settings(const std::vector<std::string>& words);

// Service settings beyond the positional words, from the environment.
struct SecuritySettings {
    std::vector<std::string> allowed_origins;  // VARDLEN_ALLOWED_ORIGINS, comma-separated
    std::string token;                         // VARDLEN_TOKEN; empty: no check
};
SecuritySettings read_security_settings();

}  // namespace vg
