// Faults injected end to end: the service runs as its own process, the terminal is a simulator
// copy with misbehaviour switches (or an in-process fake for answers the simulator cannot
// give), and the callers only see HTTP.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "pipeclient/client/encoders.h"
#include "pipeclient/client/mt5_client.h"
#include "pipeclient/protocol/naming.h"
#include "reliability/rel_support.h"
#include "support/fake_terminal.h"
#include "support/http_client.h"
#include "support/sim_fixture.h"

namespace vg {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::LiveService;
using test::RpcAnswer;
using test::SimProcess;

const json::Value kEurusd = json::Object{{"symbol", "EURUSD"}};

std::string ms_text(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

int count_lines_containing(const std::vector<std::string>& lines, std::string_view part) {
    int n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
}

// A terminal that stops answering one command: that call fails with the pipe time-out error,
// while the service, the same session's other commands and other sessions keep answering.
TEST(Fault, HangingTerminalTimesOutOthersKeepAnswering) {
    constexpr uint32_t kPipeTimeoutMs = 8000;
    test::TempDir dirs;
    SimProcess hanging(test::install_sim(dirs / "hanging"), {"--sim-hang=symbol_info_tick"});
    ASSERT_TRUE(hanging.started()) << hanging.error();
    LiveService s({{"VARDLEN_PIPE_TIMEOUT_MS", std::to_string(kPipeTimeoutMs)}});
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
    ASSERT_TRUE(test::attach(s.port(), hanging.exe()));

    // A second session, launched from a template of the simulator.
    test::QuitOnExit quit(s.port());
    test::make_sim_template(s.template_dir());
    json::Value launch;
    launch["id"] = "good";
    launch["login"] = test::kSimDemo.login;
    launch["password"] = test::kSimDemo.password;
    launch["server"] = test::kSimDemo.server;
    auto launched = call(s.port(), "/", "bridge.launch", launch, 180s);
    ASSERT_TRUE(launched && launched->ok()) << (launched ? launched->text : "no answer");

    const auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> hang_done{false};
    auto hung = std::async(std::launch::async, [&] {
        auto a = call(s.port(), "/default/", "mt5.symbol_info_tick", kEurusd, 60s);
        hang_done = true;
        return a;
    });

    // While that call waits, everything else answers.
    struct Other {
        const char* target;
        const char* method;
    } others[] = {
        {"/", "bridge.status"},
        {"/default/", "mt5.account_info"},
        {"/good/", "mt5.symbol_info_tick"},
        {"/", "bridge.sessions"},
    };
    for (const Other& o : others) {
        const auto start = std::chrono::steady_clock::now();
        auto a = call(s.port(), o.target, o.method,
                      o.method[0] == 'm' ? kEurusd : json::Value(json::Object{}));
        ASSERT_TRUE(a.has_value()) << o.method;
        EXPECT_TRUE(a->ok()) << o.target << " " << o.method << ": " << a->text;
        test::report_figure(std::string("during a hang, ") + o.method + " on " + o.target,
                            ms_text(std::chrono::steady_clock::now() - start));
    }
    EXPECT_FALSE(hang_done.load()) << "the hanging call ended before the others were served";

    auto a = hung.get();
    ASSERT_TRUE(a.has_value()) << "no answer after the pipe time-out";
    test::report_figure("hanging terminal: caller's error after (pipe timeout " +
                            std::to_string(kPipeTimeoutMs) + " ms)",
                        ms_text(std::chrono::steady_clock::now() - t0));
    EXPECT_EQ(a->error_code(), kServerError) << a->text;
    EXPECT_EQ(a->error_message(), "MetaTrader5 调用失败");
    EXPECT_TRUE(a->mt5_desc().starts_with("IO error: ")) << a->mt5_desc();
    EXPECT_NE(
        a->mt5_desc().find("(os error " + std::to_string(platform::timeout_error_code()) + ")"),
        std::string::npos)
        << a->mt5_desc();

    // The session goes on over a fresh connection.
    auto after = call(s.port(), "/default/", "mt5.account_info");
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->ok()) << after->text;
}

// A terminal that dies during a call: a client error, and once a terminal answers on that pipe
// again the session works (the broken connection was not kept).
TEST(Fault, TerminalDyingMidCallRecovers) {
    test::TempDir dirs;
    const std::string exe = test::install_sim(dirs / "dying");
    auto sim =
        std::make_unique<SimProcess>(exe, std::vector<std::string>{"--sim-hang=positions_get"});
    ASSERT_TRUE(sim->started()) << sim->error();
    LiveService s;
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
    ASSERT_TRUE(test::attach(s.port(), exe));

    test::HttpConnection c;
    ASSERT_TRUE(c.connect(s.port()));
    ASSERT_TRUE(
        c.send(test::make_request("POST", "/default/", test::rpc_body("mt5.positions_get"))));
    sim->kill();
    auto r = c.read_response(30s);
    ASSERT_TRUE(r.has_value()) << "no answer after the terminal died";
    EXPECT_EQ(r->status, 200);
    EXPECT_NE(r->body.find(R"("code":-32000)"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("MetaTrader5 调用失败"), std::string::npos) << r->body;

    // Nobody on the pipe: a client error again, at once.
    auto dead = call(s.port(), "/default/", "mt5.account_info");
    ASSERT_TRUE(dead.has_value());
    EXPECT_EQ(dead->error_code(), kServerError) << dead->text;

    // A terminal answers on that pipe again: calls succeed.
    sim = std::make_unique<SimProcess>(exe);
    ASSERT_TRUE(sim->started()) << sim->error();
    for (const char* method : {"mt5.account_info", "mt5.positions_get", "mt5.symbols_total"}) {
        auto a = call(s.port(), "/default/", method);
        ASSERT_TRUE(a.has_value()) << method;
        EXPECT_TRUE(a->ok()) << method << ": " << a->text;
    }
    EXPECT_TRUE(s.runner().running());
}

// Malformed answers give their exact errors, break only their own connection, and crash
// nothing. The simulator cuts answers and announces lengths below 8; the in-process fake sends
// lengths no terminal would.
TEST(Fault, MalformedAnswersGiveExactErrors) {
    test::TempDir dirs;
    SimProcess sim(
        test::install_sim(dirs / "bad"),
        {"--sim-short=symbol_info:100,symbols_total:2,symbol_info_tick:30,order_check:251",
         "--sim-bad-length=orders_total:7,positions_total:0"});
    ASSERT_TRUE(sim.started()) << sim.error();

    // The fake: a healthy handshake, terminal and account record, absurd lengths elsewhere.
    const std::string fake_exe =
        dirs / "fake" + std::string(1, platform::path_separator()) + "terminal64.exe";
    TerminalInfo info;
    info.connected = true;
    info.build = 4410;
    info.company = "Fake";
    AccountInfo account;
    account.login = 7;
    auto length_frame = [](uint32_t n) {
        std::string f;
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
        return f + std::string(8, '\0');
    };
    test::FakeTerminal fake(
        test::with_handshake(4410,
                             [&](uint32_t command, std::string_view) -> test::FakeReply {
                                 switch (command) {
                                     case cmd::kTerminalInfo:
                                         return encode_terminal_info_answer(info);
                                     case cmd::kAccountInfo:
                                         return encode_account_info_answer(account);
                                     case cmd::kOrdersTotal:
                                         return test::FakeReply::raw(length_frame(0xFFFFFFFFu));
                                     case cmd::kPositionsTotal:
                                         return test::FakeReply::raw(length_frame((1u << 30) + 9));
                                     default:
                                         return encode_count_answer(1);
                                 }
                             }),
        compute_pipe_name(fake_exe));
    ASSERT_TRUE(fake.ok());

    LiveService service_for_sim, service_for_fake;
    ASSERT_TRUE(service_for_sim.ready() && service_for_fake.ready());
    ASSERT_TRUE(test::attach(service_for_sim.port(), sim.exe()));
    ASSERT_TRUE(test::attach(service_for_fake.port(), fake_exe));

    const json::Value check_request = json::Object{
        {"request",
         json::Object{{"action", 1}, {"symbol", "EURUSD"}, {"volume", 0.1}, {"type", 0}}}};
    struct Case {
        LiveService* service;
        const char* method;
        json::Value params;
        std::string desc;
    } cases[] = {
        {&service_for_sim, "mt5.symbol_info", kEurusd,
         "Invalid response: Failed to read symbol info"},
        {&service_for_sim, "mt5.symbols_total", json::Object{},
         "Invalid response: Response too short"},
        {&service_for_sim, "mt5.symbol_info_tick", kEurusd,
         "Invalid response: Failed to read tick info"},
        {&service_for_sim, "mt5.order_check", check_request,
         "Invalid response: order_check 应答过短: 251 字节（需 252）"},
        {&service_for_sim, "mt5.orders_total", json::Object{},
         "Invalid response: Payload too small: 7 bytes"},
        {&service_for_sim, "mt5.positions_total", json::Object{},
         "Invalid response: Payload too small: 0 bytes"},
        {&service_for_fake, "mt5.orders_total", json::Object{},
         "Invalid response: Answer too large: 4294967295 bytes"},
        {&service_for_fake, "mt5.positions_total", json::Object{},
         "Invalid response: Answer too large: 1073741833 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto a = call(c.service->port(), "/", c.method, c.params);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->error_code(), kServerError) << a->text;
        EXPECT_EQ(a->mt5_desc(), c.desc);
        // The next call, on a connection of its own, is served.
        auto next = call(c.service->port(), "/", "mt5.account_info");
        ASSERT_TRUE(next.has_value());
        EXPECT_TRUE(next->ok()) << next->text;
    }
    EXPECT_TRUE(service_for_sim.runner().running());
    EXPECT_TRUE(service_for_fake.runner().running());
}

// A terminal that takes one connection only: one back-off line, and concurrent calls share the
// connection (served one at a time), none failing.
TEST(Fault, TerminalRefusingExtraConnections) {
    test::TempDir dirs;
    SimProcess sim(test::install_sim(dirs / "one-pipe"),
                   {"--sim-max-pipes=1", "--sim-delay=symbols_total:500"});
    ASSERT_TRUE(sim.started()) << sim.error();
    LiveService s;
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
    ASSERT_TRUE(test::attach(s.port(), sim.exe()));

    std::vector<std::future<std::optional<RpcAnswer>>> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(std::async(std::launch::async,
                                   [&] { return call(s.port(), "/", "mt5.symbols_total"); }));
    }
    for (auto& f : calls) {
        auto a = f.get();
        ASSERT_TRUE(a.has_value());
        EXPECT_TRUE(a->ok()) << a->text;
    }
    EXPECT_EQ(
        count_lines_containing(s.runner().stderr_lines(), "[bridge] 会话管道增开失败，回落串行"), 1)
        << s.runner().stderr_text();
}

// Keeps `path` from being replaced while it lives: on Windows (and Wine) by holding it open
// without delete sharing, natively by the immutable attribute (root on ext4 and the like).
class ReplaceBlocker {
  public:
    explicit ReplaceBlocker(std::string path) : path_(std::move(path)) {
        if (test::kWindowsBuild) {
            open_.open(platform::to_fs_path(path_), std::ios::binary);
            ok_ = open_.is_open();
        } else {
            ok_ = chattr("+i");
        }
    }
    ~ReplaceBlocker() {
        if (!test::kWindowsBuild && ok_) chattr("-i");
    }
    bool ok() const { return ok_; }

  private:
    bool chattr(const char* flag) {
        platform::SpawnOptions o;
        o.stdout_path = "";
        o.stderr_path = "";
        auto p = platform::spawn_process("/usr/bin/chattr", "", {flag, path_}, o);
        return p && p->wait(30s) == 0;
    }
    std::string path_;
    std::ifstream open_;
    bool ok_ = false;
};

// The start-up reconcile cannot rename the new address book into place: the old book stays as
// it was, the temporary file is gone, the failure is reported and the service starts.
TEST(Fault, FailedAddressBookRenameKeepsTheOldBook) {
    test::TempDir roots;
    const std::string templ = roots / "template", term_root = roots / "terms";
    const char sep = platform::path_separator();
    const std::string session = term_root + sep + "s1";
    const std::string cfg = session + sep + "Config";
    const std::string book = cfg + sep + "servers.dat";
    ASSERT_TRUE(platform::create_dirs(cfg));
    ASSERT_TRUE(platform::create_dirs(templ + sep + "Config"));
    ASSERT_TRUE(platform::write_file(session + sep + "vardlen_login.ini",
                                     "[Common]\r\nLogin=1\r\nPassword=x\r\nServer=Broker-X\r\n"));
    ASSERT_TRUE(platform::write_file(book, "the old book"));
    ASSERT_TRUE(platform::write_file(templ + sep + "Config" + sep + "servers.dat",
                                     "a larger book from the template"));

    std::optional<ReplaceBlocker> blocker(book);
    if (!blocker->ok()) GTEST_SKIP() << "cannot keep a file from being replaced here";
    test::ServiceRunner runner({std::to_string(test::free_port()), templ, term_root},
                               {{"APPDATA", roots / "no-appdata"}});
    ASSERT_TRUE(runner.wait_for_banner()) << runner.stderr_text();
    blocker.reset();

    EXPECT_EQ(platform::read_file(book).value_or("<missing>"), "the old book");
    EXPECT_FALSE(platform::file_meta(cfg + sep + "servers.dat.vardlen-tmp").has_value());
    const auto lines = runner.stderr_lines();
    EXPECT_EQ(count_lines_containing(lines,
                                     "[bridge] reconcile 会话 s1 地址簿刷新失败：顶替地址簿失败: "),
              1)
        << runner.stderr_text();
    EXPECT_EQ(count_lines_containing(lines, "失败 1，"), 1) << runner.stderr_text();
}

}  // namespace
}  // namespace vg
