#include "support/sim_fixture.h"

#include <optional>

#include "pipeclient/protocol/naming.h"
#include "support/journal_fixture.h"
#include "support/testutil.h"

namespace vg::test {

namespace {

std::string join(std::string_view dir, std::initializer_list<std::string_view> parts) {
    std::string p(dir);
    for (std::string_view part : parts) p = platform::path_join(p, part);
    return p;
}

}  // namespace

std::string sim_servers_dat(const std::vector<std::string>& servers) {
    std::string out = "VGSIMSRV1\r\n";
    for (const auto& s : servers) out += s + "\r\n";
    return out;
}

std::string sim_login_file(int64_t login, std::string_view password, std::string_view server) {
    return "[Common]\r\nLogin=" + std::to_string(login) + "\r\nPassword=" + std::string(password) +
           "\r\nServer=" + std::string(server) + "\r\n";
}

std::string install_sim(std::string_view dir) {
    (void)platform::create_dirs(dir);
    std::string exe = platform::path_join(dir, "terminal64.exe");
    (void)platform::copy_file(sim_exe(), exe);
    return exe;
}

std::string make_sim_template(std::string_view dir, const SimTemplate& t) {
    install_sim(dir);
    write_file_at(join(dir, {"Config", "servers.dat"}), sim_servers_dat(t.servers));
    if (t.common_ini) write_file_at(join(dir, {"Config", "common.ini"}), *t.common_ini);
    write_file_at(join(dir, {"Config", "terminal.ini"}), "[Window]\r\nMaximized=1\r\n");
    if (!t.simulator_ini.empty()) write_file_at(join(dir, {"simulator.ini"}), t.simulator_ini);
    // What a session clone leaves out, at the top and further down.
    write_file_at(join(dir, {"MQL5", "Experts", "Example.mq5"}), "// example expert\r\n");
    write_file_at(join(dir, {"Bases", "VardlenSim-Demo", "history", "EURUSD", "2024.hcc"}),
                  std::string(64, '\x01'));
    write_journal(dir, "20240102.log",
                  {journal_line("Terminal", "Vardlen Simulator x64 build 4410 started")});
    write_file_at(join(dir, {"uninstall.exe"}), "MZ uninstall");
    write_file_at(join(dir, {"MetaEditor64.exe"}), "MZ editor");
    write_file_at(join(dir, {"metatester64.exe"}), "MZ tester");
    write_file_at(join(dir, {"Config", "logs", "x.log"}), "nested journal");
    write_file_at(join(dir, {"Profiles", "MQL5", "y.txt"}), "nested programs");
    return std::string(dir);
}

std::string make_user_data_dir(std::string_view appdata, std::string_view hash,
                               const std::vector<std::string>& servers,
                               std::string_view journal_server, std::string_view journal_date) {
    std::string dir = join(appdata, {"MetaQuotes", "Terminal", hash});
    write_file_at(join(dir, {"Config", "servers.dat"}), sim_servers_dat(servers));
    if (!journal_server.empty()) {
        write_journal(
            dir, std::string(journal_date) + ".log",
            {journal_line("Terminal", "Vardlen Simulator x64 build 4410 started"),
             journal_line("Network", "'51234567': authorized on " + std::string(journal_server) +
                                         " through Access Point EU 1 (ping: 2.31 ms)")});
    }
    return dir;
}

bool sim_control(const std::string& data_dir, std::string_view lines) {
    std::string path = platform::path_join(data_dir, "simulator.control");
    std::string tmp = platform::path_join(data_dir, unique_name("control") + ".tmp");
    if (!platform::write_file(tmp, lines)) return false;
    if (!platform::rename_replace(tmp, path)) {
        (void)platform::remove_file(tmp);
        return false;
    }
    if (wait_until([&] { return !platform::file_meta(path).has_value(); },
                   std::chrono::seconds(10)))
        return true;
    // Not taken: a later simulator in this directory must not act on it.
    (void)platform::remove_file(path);
    return false;
}

namespace {
SimProcess::Options with_args(std::vector<std::string> args) {
    SimProcess::Options o;
    o.args = std::move(args);
    return o;
}
}  // namespace

SimProcess::SimProcess(std::string exe, std::vector<std::string> args)
    : SimProcess(std::move(exe), with_args(std::move(args))) {}

SimProcess::SimProcess(std::string exe, Options options)
    : exe_(std::move(exe)), pipe_(compute_pipe_name(exe_)) {
    platform::SpawnOptions opts;
    opts.env = std::move(options.env);
    opts.stdin_path = "";
    opts.stdout_path = "";
    auto p =
        platform::spawn_process(exe_, windows_command_line(exe_, options.args), options.args, opts);
    if (!p) {
        error_ = "cannot start " + exe_ + ": " + platform::os_error_text(p.error());
        return;
    }
    process_ = std::move(*p);
    if (options.wait_for_pipe && !wait_for_pipe(options.timeout))
        error_ = "the simulator's pipe did not appear: " + pipe_;
}

SimProcess::~SimProcess() { kill(); }

bool SimProcess::running() {
    if (!process_.valid() || exit_code_) return false;
    exit_code_ = process_.wait(std::chrono::milliseconds(0));
    return !exit_code_;
}

bool SimProcess::wait_for_pipe(std::chrono::milliseconds timeout) {
    // A connection that is opened and closed at once: a socket file left by a killed
    // predecessor in the same directory exists but accepts nothing.
    return wait_until([&] { return !running() || platform::open_pipe(pipe_).has_value(); },
                      timeout) &&
           running();
}

std::expected<Mt5Client, Mt5Error> SimProcess::connect() {
    Mt5Client c;
    if (auto r = c.initialize(pipe_); !r) return std::unexpected(r.error());
    return c;
}

bool SimProcess::wait_logged_in(std::chrono::milliseconds timeout) {
    // The pipe itself may come late on a loaded host (a Wine start): connecting is retried
    // within the same time-out, not given up after the client's own first wait.
    std::optional<Mt5Client> c;
    return wait_until(
        [&] {
            if (!c) {
                auto got = connect();
                if (!got) return false;
                c = std::move(*got);
            }
            auto a = c->account_info();
            return a && a->login != 0;
        },
        timeout);
}

std::optional<int> SimProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (!process_.valid()) return std::nullopt;
    if (!exit_code_) exit_code_ = process_.wait(timeout);
    return exit_code_;
}

std::vector<uint32_t> SimProcess::children() {
    std::vector<uint32_t> out;
    if (!process_.valid()) return out;
    if (auto snap = platform::process_snapshot()) {
        for (const auto& e : *snap)
            if (e.parent_pid == process_.pid() && e.pid != process_.pid()) out.push_back(e.pid);
    }
    return out;
}

void SimProcess::kill() {
    if (!process_.valid()) return;
    // The children first: once the parent is gone they are harder to find.
    std::vector<uint32_t> kids = children();
    if (running()) {
        process_.terminate(1);
        exit_code_ = process_.wait(std::chrono::seconds(30));
    }
    for (uint32_t pid : kids) platform::terminate_pid(pid, 1);
}

}  // namespace vg::test
