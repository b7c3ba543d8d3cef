// The supervisor end to end: the real service executable launching, healing, restarting and
// tearing down simulator terminals made from a template installation.
//
// Every test gets its own template, term_root and APPDATA (given to the service through its
// environment, which is also how the Windows side gets it under Wine) and kills whatever still
// runs from its term_root when it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"
#include "pipeclient/protocol/naming.h"
#include "platform/platform.h"
#include "supervisor/term_process.h"
#include "support/http_client.h"
#include "support/journal_fixture.h"
#include "support/service_runner.h"
#include "support/sim_fixture.h"
#include "support/testutil.h"

namespace vg::test {
namespace {

using std::chrono::seconds;

// An account only this template's simulators know: its password must never leave the login file.
constexpr int64_t kLogin = 70000001;
constexpr std::string_view kPassword = "Pw-7q9Zk-uniq-secret";
constexpr std::string_view kServer = "VardlenSim-Demo";
constexpr std::string_view kLongWait = "\"timeout_ms\":60000";
// Where the time-out itself is the point; the terminal must still reach its pipe within it.
constexpr std::string_view kShortWait = "\"timeout_ms\":8000";

constexpr std::string_view kPipeTimeout = "终端 2000ms 内未就绪（管道/登录超时）——查服务器名/账号密码";
constexpr std::string_view kLoginTimeout = "管道已通但登录未完成（超时）——查账号密码";
constexpr std::string_view kAlgoNote = "AlgoTrading 自愈重启后仍未开启——GUI 手动点一次";

std::string join(std::string_view a, std::string_view b) { return platform::path_join(a, b); }

bool process_alive(uint32_t pid) {
    auto p = platform::open_process(pid);
    return p && !p->wait(std::chrono::milliseconds(0));
}

class SupervisorE2e : public ::testing::Test {
protected:
    void SetUp() override {
        template_dir_ = root_ / "template";
        term_root_ = root_ / "terms";
        appdata_ = root_ / "appdata";
        SimTemplate t;
        t.servers = {std::string(kServer)};  // VardlenSim-Live only comes through the refresh
        make_sim_template(template_dir_, t);
        ASSERT_TRUE(platform::create_dirs(term_root_));
        ASSERT_TRUE(platform::create_dirs(appdata_));
    }

    void TearDown() override {
        if (service_) service_->kill();
        for (uint32_t pid : terminals_under(term_root_)) {
            kill_pid_tree(pid, platform::process_image_path(pid).value_or(""));
        }
        wait_until([&] { return terminals_under(term_root_).empty(); }, seconds(30));
        // Every answer and every operator line, wherever the test stopped.
        for (const std::string& text : seen_) {
            EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
        }
    }

    // Starts (or restarts) the service on a free port; the previous one must have ended.
    void start(EnvOverrides extra = {}) {
        if (service_) keep_stderr();
        // The account comes through the environment the terminals inherit, so that a session's
        // own simulator.ini (written before its first launch) survives the clone.
        EnvOverrides env = {{"APPDATA", appdata_},
                            {"VARDLEN_MT5_SHOW", std::nullopt},
                            {"VARDLEN_SIM_ACCOUNTS", std::to_string(kLogin) + ":" +
                                                         std::string(kPassword) + ":" +
                                                         std::string(kServer)}};
        for (auto& e : extra) env.push_back(e);
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_port();
            service_ = std::make_unique<ServiceRunner>(
                std::vector<std::string>{std::to_string(port_), template_dir_,
                                         term_root_word_.empty() ? term_root_ : term_root_word_},
                env);
            if (service_->started() && service_->wait_for_banner()) return;
        }
        FAIL() << "the service did not start: " << service_->stderr_text();
    }

    void keep_stderr() { seen_.push_back(service_->stderr_text()); }
    std::string stderr_text() const { return service_->stderr_text(); }
    bool stderr_has(std::string_view s) const {
        return stderr_text().find(s) != std::string::npos;
    }

    // One call; the whole response object ("result" or "error").
    json::Value call(std::string_view method, std::string_view params = "{}") {
        const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) +
                                 R"(","params":)" + std::string(params) + "}";
        auto resp = post_rpc(port_, body);
        if (!resp) {
            ADD_FAILURE() << method << ": no answer";
            return {};
        }
        seen_.push_back(resp->body);
        auto v = json::parse(resp->body);
        if (!v) {
            ADD_FAILURE() << method << ": not JSON: " << resp->body;
            return {};
        }
        return std::move(*v);
    }

    json::Value launch(std::string_view id, int64_t login, std::string_view password,
                       std::string_view server, std::string_view extra = kLongWait) {
        std::string p = R"({"id":")" + std::string(id) + R"(","login":)" +
                        std::to_string(login) + R"(,"password":")" + std::string(password) +
                        R"(","server":")" + std::string(server) + "\"";
        if (!extra.empty()) p += "," + std::string(extra);
        return call("bridge.launch", p + "}");
    }
    json::Value launch(std::string_view id, std::string_view extra = kLongWait) {
        return launch(id, kLogin, kPassword, kServer, extra);
    }

    std::string dir_of(std::string_view id) const { return join(term_root_, id); }
    std::string exe_of(std::string_view id) const { return join(dir_of(id), "terminal64.exe"); }
    std::string blob() const { return join(join(term_root_, "_blob"), "terminal64.exe"); }

    // Running terminal64.exe processes whose executable lies under `dir`.
    static std::vector<uint32_t> terminals_under(const std::string& dir) {
        std::vector<uint32_t> pids;
        const std::string prefix = platform::to_lower(dir) + platform::path_separator();
        if (auto procs = terminal64_processes()) {
            for (const auto& p : *procs) {
                if (platform::to_lower(p.path).starts_with(prefix)) pids.push_back(p.pid);
            }
        }
        return pids;
    }
    // The one terminal running from session `id` (0 when there is not exactly one).
    uint32_t terminal_of(std::string_view id) const {
        // The simulator's sleeping child is a terminal64.exe from the same directory.
        std::vector<uint32_t> pids = terminals_under(dir_of(id));
        auto snap = platform::process_snapshot();
        if (!snap) return 0;
        std::vector<uint32_t> roots;
        for (uint32_t pid : pids) {
            bool has_parent_in_dir = false;
            for (const auto& e : *snap) {
                if (e.pid == pid &&
                    std::find(pids.begin(), pids.end(), e.parent_pid) != pids.end())
                    has_parent_in_dir = true;
            }
            if (!has_parent_in_dir) roots.push_back(pid);
        }
        return roots.size() == 1 ? roots[0] : 0;
    }
    bool none_running_in(std::string_view id) const {
        return wait_until([&] { return terminals_under(dir_of(id)).empty(); }, seconds(30));
    }

    TempDir root_;
    std::string template_dir_, term_root_, appdata_;
    std::string term_root_word_;  // the 3rd word when not empty (term_root_ as typed otherwise)
    std::unique_ptr<ServiceRunner> service_;
    uint16_t port_ = 0;
    std::vector<std::string> seen_;
};

const json::Value& member(const json::Value& v, std::string_view key) {
    static const json::Value kNull;
    const json::Value* m = v.is_object() ? v.find(key) : nullptr;
    return m ? *m : kNull;
}
const json::Value& result(const json::Value& resp) { return member(resp, "result"); }
std::string error_message(const json::Value& resp) {
    const json::Value& m = member(member(resp, "error"), "message");
    return m.is_string() ? m.as_string() : "<no error> " + json::to_string(resp);
}
int64_t error_code(const json::Value& resp) {
    const json::Value& c = member(member(resp, "error"), "code");
    return c.is_int() ? c.as_int() : 0;
}
bool has(const json::Value& v, std::string_view key) { return v.is_object() && v.find(key); }

// Fresh launch, reuse, healing a dead terminal in the same directory, journals, and the shutdown
// that kills the whole tree and removes the directory.
TEST_F(SupervisorE2e, LaunchReuseHealJournalsAndShutdown) {
    EnvOverrides env = {{"VARDLEN_SIM_CHILD", "1"}};
    if (platform::has_windows()) env.push_back({"VARDLEN_SIM_WINDOW", "500"});
    start(env);

    const json::Value first = launch("s1");
    const json::Value& r = result(first);
    ASSERT_TRUE(r.is_object()) << json::to_string(first) << "\n" << stderr_text();
    EXPECT_TRUE(member(r, "ok").as_bool());
    EXPECT_EQ(member(r, "id").as_string(), "s1");
    EXPECT_FALSE(member(r, "reused").as_bool());
    EXPECT_EQ(member(r, "login").as_int(), kLogin);
    EXPECT_EQ(member(r, "server").as_string(), kServer);
    EXPECT_TRUE(member(member(r, "terminal"), "connected").as_bool());
    EXPECT_TRUE(member(member(r, "terminal"), "trade_allowed").as_bool());
    EXPECT_EQ(member(member(r, "boot"), "phase").as_string(), "authorized");
    EXPECT_FALSE(has(r, "note"));
    EXPECT_FALSE(has(r, "trade_allowed"));
    // One readiness line per stage, and the watchdog on its post.
    EXPECT_TRUE(stderr_has("[bridge] 会话 s1 启动进度：管道已通（"));
    EXPECT_TRUE(stderr_has("[bridge] 终端窗口看门狗就位 pid="));
    if (platform::has_windows()) {
        EXPECT_TRUE(wait_until([&] {
            return stderr_has("窗口收隐 1 个（SW_HIDE 兜底——首显未走 nCmdShow 或弹窗）");
        })) << stderr_text();
    }
    // The clone left the template's journal, programs and history behind.
    EXPECT_FALSE(exists(join(dir_of("s1"), "MQL5")));
    EXPECT_FALSE(exists(join(dir_of("s1"), "uninstall.exe")));
    EXPECT_EQ(platform::hard_link_count(exe_of("s1")), 2u);

    // A second launch reuses whatever it is given.
    const json::Value second = launch("s1", kSimDemo.login, "other", "Elsewhere");
    EXPECT_TRUE(member(result(second), "reused").as_bool()) << json::to_string(second);
    EXPECT_EQ(member(result(second), "login").as_int(), kLogin);
    EXPECT_TRUE(has(result(second), "terminal"));

    // Journals of the session and of the template.
    const json::Value logs = result(call("bridge.terminal_log"));
    std::vector<std::string> ids;
    for (const json::Value& e : member(logs, "logs").as_array()) {
        ids.push_back(member(e, "id").as_string());
        const std::string want =
            ids.back() == "s1" ? "authorized on VardlenSim-Demo" : "build 4410 started";
        EXPECT_NE(member(e, "text").as_string().find(want), std::string::npos) << ids.back();
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "template"}));

    // The terminal dies (its child lives on): the next launch tears down and starts afresh in the
    // same directory.
    const uint32_t pid = terminal_of("s1");
    ASSERT_NE(pid, 0u);
    std::vector<uint32_t> tree = terminals_under(dir_of("s1"));
    ASSERT_EQ(tree.size(), 2u) << "terminal and its child";
    write_file_at(join(dir_of("s1"), "marker.txt"), "kept");
    ASSERT_TRUE(platform::terminate_pid(pid, 1));
    ASSERT_TRUE(wait_until([&] { return !process_alive(pid); }));
    const json::Value healed = launch("s1");
    EXPECT_FALSE(member(result(healed), "reused").as_bool()) << json::to_string(healed);
    EXPECT_TRUE(stderr_has("[bridge] 会话 s1 病态（终端死/断连）——拆除重拉"));
    EXPECT_EQ(read_or_missing(join(dir_of("s1"), "marker.txt")), "kept");
    for (uint32_t old : tree) EXPECT_TRUE(wait_until([&] { return !process_alive(old); }));
    ASSERT_EQ(terminals_under(dir_of("s1")).size(), 2u);

    // Shutdown with remove_dir: tree killed, directory gone.
    const json::Value down = call("bridge.shutdown", R"({"id":"s1","remove_dir":true})");
    EXPECT_EQ(json::to_string(result(down)), R"({"id":"s1","ok":true})");
    EXPECT_TRUE(none_running_in("s1"));
    EXPECT_FALSE(exists(dir_of("s1")));
    EXPECT_EQ(member(result(call("bridge.sessions")), "sessions").as_array().size(), 0u);
    keep_stderr();
}

// Pipe and login time-outs end the terminal with their messages; unusable ids are refused before
// the disk is touched.
TEST_F(SupervisorE2e, TimeoutsAndRefusedIds) {
    start();
    // Per-session behaviour: a simulator.ini in the directory before its first launch.
    write_file_at(join(dir_of("slow"), "simulator.ini"), "pipe_delay=60000\r\n");
    const json::Value slow = launch("slow", R"("timeout_ms":2000)");
    EXPECT_EQ(error_code(slow), -32000);
    EXPECT_EQ(error_message(slow), kPipeTimeout);
    EXPECT_TRUE(none_running_in("slow"));

    const json::Value badpw = launch("badpw", kLogin, "wrong-password", kServer, kShortWait);
    EXPECT_EQ(error_code(badpw), -32000);
    EXPECT_EQ(error_message(badpw), kLoginTimeout);
    EXPECT_TRUE(none_running_in("badpw"));
    EXPECT_EQ(member(result(call("bridge.sessions")), "sessions").as_array().size(), 0u);

    for (std::string_view id : {"CON", "lpt1.txt", "a b", "x.", "..", "a\\\\b", "q?"}) {
        const json::Value refused = launch(id);
        EXPECT_EQ(error_code(refused), -32602) << id << " " << json::to_string(refused);
    }
    auto listed = platform::list_dir(term_root_);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"_blob", "badpw", "slow"}));
    keep_stderr();
}

// Ids that differ only in letter case name one directory and one pipe on Windows: a second
// spelling is refused while the first is registered, before anything on disk changes; attach,
// which registers "default", too.
TEST_F(SupervisorE2e, IdsDifferingOnlyInCaseAreRefused) {
    start();
    ASSERT_TRUE(result(launch("Default")).is_object()) << stderr_text();
    const std::string login_file = read_or_missing(join(dir_of("Default"), "vardlen_login.ini"));
    const std::string refusal =
        "会话 id default 与已有会话 Default 只差大小写（Windows 上同一目录与管道）";

    const json::Value other =
        launch("default", kSimDemo.login, kSimDemo.password, kSimDemo.server);
    EXPECT_EQ(error_code(other), -32602) << json::to_string(other);
    EXPECT_EQ(error_message(other), refusal);
    const json::Value attached =
        call("bridge.attach", R"({"path":)" + json::to_string(json::Value(exe_of("Default"))) + "}");
    EXPECT_EQ(error_code(attached), -32602) << json::to_string(attached);
    EXPECT_EQ(error_message(attached), refusal);

    EXPECT_EQ(read_or_missing(join(dir_of("Default"), "vardlen_login.ini")), login_file);
    auto listed = platform::list_dir(term_root_);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& e : *listed) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Default", "_blob"}));
    const json::Value listing = result(call("bridge.sessions"));
    ASSERT_EQ(member(listing, "sessions").as_array().size(), 1u) << json::to_string(listing);
    EXPECT_TRUE(member(member(listing, "sessions").as_array()[0], "connected").as_bool());
    // The same spelling is the same session.
    EXPECT_TRUE(member(result(launch("Default")), "reused").as_bool());
    keep_stderr();
}

// A term_root typed with a trailing separator, forward slashes or as a relative path is made
// full at start-up: the banner shows that form and the sessions' pipes are found.
TEST_F(SupervisorE2e, TermRootAsTypedIsMadeFull) {
    const char sep = platform::path_separator();
    std::string slashes = root_.path() + "//terms//";
    if (sep == '\\') std::replace(slashes.begin(), slashes.end(), '\\', '/');
    struct Form {
        std::string word;
        std::string id;
        bool relative;
    } forms[] = {
        {term_root_ + sep, "trail", false},
        {slashes, "slash", false},
        {std::string(".") + sep + "terms" + sep, "rel", true},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.word);
        term_root_word_ = f.word;
        // A relative root is taken against the service's working directory, inherited from here.
        const auto cwd = std::filesystem::current_path();
        if (f.relative) std::filesystem::current_path(platform::to_fs_path(root_.path()));
        start();
        if (f.relative) std::filesystem::current_path(cwd);
        EXPECT_TRUE(stderr_has("term_root=" + term_root_ + ")")) << stderr_text();
        const json::Value r = launch(f.id);
        EXPECT_TRUE(result(r).is_object()) << json::to_string(r) << "\n" << stderr_text();
        EXPECT_EQ(terminals_under(dir_of(f.id)).size(), 1u);
        EXPECT_EQ(json::to_string(result(call("bridge.quit"))), R"({"ok":true,"shutdown":1})");
        EXPECT_EQ(service_->wait_exit(), 0);
        EXPECT_TRUE(none_running_in(f.id));
    }
    keep_stderr();
}

// A terminal left running from a session's executable (as a failed launch leaves it) is ended
// before that session's next terminal starts, so that it cannot answer the new one's pipe.
TEST_F(SupervisorE2e, StaleTerminalOfTheSessionIsEnded) {
    start();
    ASSERT_TRUE(result(launch("st")).is_object()) << stderr_text();
    ASSERT_EQ(json::to_string(result(call("bridge.shutdown", R"({"id":"st"})"))),
              R"({"id":"st","ok":true})");
    ASSERT_TRUE(none_running_in("st"));
    // Logged in to another account: if it answered the launch's checks, the login wait would
    // never see this launch's account.
    SimProcess stale(exe_of("st"));
    ASSERT_TRUE(stale.started()) << stale.error();
    const uint32_t stale_pid = stale.pid();

    const json::Value again = launch("st");
    ASSERT_TRUE(result(again).is_object()) << json::to_string(again) << "\n" << stderr_text();
    EXPECT_FALSE(member(result(again), "reused").as_bool());
    EXPECT_EQ(member(result(again), "login").as_int(), kLogin);
    EXPECT_TRUE(stderr_has("[bridge] 会话 st 结束上次启动遗留的终端 pid=" +
                           std::to_string(stale_pid)))
        << stderr_text();
    EXPECT_TRUE(wait_until([&] { return !stale.running(); }));
    EXPECT_NE(terminal_of("st"), stale_pid);
    keep_stderr();
}

// Algorithmic trading off: one restart switches it on; still off: the note, nothing registered.
TEST_F(SupervisorE2e, AlgoTradingRestart) {
    start();
    write_file_at(join(dir_of("heals"), "simulator.ini"), "algo_off=until_restart\r\n");
    const json::Value healed = launch("heals");
    const json::Value& r = result(healed);
    ASSERT_TRUE(r.is_object()) << json::to_string(healed) << "\n" << stderr_text();
    EXPECT_TRUE(member(r, "trade_allowed").as_bool());
    EXPECT_TRUE(member(member(r, "terminal"), "trade_allowed").as_bool());
    EXPECT_EQ(member(member(r, "boot"), "phase").as_string(), "authorized");
    EXPECT_TRUE(stderr_has("[bridge] 会话 heals 启动进度：AlgoTrading 未开启——自愈重启（"));

    write_file_at(join(dir_of("stuck"), "simulator.ini"), "algo_off=always\r\n");
    const json::Value stuck = launch("stuck", kShortWait);
    EXPECT_EQ(json::to_string(result(stuck)),
              R"({"id":"stuck","login":70000001,"note":")" + std::string(kAlgoNote) +
                  R"(","ok":true,"reused":false,"server":"VardlenSim-Demo","trade_allowed":false})");
    EXPECT_TRUE(none_running_in("stuck"));

    const json::Value listing = result(call("bridge.sessions"));
    ASSERT_EQ(member(listing, "sessions").as_array().size(), 1u) << json::to_string(listing);
    EXPECT_EQ(member(member(listing, "sessions").as_array()[0], "id").as_string(), "heals");
    keep_stderr();
}

// The address book: a server missing from the session's servers.dat cannot be logged in to until
// the refresh brings it in from a user data directory whose journal shows it.
TEST_F(SupervisorE2e, AddressBookRefreshLetsTheTerminalLogIn) {
    start();
    // Without a seed that knows the server the terminal cannot log in. (Another id: that
    // session's own journal now names the server.)
    const json::Value missing =
        launch("nolive", kSimLive.login, kSimLive.password, kSimLive.server, kShortWait);
    EXPECT_EQ(error_message(missing), kLoginTimeout);
    EXPECT_TRUE(none_running_in("nolive"));

    const std::string user = make_user_data_dir(
        appdata_, "D0E8209F77C8CF37AD8BF550E51FF075",
        {std::string(kServer), std::string(kSimLive.server)}, kSimLive.server);
    const json::Value ok = launch("live", kSimLive.login, kSimLive.password, kSimLive.server);
    ASSERT_TRUE(result(ok).is_object()) << json::to_string(ok) << "\n" << stderr_text();
    EXPECT_EQ(member(result(ok), "server").as_string(), kSimLive.server);
    const std::string book = read_or_missing(join(join(user, "Config"), "servers.dat"));
    EXPECT_TRUE(stderr_has("[bridge] 会话 live servers.dat 已刷新（LogMatch，" +
                           std::to_string(book.size()) + "B）"))
        << stderr_text();
    const std::string cfg = join(dir_of("live"), "Config");
    EXPECT_EQ(read_or_missing(join(cfg, "servers.dat")), book);
    EXPECT_EQ(read_or_missing(join(cfg, "servers.dat.vardlen-bak")),
              sim_servers_dat({std::string(kServer)}));
    EXPECT_FALSE(exists(join(cfg, "servers.dat.vardlen-tmp")));
    keep_stderr();
}

// bridge.quit kills launched terminals and leaves attached ones; a restarted service kills the
// terminals left under term_root (only those) and reconciles the address books it finds.
TEST_F(SupervisorE2e, QuitAndStartupSweep) {
    SimProcess outside(install_sim(root_ / "outside"));
    ASSERT_TRUE(outside.started()) << outside.error();
    start();
    ASSERT_TRUE(result(launch("q1")).is_object()) << stderr_text();
    const json::Value attached =
        call("bridge.attach", R"({"path":)" + json::to_string(json::Value(outside.exe())) + "}");
    ASSERT_TRUE(member(result(attached), "ok").as_bool()) << json::to_string(attached);
    EXPECT_EQ(json::to_string(result(call("bridge.quit"))), R"({"ok":true,"shutdown":2})");
    EXPECT_EQ(service_->wait_exit(), 0);
    EXPECT_TRUE(none_running_in("q1"));
    EXPECT_TRUE(outside.running());

    // A service that dies leaves its terminal behind; the next one sweeps it.
    start();
    ASSERT_TRUE(result(launch("q2")).is_object()) << stderr_text();
    const uint32_t left = terminal_of("q2");
    ASSERT_NE(left, 0u);
    service_->kill();
    ASSERT_TRUE(process_alive(left));
    start();
    EXPECT_TRUE(stderr_has("[bridge] 启动清扫孤儿终端 1 个（term_root=" + term_root_ +
                           " pids=[" + std::to_string(left) + "]）"))
        << stderr_text();
    EXPECT_TRUE(stderr_has("[bridge] reconcile: 扫描 2 个会话目录，刷新 0 个 servers.dat（日志命中 "
                           "0，无种子 0，保留更大 0，已一致 2，失败 0，跳过 0）"))
        << stderr_text();
    EXPECT_TRUE(wait_until([&] { return !process_alive(left); }));
    EXPECT_TRUE(outside.running());
    keep_stderr();
}

// The blob: sessions share one executable; a newer session executable becomes the blob and the
// others are relinked unless running (a running executable cannot be replaced on Windows).
TEST_F(SupervisorE2e, BlobSharedAndUpgraded) {
    start();
    ASSERT_TRUE(result(launch("b1")).is_object()) << stderr_text();
    // A budget too large for the clock saturates instead of failing.
    ASSERT_TRUE(result(launch("b2", R"("timeout_ms":18446744073709551615)")).is_object())
        << stderr_text();
    EXPECT_EQ(platform::hard_link_count(blob()), 3u);
    EXPECT_EQ(platform::hard_link_count(exe_of("b2")), 3u);

    // b2's terminal updated itself while stopped.
    ASSERT_EQ(json::to_string(result(call("bridge.shutdown", R"({"id":"b2"})"))),
              R"({"id":"b2","ok":true})");
    ASSERT_TRUE(none_running_in("b2"));
    const std::string old_exe = read_or_missing(blob());
    const std::string newer = old_exe + std::string(64, '\0');
    // Its own file (the link broken), executable like the one it replaces.
    if (platform::has_windows()) {
        // b2's executable is another name of b1's running image, which Windows will not delete:
        // stop b1 as well so that b2's file can be replaced.
        ASSERT_EQ(json::to_string(result(call("bridge.shutdown", R"({"id":"b1"})"))),
                  R"({"id":"b1","ok":true})");
        ASSERT_TRUE(none_running_in("b1"));
    }
    ASSERT_TRUE(wait_until([&] { return platform::remove_file(exe_of("b2")).has_value(); }));
    ASSERT_TRUE(platform::copy_file(blob(), exe_of("b2")));
    write_file_at(exe_of("b2"), newer);

    const json::Value b3 = launch("b3");
    ASSERT_TRUE(result(b3).is_object()) << json::to_string(b3) << "\n" << stderr_text();
    EXPECT_EQ(read_or_missing(blob()), newer);
    EXPECT_EQ(read_or_missing(exe_of("b3")), newer);
    EXPECT_EQ(read_or_missing(exe_of("b2")), newer);
    // b1 (stopped on Windows; running in the stand-in, which can unlink a running executable)
    // is relinked too.
    EXPECT_EQ(read_or_missing(exe_of("b1")), newer);
    EXPECT_EQ(platform::hard_link_count(blob()), 3u);
    // The upgraded executable runs.
    EXPECT_TRUE(result(launch("b2")).is_object()) << stderr_text();
    keep_stderr();
}

}  // namespace
}  // namespace vg::test
