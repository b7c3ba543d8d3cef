// The simulator's settings sources and the files it reads at start.
#include "sim/settings.h"

#include <gtest/gtest.h>

#include <map>

#include "sim/sim_test_util.h"
#include "sim/startup.h"
#include "support/sim_fixture.h"
#include "support/testutil.h"

namespace vg::sim {
namespace {

TEST(SimSettingsTest, CommandLineBeatsFileBeatsEnvironment) {
    std::map<std::string, std::string> env = {
        {"VARDLEN_SIM_DELAY", "172:5"},
        {"VARDLEN_SIM_EXTRA_SYMBOLS", "25"},
        {"VARDLEN_SIM_HANG", "180"},
    };
    std::vector<std::string> warnings;
    SimSettings s = load_settings(
        [&](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            if (it == env.end()) return std::nullopt;
            return it->second;
        },
        "[Simulator]\r\ndelay = 172:6\r\nhang=190\r\n; comment\r\nbogus=1\r\n",
        {"/portable", "--sim-delay=172:7", "--sim-login-fail", "--sim-max-pipes=x"},
        [&](const std::string& w) { warnings.push_back(w); });

    EXPECT_EQ(s.delay_ms.find(172), 7u);  // command line over file over environment
    EXPECT_TRUE(s.hang.find(190));        // file over environment
    EXPECT_FALSE(s.hang.find(180));
    EXPECT_EQ(s.extra_symbols, 25u);  // environment alone
    EXPECT_TRUE(s.login_fail);        // a bare switch is on
    EXPECT_FALSE(s.max_pipes);        // a bad value changes nothing
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("bogus"), std::string::npos);
    EXPECT_NE(warnings[1].find("max-pipes"), std::string::npos);
}

TEST(SimSettingsTest, Values) {
    struct Case {
        const char* key;
        const char* value;
        bool ok;
    };
    const Case cases[] = {
        {"delay", "symbol_info:50", true},
        {"delay", "50", true},
        {"delay", "*:50", true},
        {"delay", "nosuch:50", false},
        {"delay", "", false},
        {"hang", "", true},
        {"hang", "170,180", true},
        {"bad_length", "172:8", false},
        {"now", "2025-03-12", true},
        {"now", "2025-03-12T14:30:05", true},
        {"now", "2025-02-30", false},
        {"now", "1741789800", true},
        {"algo_off", "always", true},
        {"algo_off", "sometimes", false},
        {"accounts", "7:p:w:Srv", true},
        {"accounts", "7:Srv", false},
        {"Extra-Symbols", "10000", true},
        {"extra_symbols", "-1", false},
        {"balance", "-5", false},
        {"leverage", "0", false},
        {"tick_rate", "0", true},
        {"Tick-Rate", "1000", true},
        {"tick_rate", "1001", false},
        {"tick_rate", "-1", false},
        {"tick_rate", "fast", false},
        {"always_open", "1", true},
        {"always_open", "weekends", false},
    };
    for (const Case& c : cases) {
        SimSettings s;
        EXPECT_EQ(!apply_setting(s, c.key, c.value).has_value(), c.ok) << c.key << "=" << c.value;
    }

    SimSettings s;
    ASSERT_FALSE(apply_setting(s, "delay", "symbol_info:50, 30"));
    EXPECT_EQ(s.delay_ms.find(170), 50u);
    EXPECT_EQ(s.delay_ms.find(180), 30u);  // the catch-all after it
    ASSERT_FALSE(apply_setting(s, "accounts", "7:p:w:Srv"));
    ASSERT_EQ(s.accounts.size(), 1u);
    EXPECT_EQ(s.accounts[0].password, "p:w");
    EXPECT_EQ(s.accounts[0].server, "Srv");
    ASSERT_FALSE(apply_setting(s, "now", "2025-03-12T14:30"));
    EXPECT_EQ(s.fixed_now, 1741789800);
    ASSERT_FALSE(apply_setting(s, "tick_rate", "50"));
    EXPECT_EQ(s.tick_rate, 50u);
}

// The program serves the rate it was given: one second of a closed minute holds 50 ticks.
TEST(SimSettingsTest, TickRateReachesTheProgram) {
    test::TempDir dir;
    test::SimProcess sim(test::install_sim(dir.path()),
                         {"/portable", test::kFixedNowArg, "--sim-tick-rate=50"});
    ASSERT_TRUE(sim.started()) << sim.error();
    ASSERT_TRUE(sim.wait_logged_in());
    auto client = sim.connect();
    ASSERT_TRUE(client) << client.error().display();
    const int64_t second = test::kFixedNowSeconds - 2;
    auto ticks = client->copy_ticks_range("EURUSD", second, second, 2);
    ASSERT_TRUE(ticks) << ticks.error().display();
    EXPECT_EQ(ticks->size(), 50u);
}

// On a Saturday forex is closed unless the setting opens every symbol around the clock.
TEST(SimSettingsTest, AlwaysOpenTradesOnAWeekend) {
    for (const bool open : {false, true}) {
        SCOPED_TRACE(open ? "always open" : "as the calendar says");
        test::TempDir dir;
        std::vector<std::string> args = {"/portable", "--sim-now=2025-03-15T12:00"};
        if (open) args.emplace_back("--sim-always-open");
        test::SimProcess sim(test::install_sim(dir.path()), args);
        ASSERT_TRUE(sim.started()) << sim.error();
        ASSERT_TRUE(sim.wait_logged_in());
        auto client = sim.connect();
        ASSERT_TRUE(client) << client.error().display();
        const int64_t hour = 1742040000 - 3600;  // 11:00 to 12:00 that Saturday
        auto ticks = client->copy_ticks_range("EURUSD", hour, hour + 3599, 2);
        ASSERT_TRUE(ticks) << ticks.error().display();
        EXPECT_EQ(ticks->empty(), !open);
    }
}

TEST(SimStartupFilesTest, LoginFileInItsEncodings) {
    const std::string utf16 = [] {
        std::string out = "\xFF\xFE";
        for (char c : std::string("[Common]\r\nLogin=7\r\nPassword=pw\r\nServer=S\r\n")) {
            out += c;
            out += '\0';
        }
        return out;
    }();
    struct Case {
        const char* what;
        std::string bytes;
        bool ok;
    };
    const Case cases[] = {
        {"UTF-8, CR LF", "[Common]\r\nLogin=7\r\nPassword=pw\r\nServer=S\r\n", true},
        {"LF and a byte-order mark", "\xEF\xBB\xBF[common]\nlogin=7\npassword=pw\nserver=S\n",
         true},
        {"UTF-16 with a byte-order mark", utf16, true},
        {"no server", "[Common]\r\nLogin=7\r\nPassword=pw\r\n", false},
        {"login not a number", "[Common]\r\nLogin=x7\r\nServer=S\r\n", false},
        {"keys in another section", "[Other]\r\nLogin=7\r\nServer=S\r\n", false},
    };
    for (const Case& c : cases) {
        auto req = parse_login_file(c.bytes);
        ASSERT_EQ(req.has_value(), c.ok) << c.what;
        if (!c.ok) continue;
        EXPECT_EQ(req->login, 7) << c.what;
        EXPECT_EQ(req->password, "pw") << c.what;
        EXPECT_EQ(req->server, "S") << c.what;
    }
}

TEST(SimStartupFilesTest, AddressBookDecidesWhereALoginCanGo) {
    std::vector<Account> accounts = {{7, "pw", "S1", "A"}};
    auto servers = parse_servers_dat(make_servers_dat({"S0", "S1"}));
    ASSERT_TRUE(servers);
    EXPECT_FALSE(parse_servers_dat("some other format\r\nS1\r\n"));

    struct Case {
        LoginRequest req;
        std::optional<std::vector<std::string>> servers;
        bool fail;
        LoginOutcome outcome;
    };
    const Case cases[] = {
        {{7, "pw", "S1"}, servers, false, LoginOutcome::Authorized},
        {{7, "bad", "S1"}, servers, false, LoginOutcome::InvalidAccount},
        {{8, "pw", "S1"}, servers, false, LoginOutcome::InvalidAccount},
        {{7, "pw", "S2"}, servers, false, LoginOutcome::NoConnection},
        {{7, "pw", "S1"}, std::nullopt, false, LoginOutcome::NoConnection},
        {{7, "pw", "S1"}, servers, true, LoginOutcome::NoConnection},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(decide_login(c.req, accounts, c.servers, c.fail, nullptr), c.outcome) << i;
    }
}

}  // namespace
}  // namespace vg::sim
