#include "sim/startup.h"

#include <charconv>
#include <chrono>
#include <memory>
#include <thread>

#include "pipeclient/protocol/naming.h"
#include "platform/platform.h"
#include "sim/control.h"
#include "sim/journal.h"
#include "sim/server.h"
#include "sim/terminal.h"

namespace vg::sim {

namespace {

std::string_view trim(std::string_view s) { return platform::trim_ascii(s, " \t\r"); }

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        out.push_back(trim(text.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Calls `fn(key, value)` for each key line of section `section` (names ignore ASCII case).
// Returns whether the section occurs at all.
template <typename Fn>
bool for_each_key(std::string_view text, std::string_view section, Fn fn) {
    bool inside = false, seen = false;
    for (std::string_view line : lines_of(text)) {
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[') {
            size_t close = line.find(']');
            inside = close != std::string_view::npos &&
                     platform::equals_ascii_ci(trim(line.substr(1, close - 1)), section);
            seen = seen || inside;
            continue;
        }
        if (!inside) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        fn(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return seen;
}

std::string dir_of(const std::string& path) {
    size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// The child directory `name` of `dir` in whatever letter case it exists, else dir/name.
std::string child_dir(const std::string& dir, std::string_view name) {
    if (auto entries = platform::list_dir(dir)) {
        for (const auto& e : *entries)
            if (e.is_dir && platform::equals_ascii_ci(e.name, name))
                return platform::path_join(dir, e.name);
    }
    return platform::path_join(dir, name);
}

void sleep_ms(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void warn(const std::string& line) { platform::write_stderr_line("[sim] " + line); }

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cl;
    constexpr std::string_view kConfig = "/config:";
    for (std::string_view a : args) {
        if (platform::equals_ascii_ci(a, "/portable")) {
            cl.portable = true;
        } else if (a.size() >= kConfig.size() &&
                   platform::equals_ascii_ci(a.substr(0, kConfig.size()), kConfig)) {
            cl.config_path = std::string(a.substr(kConfig.size()));
        } else if (a == "--sim-child-mode") {
            cl.child_mode = true;
        }
    }
    return cl;
}

std::vector<Account> builtin_accounts() {
    return {
        {51234567, "demo1234", "VardlenSim-Demo", "Demo Trader"},
        {51234568, "demo5678", "VardlenSim-Demo", "Second Demo Trader"},
        {81234567, "live1234", "VardlenSim-Live", "Live Trader"},
    };
}

std::string decode_text(std::string_view bytes) {
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        std::u16string u;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            u.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                              static_cast<unsigned char>(bytes[i + 1]) << 8));
        return platform::utf16_to_utf8(u);
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    return platform::utf8_lossy(bytes);
}

std::optional<std::vector<std::string>> parse_servers_dat(std::string_view bytes) {
    std::string text = decode_text(bytes);
    auto lines = lines_of(text);
    if (lines.empty() || lines.front() != kServersDatHeader) return std::nullopt;
    std::vector<std::string> servers;
    for (size_t i = 1; i < lines.size(); ++i)
        if (!lines[i].empty()) servers.emplace_back(lines[i]);
    return servers;
}

std::string make_servers_dat(const std::vector<std::string>& servers) {
    std::string out(kServersDatHeader);
    out += "\r\n";
    for (const auto& s : servers) out += s + "\r\n";
    return out;
}

std::optional<LoginRequest> parse_login_file(std::string_view bytes) {
    std::string text = decode_text(bytes);
    LoginRequest req;
    bool has_login = false, has_server = false;
    for_each_key(text, "Common", [&](std::string_view key, std::string_view value) {
        if (platform::equals_ascii_ci(key, "Login")) {
            int64_t v = 0;
            auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
            has_login = ec == std::errc() && p == value.data() + value.size() && !value.empty();
            req.login = v;
        } else if (platform::equals_ascii_ci(key, "Password")) {
            req.password = std::string(value);
        } else if (platform::equals_ascii_ci(key, "Server")) {
            req.server = std::string(value);
            has_server = !value.empty();
        }
    });
    if (!has_login || !has_server) return std::nullopt;
    return req;
}

std::optional<ExpertsSection> parse_experts(std::string_view bytes) {
    std::string text = decode_text(bytes);
    ExpertsSection e;
    bool seen = for_each_key(text, "Experts", [&](std::string_view key, std::string_view value) {
        if (platform::equals_ascii_ci(key, "Enabled")) e.enabled = value == "1";
        if (platform::equals_ascii_ci(key, "AllowLiveTrading")) e.allow_live_trading = value == "1";
        if (platform::equals_ascii_ci(key, "AllowDllImport")) e.allow_dll_import = value == "1";
    });
    if (!seen) return std::nullopt;
    return e;
}

LoginOutcome decide_login(const LoginRequest& req, const std::vector<Account>& accounts,
                          const std::optional<std::vector<std::string>>& servers, bool fail,
                          Account* matched) {
    bool listed = false;
    if (servers) {
        for (const auto& s : *servers) listed = listed || s == req.server;
    }
    if (!listed || fail) return LoginOutcome::NoConnection;
    for (const auto& a : accounts) {
        if (a.login == req.login && a.server == req.server && a.password == req.password) {
            if (matched) *matched = a;
            return LoginOutcome::Authorized;
        }
    }
    return LoginOutcome::InvalidAccount;
}

namespace {

// Everything a running simulator owns; it lives until the process ends.
struct Simulator {
    CommandLine cl;
    std::string exe, data_dir, config_dir;
    SimSettings settings;
    std::unique_ptr<Journal> journal;
    std::unique_ptr<ReplayFeed> replay;
    std::unique_ptr<Terminal> terminal;
    std::unique_ptr<PipeService> service;
    AnswerGate answer_gate;  // closed by the control file's `hang`
    platform::Process child;
};

std::string login_text(int64_t login) {
    std::string text(1, '\'');
    text += std::to_string(login);
    text += '\'';
    return text;
}

void log_in(Simulator& sim) {
    Journal& j = *sim.journal;
    if (sim.settings.login_delay_ms) sleep_ms(sim.settings.login_delay_ms);
    if (!sim.cl.config_path) {
        Account a = builtin_accounts().front();
        if (sim.settings.login_fail) {
            j.error("Network", login_text(a.login) + ": no connection to " + a.server);
            return;
        }
        sim.terminal->log_in(a);
        j.info("Network", login_text(a.login) + ": authorized on " + a.server +
                              " through Access Point EU 1 (ping: 2.31 ms)");
        return;
    }

    auto bytes = platform::read_file(*sim.cl.config_path);
    std::optional<LoginRequest> req;
    if (bytes) req = parse_login_file(*bytes);
    if (!req) {
        j.error("Terminal", "cannot read the login from '" + *sim.cl.config_path + "'");
        warn("no login in '" + *sim.cl.config_path + "'");
        return;
    }
    std::optional<std::vector<std::string>> servers;
    if (auto dat = platform::read_file(platform::path_join(sim.config_dir, "servers.dat")))
        servers = parse_servers_dat(*dat);

    std::vector<Account> accounts = builtin_accounts();
    accounts.insert(accounts.end(), sim.settings.accounts.begin(), sim.settings.accounts.end());
    Account matched;
    switch (decide_login(*req, accounts, servers, sim.settings.login_fail, &matched)) {
        case LoginOutcome::NoConnection:
            j.error("Network", login_text(req->login) + ": no connection to " + req->server);
            return;
        case LoginOutcome::InvalidAccount:
            j.error("Network", login_text(req->login) + ": authorization on " + req->server +
                                   " failed (Invalid account)");
            return;
        case LoginOutcome::Authorized:
            sim.terminal->log_in(matched);
            j.info("Network", login_text(matched.login) + ": authorized on " + matched.server +
                                  " through Access Point EU 1 (ping: 2.31 ms)");
            j.info("Network", login_text(matched.login) + ": terminal synchronized with " +
                                  std::string(kCompany) + ": 0 positions, 0 orders, " +
                                  std::to_string(sim.terminal->market().size()) + " symbols");
            return;
    }
}

void start_misbehaviour_threads(Simulator& sim) {
    const SimSettings& s = sim.settings;
    if (s.crash_after_s) {
        std::thread([secs = *s.crash_after_s] {
            sleep_ms(uint64_t{secs} * 1000);
            warn("crashing as told (exit code 3)");
            platform::exit_process(3);
        }).detach();
    }
    if (s.window_after_ms) {
        std::thread([ms = *s.window_after_ms] {
            sleep_ms(ms);
            if (!platform::show_test_window(std::string(kProductName)))
                warn("cannot show a window on this system");
        }).detach();
    }
    if (s.child) {
        std::string cmdline = "\"" + sim.exe + "\" --sim-child-mode";
        // It shares this process's console and holds none of its standard handles. Under Wine a
        // console of its own (CREATE_NO_WINDOW) meant a conhost.exe holding the simulator's
        // stderr, and a conhost left behind by a killed child kept the reader of that stream
        // (a test runner) waiting.
        platform::SpawnOptions opts;
        opts.stdin_path = "";
        opts.stdout_path = "";
        opts.stderr_path = "";
        auto p = platform::spawn_process(sim.exe, cmdline, {"--sim-child-mode"}, opts);
        if (p) {
            sim.child = std::move(*p);
        } else {
            warn("cannot start the child process: " + platform::os_error_text(p.error()));
        }
    }
}

// Whether algorithmic trading is allowed at this start.
bool algo_trading_allowed(Simulator& sim) {
    bool allowed = true;
    if (auto ini = platform::read_file(platform::path_join(sim.config_dir, "common.ini"))) {
        if (auto e = parse_experts(*ini)) allowed = e->enabled && e->allow_live_trading;
    }
    switch (sim.settings.algo_off) {
        case AlgoOff::No:
            break;
        case AlgoOff::Always:
            allowed = false;
            break;
        case AlgoOff::UntilRestart: {
            std::string marker = platform::path_join(sim.data_dir, "simulator.started");
            if (!platform::file_meta(marker)) {
                allowed = false;
                (void)platform::write_file(marker, "");
            }
            break;
        }
    }
    return allowed;
}

}  // namespace

int run_simulator(const std::vector<std::string>& args) {
    // Never destroyed: connection threads use it until the process ends.
    static Simulator* const simulator = new Simulator;
    Simulator& sim = *simulator;
    sim.cl = parse_command_line(args);
    if (sim.cl.child_mode) {
        // A process for tree kills to find; it ends by itself after ten minutes at the latest.
        sleep_ms(600000);
        return 0;
    }

    sim.exe = platform::current_exe_path();
    sim.data_dir = dir_of(sim.exe);
    sim.config_dir = child_dir(sim.data_dir, "Config");
    std::string ini;
    if (auto bytes = platform::read_file(platform::path_join(sim.data_dir, "simulator.ini")))
        ini = decode_text(*bytes);
    sim.settings =
        load_settings([](std::string_view n) { return platform::get_env(n); }, ini, args, warn);
    sim.journal = std::make_unique<Journal>(sim.data_dir);

    TerminalConfig cfg;
    cfg.exe_dir = sim.data_dir;
    if (auto appdata = platform::get_env("APPDATA"); appdata && !appdata->empty()) {
        cfg.commondata_path = platform::path_join(
            platform::path_join(platform::path_join(*appdata, "MetaQuotes"), "Terminal"), "Common");
    } else {
        cfg.commondata_path = platform::path_join(sim.data_dir, "Common");
    }
    cfg.trade_allowed = algo_trading_allowed(sim);
    if (auto ini_bytes = platform::read_file(platform::path_join(sim.config_dir, "common.ini"))) {
        if (auto e = parse_experts(*ini_bytes)) cfg.dlls_allowed = e->allow_dll_import;
    }
    if (!sim.settings.replay.empty()) {
        // A replay that cannot start is a start that fails: one journal line says where.
        std::string folder = sim.settings.replay;
        if (auto full = platform::full_path(folder)) folder = *full;
        auto feed = ReplayFeed::open(folder, make_catalogue(0));
        if (!feed) {
            warn("replay: " + feed.error());
            sim.journal->error("Terminal", "replay: " + feed.error());
            return 1;
        }
        sim.replay = std::move(*feed);
        cfg.replay = sim.replay.get();
    }
    sim.terminal = std::make_unique<Terminal>(sim.settings, cfg, *sim.journal);

    Journal& j = *sim.journal;
    std::string build = std::to_string(kBuild);
    j.info("Terminal", std::string(kProductName) + " x64 build " + build + " started for " +
                           std::string(kCompany));
    j.info("Terminal", "data folder: " + sim.data_dir + (sim.cl.portable ? " (portable)" : ""));
    j.info("Compiler", "full recompilation has been started");
    j.info("Compiler", "full recompilation has been finished: 12 file(s) compiled");
    j.info("LiveUpdate", std::string(kProductName) + " x64 build " + build + " is up to date");
    if (!cfg.trade_allowed) j.info("Terminal", "algorithmic trading is disabled");

    start_misbehaviour_threads(sim);
    start_control_thread(sim.data_dir, *sim.terminal, sim.answer_gate, j);

    if (sim.settings.pipe_delay_ms) sleep_ms(sim.settings.pipe_delay_ms);
    sim.service = std::make_unique<PipeService>(*sim.terminal, sim.settings, j, sim.answer_gate);
    std::string pipe = compute_pipe_name(sim.exe);
    if (auto r = sim.service->listen(pipe); !r) {
        warn("cannot create the pipe " + pipe + ": " + platform::os_error_text(r.error()));
        j.error("Terminal", "cannot create the API pipe");
        return 1;
    }
    std::thread([&sim] { log_in(sim); }).detach();
    sim.service->run();
    return 1;
}

}  // namespace vg::sim
