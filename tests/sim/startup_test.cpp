// The simulator's start: login file and address book, algorithmic trading from common.ini, its
// journal, and the start-up misbehaviour switches.
#include <gtest/gtest.h>

#include "sim/sim_test_util.h"
#include "support/journal_fixture.h"
#include "support/sim_fixture.h"
#include "support/testutil.h"
#include "termlog/termlog.h"

namespace vg::test {
namespace {

std::string newest_journal_text(const std::string& dir) {
    auto files = recent_log_files(dir);
    if (files.empty()) return "";
    return decode_utf16le(platform::read_file(files.front()).value_or(""));
}

// Waits until the journal of `dir` has a line containing `text`.
bool journal_shows(const std::string& dir, std::string_view text) {
    return wait_until([&] { return newest_journal_text(dir).find(text) != std::string::npos; });
}

class SimStartupTest : public ::testing::Test {
  protected:
    // A template installation in dir_ with `t`, started with "/portable" and `args`.
    void start(const SimTemplate& t, std::vector<std::string> args) {
        make_sim_template(dir(), t);
        args.insert(args.begin(), "/portable");
        sim_ = std::make_unique<SimProcess>(exe(), std::move(args));
        ASSERT_TRUE(sim_->started()) << sim_->error();
    }
    // Ends the simulator and starts over in a new directory (for tables of cases).
    void fresh() {
        sim_.reset();
        dir_ = std::make_unique<TempDir>();
    }
    const std::string& dir() const { return dir_->path(); }
    std::string exe() const { return *dir_ / "terminal64.exe"; }
    std::string login_file(const SimAccount& a, std::string_view password) {
        std::string path = *dir_ / "vardlen_login.ini";
        write_file_at(path, sim_login_file(a.login, password, a.server));
        return "/config:" + path;
    }
    Mt5Client connect() {
        auto c = sim_->connect();
        EXPECT_TRUE(c) << c.error().display();
        return c ? std::move(*c) : Mt5Client();
    }

    std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();
    std::unique_ptr<SimProcess> sim_;
};

TEST_F(SimStartupTest, LogsInWithTheLoginFileOnAListedServer) {
    start({}, {login_file(kSimDemo2, kSimDemo2.password)});
    ASSERT_TRUE(sim_->wait_logged_in());
    Mt5Client c = connect();
    auto a = c.account_info().value();
    EXPECT_EQ(a.login, kSimDemo2.login);
    EXPECT_EQ(a.server, kSimDemo2.server);
    EXPECT_TRUE(c.terminal_info().value().connected);

    // The journal reads as the service's boot-phase reader expects.
    ASSERT_TRUE(journal_shows(dir(), "authorized on VardlenSim-Demo"));
    LogProgress p = newest_log_progress(dir());
    EXPECT_EQ(p.phase, BootPhase::Authorized);
    EXPECT_EQ(p.compiled_files, 12u);
    ASSERT_FALSE(p.log_tail.empty());
    EXPECT_EQ(p.log_tail.front().rfind("Terminal: Vardlen Simulator x64 build 4410 started for", 0),
              0u);
}

TEST_F(SimStartupTest, FailedLoginsStayUnloggedAndSayWhy) {
    struct Case {
        const char* what;
        std::vector<std::string> servers;
        std::string password;
        std::vector<std::string> switches;
        const char* journal;
        BootPhase phase;
    };
    const Case cases[] = {
        {"wrong password",
         {"VardlenSim-Demo"},
         "nope",
         {},
         "'51234567': authorization on VardlenSim-Demo failed",
         BootPhase::Updating},
        {"server not in the address book",
         {"VardlenSim-Live"},
         "demo1234",
         {},
         "'51234567': no connection to VardlenSim-Demo",
         BootPhase::NoConnection},
        {"login refused by switch",
         {"VardlenSim-Demo"},
         "demo1234",
         {"--sim-login-fail"},
         "'51234567': no connection to VardlenSim-Demo",
         BootPhase::NoConnection},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fresh();
        SimTemplate t;
        t.servers = k.servers;
        t.common_ini = std::nullopt;  // trading allowed: only the connection is missing
        std::vector<std::string> args = k.switches;
        args.push_back(login_file(kSimDemo, k.password));
        start(t, args);
        ASSERT_TRUE(journal_shows(dir(), k.journal));
        EXPECT_EQ(newest_log_progress(dir()).phase, k.phase);
        Mt5Client c = connect();
        auto a = c.account_info().value();
        EXPECT_EQ(a.login, 0);
        EXPECT_EQ(a.server, "");
        EXPECT_FALSE(c.terminal_info().value().connected);
        // Not connected: a trade request goes nowhere.
        EXPECT_EQ(c.order_send(market_order("EURUSD", 0, 0.1)).value().retcode, 10031u);
    }
}

TEST_F(SimStartupTest, ExpertsSettingsDecideAlgorithmicTrading) {
    struct Case {
        const char* what;
        std::optional<std::string> common_ini;
        std::vector<std::string> switches;
        bool allowed;
    };
    const Case cases[] = {
        {"as a fresh installation", SimTemplate{}.common_ini, {}, false},
        {"enabled", "[Experts]\r\nEnabled=1\r\nAllowLiveTrading=1\r\n", {}, true},
        {"enabled without live trading",
         "[Experts]\r\nEnabled=1\r\nAllowLiveTrading=0\r\n",
         {},
         false},
        {"no common.ini", std::nullopt, {}, true},
        {"switched off for good",
         "[Experts]\r\nEnabled=1\r\nAllowLiveTrading=1\r\n",
         {"--sim-algo-off=always"},
         false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fresh();
        SimTemplate t;
        t.common_ini = k.common_ini;
        std::vector<std::string> switches = k.switches;
        switches.push_back("--sim-always-open");  // trades on any day of the week
        start(t, switches);
        ASSERT_TRUE(sim_->wait_logged_in());
        Mt5Client c = connect();
        EXPECT_EQ(c.terminal_info().value().trade_allowed, k.allowed);
        uint32_t expected = k.allowed ? 10009u : 10027u;
        auto sent = c.order_send(market_order("EURUSD", 0, 0.1)).value();
        EXPECT_EQ(sent.retcode, expected);
        if (!k.allowed) {
            EXPECT_EQ(sent.comment, "AutoTrading disabled by client");
        }
    }
}

TEST_F(SimStartupTest, AlgoTradingOffUntilRestartedInTheSameDirectory) {
    SimTemplate t;
    t.common_ini = "[Experts]\r\nEnabled=1\r\nAllowLiveTrading=1\r\n";
    start(t, {"--sim-algo-off=until_restart"});
    EXPECT_FALSE(connect().terminal_info().value().trade_allowed);
    sim_->kill();

    sim_ = std::make_unique<SimProcess>(exe(),
                                        std::vector<std::string>{"--sim-algo-off=until_restart"});
    ASSERT_TRUE(sim_->started()) << sim_->error();
    EXPECT_TRUE(connect().terminal_info().value().trade_allowed);
}

TEST_F(SimStartupTest, NeverConnectedLogsInButStaysDisconnected) {
    start({}, {"--sim-never-connected"});
    ASSERT_TRUE(sim_->wait_logged_in());
    Mt5Client c = connect();
    EXPECT_EQ(c.account_info().value().login, kSimDefault.login);
    EXPECT_FALSE(c.terminal_info().value().connected);
}

TEST_F(SimStartupTest, SettingsFileBesideTheExecutableApplies) {
    SimTemplate t;
    t.simulator_ini =
        "[Simulator]\r\n; answers of symbol_info are empty\r\nempty=symbol_info\r\n"
        "extra_symbols=50\r\n";
    start(t, {});
    Mt5Client c = connect();
    auto info = c.symbol_info("EURUSD");
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->has_value());

    auto all = c.symbols_get();
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), 60u);
    EXPECT_EQ(all->back().symbol, "SIM00050");
    EXPECT_FALSE(all->back().visible);  // generated symbols start outside the market watch
    EXPECT_GT(all->back().bid, 0);
}

TEST_F(SimStartupTest, JournalIsUtf16WithOneByteOrderMarkAndGrowsOnRestart) {
    start({}, {});
    ASSERT_TRUE(journal_shows(dir(), "authorized on"));
    sim_->kill();
    sim_ = std::make_unique<SimProcess>(exe(), std::vector<std::string>{});
    ASSERT_TRUE(sim_->started());
    ASSERT_TRUE(wait_until([&] {
        std::string text = newest_journal_text(dir());
        size_t first = text.find("started for");
        return first != std::string::npos &&
               text.find("authorized on", text.find("started for", first + 1)) != std::string::npos;
    }));

    std::string bytes = platform::read_file(recent_log_files(dir()).front()).value();
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(decode_utf16le(bytes).find("\xEF\xBB\xBF", 3), std::string::npos);  // no 2nd BOM
    int starts = 0;
    for (const TermLine& l : decode_lines(bytes)) {
        EXPECT_LE(l.level, 2);
        if (l.source == "Terminal" && l.message.find("started for") != std::string::npos) ++starts;
    }
    EXPECT_EQ(starts, 2);
}

// A VARDLEN_PIPE_DIR too long for the socket path ends the simulator with a line naming it.
TEST(SimPipePath, TooLongPipeDirectoryEndsTheStartWithItsName) {
    if (platform::has_windows()) GTEST_SKIP() << "the setting belongs to the stand-in";
    TempDir dir;
    const std::string exe = install_sim(dir.path());
    platform::SpawnOptions o;
    o.env = {{"VARDLEN_PIPE_DIR", "/" + std::string(100, 'p')}};
    o.stdout_path = "";
    o.stderr_path = dir / "stderr.txt";
    auto p = platform::spawn_process(exe, "\"" + exe + "\" /portable", {"/portable"}, o);
    ASSERT_TRUE(p) << platform::os_error_text(p.error());
    EXPECT_EQ(p->wait(std::chrono::seconds(60)), 1);
    p->terminate(1);
    const std::string err = platform::read_file(dir / "stderr.txt").value_or("");
    EXPECT_NE(err.find("[sim] cannot create the pipe"), std::string::npos) << err;
    EXPECT_NE(err.find("VARDLEN_PIPE_DIR"), std::string::npos) << err;
}

TEST_F(SimStartupTest, CrashEndsWithExitCodeThree) {
    start({}, {"--sim-crash-after=1"});
    EXPECT_EQ(sim_->wait_exit(), 3);
}

TEST_F(SimStartupTest, ChildProcessDiesWithTheFixture) {
    start({}, {"--sim-child"});
    std::vector<uint32_t> kids;
    ASSERT_TRUE(wait_until([&] {
        kids = sim_->children();
        return !kids.empty();
    }));
    auto image = platform::process_image_path(kids.front());
    ASSERT_TRUE(image);
    EXPECT_NE(image->find("terminal64.exe"), std::string::npos);

    sim_->kill();
    EXPECT_TRUE(wait_until([&] {
        auto p = platform::open_process(kids.front());
        return !p || p->wait(std::chrono::milliseconds(0)).has_value();
    }));
}

TEST_F(SimStartupTest, ShowsAWindowWhereThereAreWindows) {
    if (!platform::has_windows()) GTEST_SKIP() << "no windows on this system";
    start({}, {"--sim-window=0"});
    EXPECT_TRUE(wait_until([&] { return platform::count_visible_windows_of(sim_->pid()) > 0; }));
}

}  // namespace
}  // namespace vg::test

namespace vg::test {
namespace {

constexpr std::string_view kReplayBars =
    "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\r\n"
    "2025.03.12\t00:00:00\t1.08500\t1.08530\t1.08490\t1.08510\t57\t0\t12\r\n";

// A replay folder replaces the market: its symbols only, its prices, its clock.
TEST_F(SimStartupTest, ReplayFolderIsTheMarket) {
    const std::string folder = *dir_ / "history";
    ASSERT_TRUE(platform::create_dirs(folder));
    write_file_at(platform::path_join(folder, "EURUSD.M1.csv"), std::string(kReplayBars));
    start({}, {"--sim-replay=" + folder});
    Mt5Client c = connect();
    EXPECT_EQ(c.symbols_total().value_or(0), 1u);
    auto tick = c.symbol_info_tick("EURUSD");
    ASSERT_TRUE(tick && *tick);
    EXPECT_DOUBLE_EQ((*tick)->bid, 1.085);
    EXPECT_EQ((*tick)->time_msc, int64_t{1741737600} * 1000);
    auto bars = c.copy_rates_from_pos("EURUSD", kM1, 0, 10);
    ASSERT_TRUE(bars);
    ASSERT_EQ(bars->size(), 1u);
    EXPECT_EQ(bars->front().time, 1741737600);
}

// A malformed replay file ends the start, with one journal line naming file, line and column.
TEST_F(SimStartupTest, MalformedReplayFileFailsTheStart) {
    const std::string folder = *dir_ / "history";
    ASSERT_TRUE(platform::create_dirs(folder));
    write_file_at(platform::path_join(folder, "EURUSD.M1.csv"),
                  "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n"
                  "2025.03.12\t00:00:00\t1.08500\t1.08530\tlow\t1.08510\t57\t0\t12\n");
    make_sim_template(dir(), {});
    SimProcess::Options o;
    o.args = {"/portable", "--sim-replay=" + folder};
    o.wait_for_pipe = false;
    SimProcess sim(exe(), o);
    ASSERT_TRUE(sim.started()) << sim.error();
    EXPECT_EQ(sim.wait_exit(), 1);
    int lines = 0;
    for (const TermLine& l :
         decode_lines(platform::read_file(recent_log_files(dir()).front()).value_or(""))) {
        if (l.message.find("replay:") == std::string::npos) continue;
        ++lines;
        EXPECT_EQ(l.level, 2);
        EXPECT_NE(l.message.find("EURUSD.M1.csv:2:37: <LOW> \"low\" is not a price"),
                  std::string::npos)
            << l.message;
    }
    EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace vg::test
