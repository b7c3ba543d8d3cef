// The two files a terminal reads at start: the login file named on its command line
// (/config:<dir>/vardlen_login.ini) and the [Experts] section of Config/common.ini.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vg {

// The section force_experts_recipe puts in place of every [Experts] section (42 bytes).
inline constexpr std::string_view kExpertsBlock =
    "[Experts]\r\nEnabled=1\r\nAllowLiveTrading=1\r\n";

// dir + separator + "vardlen_login.ini".
std::string login_file_path(std::string_view dir);
// dir + separator + "Config" + separator + "common.ini".
std::string common_ini_path(std::string_view dir);

// The login file's bytes: "[Common]\r\nLogin={}\r\nPassword={}\r\nServer={}\r\n". Password and
// server are written as given (the terminal reads the password from this file; it is the one
// place the password is stored, and it is never logged).
std::string login_file_text(int64_t login, std::string_view password, std::string_view server);

// Writes (creates or truncates) the login file of session directory `dir`, UTF-8 without a
// byte-order mark. The error is the I/O error text.
std::expected<void, std::string> write_login_file(std::string_view dir, int64_t login,
                                                  std::string_view password,
                                                  std::string_view server);

// The recipe over a file's text: every [Experts] header (trimmed, any ASCII case) becomes
// kExpertsBlock and the old section's lines are dropped; other lines are kept as they are, all
// ending in CR LF; without a header the block is appended.
std::string apply_experts_recipe(std::string_view text);

// Applies the recipe to the file at `path`, starting from "[Experts]\r\n" when it cannot be read
// or is not UTF-8, and replaces the file with the result: written to <path>.vardlen-tmp, flushed
// to the disk and renamed over `path`, so a failed write leaves the old file. The error is the
// I/O error text of the failed step.
std::expected<void, std::string> force_experts_recipe(std::string_view path);

}  // namespace vg
