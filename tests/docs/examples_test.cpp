// Every program in examples/ run against the service with a simulated terminal, as a user would
// run it: it must end with exit code 0 and print what it promises.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform/platform.h"
#include "support/http_client.h"
#include "support/service_runner.h"
#include "support/sim_fixture.h"
#include "support/testutil.h"

namespace vg::test {
namespace {

struct Example {
    const char* name;
    const char* interpreter;            // absolute path found at configure time, "" when missing
    const char* script;                 // under examples/
    std::vector<std::string> expected;  // pieces of its standard output
};

std::ostream& operator<<(std::ostream& os, const Example& e) { return os << e.name; }

class ExampleRun : public ::testing::TestWithParam<Example> {};

TEST_P(ExampleRun, SucceedsAgainstTheSimulator) {
    const Example& e = GetParam();
    if (std::string(e.interpreter).empty()) GTEST_SKIP() << "no interpreter for " << e.script;

    LiveService service;
    ASSERT_TRUE(service.ready()) << service.runner().stderr_text();
    // Trading needs an open market: the simulator's clock stands still on a Wednesday.
    SimTemplate t;
    t.common_ini =
        "[Common]\r\nLanguage=English\r\n[Experts]\r\nEnabled=1\r\nAllowLiveTrading=1\r\n";
    t.simulator_ini = "now=2025-03-12T14:30\n";
    make_sim_template(service.template_dir(), t);

    TempDir out;
    platform::SpawnOptions opts;
    opts.stdin_path = "";
    opts.stdout_path = out / "stdout.txt";
    opts.stderr_path = out / "stderr.txt";
    opts.env = {{"VG_URL", "http://127.0.0.1:" + std::to_string(service.port())}};
    const std::string script = host_path(std::string(VG_SOURCE_DIR "/examples/") + e.script);
    const std::vector<std::string> args = {script};
    auto child = platform::spawn_process(e.interpreter, windows_command_line(e.interpreter, args),
                                         args, opts);
    ASSERT_TRUE(child.has_value()) << "cannot start " << e.interpreter;
    std::optional<int> code = child->wait(std::chrono::seconds(180));
    if (!code) {
        child->terminate(1);
        child->wait(std::chrono::seconds(10));
    }
    const std::string stdout_text = platform::read_file(out / "stdout.txt").value_or("");
    const std::string stderr_text = platform::read_file(out / "stderr.txt").value_or("");
    EXPECT_EQ(code, 0) << "stdout:\n"
                       << stdout_text << "\nstderr:\n"
                       << stderr_text << "\nservice:\n"
                       << service.runner().stderr_text();
    for (const std::string& piece : e.expected) {
        EXPECT_NE(stdout_text.find(piece), std::string::npos) << "missing \"" << piece << "\" in:\n"
                                                              << stdout_text;
    }

    // The example cleaned up after itself: no session is left.
    auto sessions = post_rpc(service.port(), R"({"id":1,"method":"bridge.sessions"})");
    ASSERT_TRUE(sessions.has_value());
    EXPECT_EQ(sessions->body, R"({"id":1,"jsonrpc":"2.0","result":{"sessions":[]}})");
    post_rpc(service.port(), R"({"id":2,"method":"bridge.quit"})");
    EXPECT_EQ(service.runner().wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ExampleRun,
    ::testing::Values(
        Example{"curl",
                VG_SH_FOR_CURL,
                "curl.sh",
                {R"("bridge":"vardlen-gate")", R"("retcode":10009)", R"("result":0)",
                 R"({"id":"sh1","ok":true})"}},
        Example{"python",
                VG_PYTHON3,
                "quickstart.py",
                {"EURUSD: 1000 bars", "GBPUSD: 1000 bars", "bought 0.1 EURUSD", "closed position",
                 R"(account: {"balance": )", "session py1 shut down"}},
        Example{"node",
                VG_NODE,
                "quickstart.mjs",
                {"EURUSD: 1000 bars", "GBPUSD: 1000 bars", "bought 0.1 EURUSD", "closed position",
                 R"(account: {"balance":)", "session js1 shut down"}},
        Example{"multi_account",
                VG_PYTHON3,
                "multi_account.py",
                {"empty path refused", "alice: login 51234567", "bob: login 51234568",
                 "alice bought: retcode 10009", "bob: 0 open position(s)",
                 "sessions: alice=51234567, bob=51234568"}},
        Example{"events_curl",
                VG_SH_FOR_CURL,
                "events_curl.sh",
                {"session ev1 launched", R"("retcode":10009)",
                 R"(deal event: {"change":"added","deal":{)", R"("symbol":"EURUSD","ticket":90000002)",
                 R"(stream ended: {"reason":"shutdown"})", "events: session account", " trades ",
                 "trades end"}},
        Example{"events_python",
                VG_PYTHON3,
                "events.py",
                {"session evpy launched", "deal 90000002 EURUSD 0.1",
                 "position 120000001 EURUSD opened", "position 120000001 closed",
                 "stream ended: shutdown", "session evpy shut down"}},
        Example{"events_node",
                VG_NODE,
                "events.mjs",
                {"session evjs launched", "deal 90000002 EURUSD 0.1",
                 "position 120000001 EURUSD opened", "position 120000001 removed",
                 "stream ended: shutdown", "session evjs shut down"}}),
    [](const ::testing::TestParamInfo<Example>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vg::test
