// Faults staged in a running simulator through its control file.
#include "sim/control.h"

#include <gtest/gtest.h>

#include "support/sim_fixture.h"
#include "support/testutil.h"
#include "termlog/termlog.h"

namespace vg::test {
namespace {

using sim::ControlCommand;
using Kind = ControlCommand::Kind;

TEST(SimControlLineTest, ParsesCommandsAndRejectsMalformedLines) {
    struct Case {
        std::string_view line;
        std::optional<ControlCommand> command;  // nullopt: a line that is skipped
        bool error = false;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"  \t\r", std::nullopt},
        {"# hang", std::nullopt},
        {"; exit", std::nullopt},
        {"exit", ControlCommand{Kind::Exit, 3}},
        {"EXIT=5\r", ControlCommand{Kind::Exit, 5}},
        {" exit = 0 ", ControlCommand{Kind::Exit, 0}},
        {"exit=255", ControlCommand{Kind::Exit, 255}},
        {"exit=256", std::nullopt, true},
        {"exit=", std::nullopt, true},
        {"exit=-1", std::nullopt, true},
        {"exit=3x", std::nullopt, true},
        {"hang", ControlCommand{Kind::Hang, std::nullopt}},
        {"Hang=1", std::nullopt, true},
        {"answer", ControlCommand{Kind::Answer, std::nullopt}},
        {"disconnect", ControlCommand{Kind::Disconnect, std::nullopt}},
        {"disconnect=1500", ControlCommand{Kind::Disconnect, 1500}},
        {"disconnect=0", std::nullopt, true},
        {"disconnect=86400001", std::nullopt, true},
        {"disconnect=99999999999999999999999", std::nullopt, true},
        {"connect", ControlCommand{Kind::Connect, std::nullopt}},
        {"connect=", std::nullopt, true},
        {"algo_trading=0", ControlCommand{Kind::AlgoTrading, 0}},
        {"Algo_Trading = 1", ControlCommand{Kind::AlgoTrading, 1}},
        {"algo_trading", std::nullopt, true},
        {"algo_trading=2", std::nullopt, true},
        {"algo_trading=01", std::nullopt, true},
        {"crash", std::nullopt, true},
        {"hangs", std::nullopt, true},
        {"=1", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line));
        auto r = sim::parse_control_line(c.line);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_FALSE(r.error().empty());
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.command);
    }
}

std::string newest_journal_text(const std::string& dir) {
    auto files = recent_log_files(dir);
    if (files.empty()) return "";
    return decode_utf16le(platform::read_file(files.front()).value_or(""));
}

bool journal_shows(const std::string& dir, std::string_view text) {
    return wait_until([&] { return newest_journal_text(dir).find(text) != std::string::npos; });
}

// A terminal_info request frame: u32 length 4, u32 command 180, no payload.
constexpr unsigned char kTerminalInfoFrame[8] = {4, 0, 0, 0, 180, 0, 0, 0};

// A raw connection that has sent one terminal_info request: the time-outs stay in the test's
// hands, whatever the client's own limit is.
platform::Pipe send_raw(const std::string& pipe) {
    auto p = platform::open_pipe(pipe);
    EXPECT_TRUE(p) << (p ? "" : platform::os_error_text(p.error()));
    if (!p) return {};
    EXPECT_TRUE(platform::pipe_write(*p, kTerminalInfoFrame, sizeof kTerminalInfoFrame, 5000));
    return std::move(*p);
}

// Reads one answer header within `timeout_ms` (each read); returns the echoed command.
std::expected<uint32_t, platform::OsError> read_answer(platform::Pipe& p, uint32_t timeout_ms) {
    unsigned char head[12];
    size_t got = 0;
    while (got < sizeof head) {
        auto n = platform::pipe_read(p, head + got, sizeof head - got, timeout_ms);
        if (!n) return std::unexpected(n.error());
        got += *n;
    }
    uint32_t length = head[0] | head[1] << 8 | head[2] << 16 | uint32_t{head[3]} << 24;
    std::string rest(length < 8 ? 0 : length - 8, '\0');
    for (size_t off = 0; off < rest.size();) {
        auto n = platform::pipe_read(p, rest.data() + off, rest.size() - off, timeout_ms);
        if (!n) return std::unexpected(n.error());
        off += *n;
    }
    return head[4] | head[5] << 8 | head[6] << 16 | uint32_t{head[7]} << 24;
}

TEST(SimControlTest, StagesFaultsWhileRunning) {
    TempDir dir;
    SimProcess sim(install_sim(dir.path()), {"/portable"});
    ASSERT_TRUE(sim.started()) << sim.error();
    ASSERT_TRUE(sim.wait_logged_in());
    auto c = sim.connect();
    ASSERT_TRUE(c) << c.error().display();
    auto info = [&] { return c->terminal_info().value(); };
    ASSERT_TRUE(info().connected);
    ASSERT_TRUE(info().trade_allowed);

    // Connection loss until told otherwise, then back.
    ASSERT_TRUE(sim_control(dir.path(), "disconnect\n"));
    EXPECT_FALSE(info().connected);
    EXPECT_TRUE(journal_shows(dir.path(), "'51234567': connection to VardlenSim-Demo lost"));
    ASSERT_TRUE(sim_control(dir.path(), "CONNECT\n"));
    EXPECT_TRUE(info().connected);

    // A timed loss ends by itself.
    ASSERT_TRUE(sim_control(dir.path(), "disconnect=1500\n"));
    EXPECT_FALSE(info().connected);
    EXPECT_TRUE(wait_until([&] { return info().connected; }));

    // Lines apply in order; comments are skipped and a bad line does not stop the others.
    ASSERT_TRUE(sim_control(dir.path(), "# staged by the test\nalgo_trading=0\n"));
    EXPECT_FALSE(info().trade_allowed);
    ASSERT_TRUE(sim_control(dir.path(), "no_such_line\r\n; note\r\n\r\nalgo_trading = 1\r\n"));
    EXPECT_TRUE(info().trade_allowed);
    ASSERT_TRUE(sim_control(dir.path(), "algo_trading=1\nalgo_trading=0"));
    EXPECT_FALSE(info().trade_allowed);

    // Hung: neither a connection that was answered before nor a new one gets an answer.
    platform::Pipe early = send_raw(sim.pipe());
    ASSERT_TRUE(read_answer(early, 10000));
    ASSERT_TRUE(sim_control(dir.path(), "hang\n"));
    platform::Pipe late = send_raw(sim.pipe());
    ASSERT_TRUE(early.valid() && late.valid());
    ASSERT_TRUE(platform::pipe_write(early, kTerminalInfoFrame, 8, 5000));
    for (platform::Pipe* p : {&early, &late}) {
        auto r = read_answer(*p, 300);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, platform::timeout_error_code());
    }
    EXPECT_TRUE(sim.running());

    // Answering again: held requests get their answers late, and new connections are served.
    ASSERT_TRUE(sim_control(dir.path(), "answer\n"));
    for (platform::Pipe* p : {&early, &late}) {
        auto r = read_answer(*p, 10000);
        ASSERT_TRUE(r) << platform::os_error_text(r.error());
        EXPECT_EQ(*r, cmd::kTerminalInfo);
    }
    auto fresh = sim.connect();
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_TRUE(fresh->symbols_total());

    ASSERT_TRUE(sim_control(dir.path(), "exit=5\nhang\n"));
    EXPECT_EQ(sim.wait_exit(), 5);
    EXPECT_TRUE(journal_shows(dir.path(), "exit with code 5"));
}

}  // namespace
}  // namespace vg::test
