// The terminal simulator in tests: template installations and user data directories built
// around it, and SimProcess, which runs one simulator and always kills it (and its children).
//
// Every test runs its own copy of the simulator (install_sim): the pipe name derives from the
// executable's path, so copies in different directories never meet. docs/simulator.md has the
// accounts, servers, files and --sim-* switches used here.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeclient/client/mt5_client.h"
#include "platform/platform.h"
#include "support/service_runner.h"

namespace vg::test {

// The simulator's built-in accounts.
struct SimAccount {
    int64_t login;
    std::string_view password;
    std::string_view server;
};
inline constexpr SimAccount kSimDemo{51234567, "demo1234", "VardlenSim-Demo"};
inline constexpr SimAccount kSimDemo2{51234568, "demo5678", "VardlenSim-Demo"};
inline constexpr SimAccount kSimLive{81234567, "live1234", "VardlenSim-Live"};
// The account the simulator logs in to when started without /config.
inline constexpr SimAccount kSimDefault = kSimDemo;

// Config\servers.dat in the simulator's format, listing `servers`.
std::string sim_servers_dat(const std::vector<std::string>& servers);

// Copies the simulator into `dir` (created) as terminal64.exe and returns the copy's path.
std::string install_sim(std::string_view dir);

struct SimTemplate {
    // Listed in Config\servers.dat.
    std::vector<std::string> servers = {"VardlenSim-Demo", "VardlenSim-Live"};
    // Config\common.ini; nullopt writes none. The default leaves algorithmic trading off, as a
    // fresh installation does, so that a launch must switch it on.
    std::optional<std::string> common_ini =
        "[Common]\r\nLanguage=English\r\n[Experts]\r\nEnabled=0\r\nAllowLiveTrading=0\r\n";
    // simulator.ini (settings such as "login_delay=500"); empty writes none.
    std::string simulator_ini;
};

// Builds a template installation in `dir` (created) and returns `dir`:
//   terminal64.exe (the simulator), Config\servers.dat, Config\common.ini, Config\terminal.ini,
//   simulator.ini (when given), and the names a session clone leaves out at any depth:
//   MQL5\Experts\Example.mq5, Bases\VardlenSim-Demo\history\EURUSD\2024.hcc,
//   logs\20240102.log, uninstall.exe, MetaEditor64.exe, metatester64.exe, Config\logs\x.log,
//   Profiles\MQL5\y.txt.
std::string make_sim_template(std::string_view dir, const SimTemplate& t = {});

// A user data directory <appdata>\MetaQuotes\Terminal\<hash>, created with Config\servers.dat
// listing `servers` and, when `journal_server` is not empty, a journal
// logs\<journal_date>.log with a Network line "'<login>': authorized on <journal_server> ...".
// Returns the directory.
std::string make_user_data_dir(std::string_view appdata, std::string_view hash,
                               const std::vector<std::string>& servers,
                               std::string_view journal_server = "",
                               std::string_view journal_date = "20240102");

// The login file a session writes ([Common] Login, Password, Server; CR LF).
std::string sim_login_file(int64_t login, std::string_view password, std::string_view server);

// Hands `lines` to the running simulator whose data directory is `data_dir` as its control file
// (simulator.control; docs/simulator.md has the lines): writes a temporary name, renames it into
// place and polls until the simulator has removed it, by when its lines are in effect. False when
// it was not taken within about ten seconds (or could not be written); the file is then removed.
bool sim_control(const std::string& data_dir, std::string_view lines);

class SimProcess {
  public:
    struct Options {
        // After the program name: "/portable", "/config:<path>", "--sim-delay=172:50", ...
        std::vector<std::string> args;
        EnvOverrides env;
        // Wait until the pipe exists before start() returns.
        bool wait_for_pipe = true;
        std::chrono::milliseconds timeout = std::chrono::seconds(60);
    };

    // Starts the simulator at `exe`; check started() and error().
    SimProcess(std::string exe, Options options);
    SimProcess(std::string exe, std::vector<std::string> args = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // True when the process started and (when asked) its pipe appeared.
    bool started() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& exe() const { return exe_; }
    const std::string& pipe() const { return pipe_; }
    uint32_t pid() const { return process_.pid(); }

    // Polls until the pipe exists; false when the process ends first or time runs out.
    bool wait_for_pipe(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // A client that has made its handshake with this simulator.
    std::expected<Mt5Client, Mt5Error> connect();
    // Polls until the account record shows a login other than 0.
    bool wait_logged_in(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    bool running();
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Process ids whose parent is this simulator.
    std::vector<uint32_t> children();
    // Kills the simulator and the processes it started.
    void kill();

  private:
    std::string exe_, pipe_, error_;
    platform::Process process_;
    std::optional<int> exit_code_;
};

}  // namespace vg::test
