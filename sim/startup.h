// The simulator's start: command line, the files it reads from its data directory (the
// directory of its executable: it always runs portable), the login, the journal lines a
// terminal writes while it starts, and the start-up misbehaviour switches.
//
// Files, all relative to the data directory:
//   simulator.ini          settings (sim/settings.h)
//   Config/common.ini      [Experts] Enabled=1 and AllowLiveTrading=1 allow algorithmic
//                          trading; a missing file or section allows it too
//   Config/servers.dat     the servers the terminal can connect to: the line "VGSIMSRV1", then
//                          one server name per line
//   logs/yyyymmdd.log      the journal (sim/journal.h)
//   simulator.started      written at the first start; with algo_off=until_restart its
//                          presence lets the next start trade
//   simulator.control      faults to stage while running; taken when it appears (sim/control.h)
// The login file named by "/config:<path>" is read as UTF-8 (or UTF-16 with a byte-order mark):
//   [Common]  Login=<login>  Password=<password>  Server=<server>
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/settings.h"

namespace vg::sim {

struct CommandLine {
    bool portable = false;
    std::optional<std::string> config_path;  // "/config:<path>"
    bool child_mode = false;                 // "--sim-child-mode": a child that only sleeps
};
// Other arguments are ignored (the --sim-* settings are read by load_settings).
CommandLine parse_command_line(const std::vector<std::string>& args);

// The accounts every simulator knows; the first is the one it logs in to without /config.
std::vector<Account> builtin_accounts();

inline constexpr std::string_view kServersDatHeader = "VGSIMSRV1";
// The listed servers; nullopt when the bytes are not a servers.dat of this format.
std::optional<std::vector<std::string>> parse_servers_dat(std::string_view bytes);
std::string make_servers_dat(const std::vector<std::string>& servers);

// Text of a configuration file: UTF-16LE with a byte-order mark, or UTF-8 (a mark is dropped).
std::string decode_text(std::string_view bytes);

struct LoginRequest {
    int64_t login = 0;
    std::string password, server;
};
// [Common] Login, Password and Server; nullopt without a numeric Login or a Server.
std::optional<LoginRequest> parse_login_file(std::string_view bytes);

struct ExpertsSection {
    bool enabled = false, allow_live_trading = false, allow_dll_import = false;
};
// The [Experts] section of common.ini; nullopt when there is none.
std::optional<ExpertsSection> parse_experts(std::string_view bytes);

enum class LoginOutcome { Authorized, NoConnection, InvalidAccount };
// Whether `req` logs in: its server must be listed in `servers` and not refused by the
// login_fail switch (else NoConnection), and an account must match login, password and server
// (else InvalidAccount).
LoginOutcome decide_login(const LoginRequest& req, const std::vector<Account>& accounts,
                          const std::optional<std::vector<std::string>>& servers, bool fail,
                          Account* matched);

// Runs the simulator with the program's arguments (after the program name); returns the exit
// code when it stops by itself.
int run_simulator(const std::vector<std::string>& args);

}  // namespace vg::sim
