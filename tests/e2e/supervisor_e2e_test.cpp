// The supervisor end to end: the real service executable launching, healing, restarting and
// tearing down simulator terminals made from a template installation.
#include "e2e/supervisor_fixture.h"

#include <filesystem>
#include <memory>
#include <set>

namespace vg::test {
namespace {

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

    // A login that never completes, and one the journal reports refused (at once, not after
    // the budget).
    write_file_at(join(dir_of("slowlogin"), "simulator.ini"), "login_delay=600000\r\n");
    const json::Value slowlogin = launch("slowlogin", kShortWait);
    EXPECT_EQ(error_code(slowlogin), -32000);
    EXPECT_EQ(error_message(slowlogin), kLoginTimeout);
    EXPECT_TRUE(none_running_in("slowlogin"));
    const json::Value badpw = launch("badpw", kLogin, "wrong-password", kServer, kShortWait);
    EXPECT_EQ(error_code(badpw), -32000);
    EXPECT_EQ(error_message(badpw),
              refused(kLogin, "authorization on VardlenSim-Demo failed (Invalid account)"));
    EXPECT_TRUE(none_running_in("badpw"));

    // A terminal that ends while its pipe, its login, its server connection or, after the
    // restart for algorithmic trading, its trading permission is awaited ends the launch at
    // once with that, not after the budget with a time-out that blames the account (the budget
    // here is far longer than the test's HTTP wait).
    const std::vector<std::pair<std::string_view, std::string_view>> dying = {
        {"dies", "pipe_delay=600000\r\ncrash_after=1\r\n"},
        {"dieslogin", "login_delay=600000\r\ncrash_after=1\r\n"},
        {"diesconn", "never_connected=1\r\ncrash_after=2\r\n"},
        {"diesalgo", "algo_off=always\r\ncrash_after=3\r\n"},
    };
    for (const auto& [id, ini] : dying) {
        write_file_at(join(dir_of(id), "simulator.ini"), ini);
        const json::Value died = launch(id, R"("timeout_ms":600000)");
        EXPECT_EQ(error_code(died), -32000) << id;
        EXPECT_TRUE(error_message(died).starts_with("终端进程在就绪前已退出"))
            << id << " " << json::to_string(died);
        EXPECT_TRUE(none_running_in(id));
    }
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
    EXPECT_EQ(names, (std::vector<std::string>{"_blob", "_vardlen-gate.lock", "badpw", "dies",
                                               "diesalgo", "diesconn", "dieslogin", "slow",
                                               "slowlogin"}));
    keep_stderr();
}

// A login the server refuses ends the launch as soon as the session's journal says so, quoting
// the line: a wrong password or an unknown login at once, a server that cannot be reached once
// no authorization followed its "no connection" line for 15 s. The budget is far beyond the
// test's HTTP wait, so only the journal can end these launches. The directory stays, its journal
// is listed, and a relaunch with the right password reuses it (the refusal of the earlier start
// in the same journal is not this start's).
TEST_F(SupervisorE2e, RefusedLoginIsReportedFromTheJournal) {
    start();
    constexpr std::string_view kBudget = R"("timeout_ms":600000)";
    struct Case {
        std::string_view id;
        SimAccount account;
        std::string_view message;
    } cases[] = {
        {"wrongpw", {kSimDemo.login, "not-demo1234", kSimDemo.server},
         "authorization on VardlenSim-Demo failed (Invalid account)"},
        {"nologin", {12345, "x", kSimDemo.server},
         "authorization on VardlenSim-Demo failed (Invalid account)"},
        {"noserver", {kSimLive.login, kSimLive.password, "VardlenSim-Nowhere"},
         "no connection to VardlenSim-Nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const json::Value got =
            launch(c.id, c.account.login, c.account.password, c.account.server, kBudget);
        EXPECT_EQ(error_code(got), -32000);
        EXPECT_EQ(error_message(got), refused(c.account.login, c.message)) << stderr_text();
        EXPECT_TRUE(none_running_in(c.id));
        EXPECT_TRUE(exists(exe_of(c.id)));
    }
    EXPECT_EQ(member(result(call("bridge.sessions")), "sessions").as_array().size(), 0u);

    std::vector<std::string> ids;
    const json::Value logs = call("bridge.terminal_log");
    for (const json::Value& e : member(result(logs), "logs").as_array()) {
        ids.push_back(member(e, "id").as_string());
        for (const Case& c : cases) {
            if (ids.back() != c.id) continue;
            EXPECT_NE(member(e, "text").as_string().find(c.message), std::string::npos) << c.id;
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"nologin", "noserver", "wrongpw", "template"}));

    const json::Value ok = launch("wrongpw", kSimDemo.login, kSimDemo.password, kSimDemo.server);
    ASSERT_TRUE(result(ok).is_object()) << json::to_string(ok) << "\n" << stderr_text();
    EXPECT_FALSE(member(result(ok), "reused").as_bool());
    ids.clear();
    const json::Value after = call("bridge.terminal_log");
    for (const json::Value& e : member(result(after), "logs").as_array()) {
        ids.push_back(member(e, "id").as_string());
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "wrongpw"), 1);
    keep_stderr();
}

// A trade request whose member cannot be taken as given, or that names no field, is refused
// before the terminal sees it: no position opens, and a request that fits still trades.
TEST_F(SupervisorE2e, TradeRequestsNotTakenAsGivenNeverTrade) {
    start();
    ASSERT_TRUE(result(launch("trader")).is_object()) << stderr_text();
    const std::string market = R"("action":1,"symbol":"EURUSD","volume":0.1)";
    const std::pair<std::string_view, std::string_view> refused_members[] = {
        {R"("type":"sell")", "type"},
        {R"("type":1.0)", "type"},
        {R"("type":4294967297)", "type"},
        {R"("sl":"1.0850")", "sl"},
        {R"("stoploss":1.0850)", "stoploss"},
        {R"("deviation":-1)", "deviation"},
        {R"("comment":7)", "comment"},
    };
    for (std::string_view method : {"mt5.order_check", "mt5.order_send"}) {
        for (const auto& [members, field] : refused_members) {
            const std::string params =
                R"({"request":{)" + market + "," + std::string(members) + "}}";
            SCOPED_TRACE(std::string(method) + " " + params);
            const json::Value got = call(method, params);
            EXPECT_EQ(error_code(got), -32602);
            EXPECT_EQ(error_message(got),
                      "order_send 缺少必需字段 " + std::string(field) + "（或值非法）");
        }
    }
    EXPECT_EQ(json::to_string(result(call("mt5.positions_total"))), "0");

    const json::Value sold =
        call("mt5.order_send", R"({"request":{)" + market + R"(,"type":1,"comment":null}})");
    ASSERT_EQ(member(result(sold), "retcode").as_int(), 10009) << json::to_string(sold);
    const json::Value open = call("mt5.positions_get");
    ASSERT_TRUE(member(result(open), "positions").is_array()) << json::to_string(open);
    const json::Array& positions = member(result(open), "positions").as_array();
    ASSERT_EQ(positions.size(), 1u) << json::to_string(open);
    EXPECT_EQ(member(positions[0], "type").as_int(), 1);  // a sell
    keep_stderr();
}

// VARDLEN_LANG=en: a launch's failure and progress lines and a forwarded call's error in
// English, with the same codes.
TEST_F(SupervisorE2e, EnglishLaunchErrorsAndLines) {
    start({{"VARDLEN_LANG", "en"}});
    write_file_at(join(dir_of("slow"), "simulator.ini"), "pipe_delay=60000\r\n");
    const json::Value slow = launch("slow", R"("timeout_ms":2000)");
    EXPECT_EQ(error_code(slow), -32000);
    EXPECT_EQ(error_message(slow),
              "the terminal was not ready within 2000ms (pipe/login timeout): check the server "
              "name, login and password");

    const json::Value ok = launch("en1");
    ASSERT_TRUE(has(result(ok), "terminal")) << json::to_string(ok);
    EXPECT_TRUE(stderr_has("[bridge] session en1 launch: pipe open (")) << stderr_text();
    EXPECT_TRUE(stderr_has("[bridge] session en1 launch: account " + std::to_string(kLogin) +
                           " logged in ("))
        << stderr_text();
    const json::Value unknown = call("mt5.symbol_info", R"({"symbol":"NOPE"})");
    EXPECT_EQ(error_code(unknown), -32002);
    EXPECT_EQ(error_message(unknown), "unknown symbol NOPE");
    const json::Value no_tf = call("mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"X9"})");
    EXPECT_EQ(error_code(no_tf), -32602);
    EXPECT_EQ(error_message(no_tf), "unknown timeframe: X9");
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
    EXPECT_EQ(names, (std::vector<std::string>{"Default", "_blob", "_vardlen-gate.lock"}));
    const json::Value listing = result(call("bridge.sessions"));
    ASSERT_EQ(member(listing, "sessions").as_array().size(), 1u) << json::to_string(listing);
    EXPECT_TRUE(member(member(listing, "sessions").as_array()[0], "connected").as_bool());
    // The same spelling is the same session.
    EXPECT_TRUE(member(result(launch("Default")), "reused").as_bool());
    keep_stderr();
}

// Every id a launch accepts is reachable through the path a browser or a URL library sends for
// it (each byte outside the unreserved set as %XX); a path that names a session as it stands
// reaches that one first, and "+" stays a plus.
TEST_F(SupervisorE2e, PercentEncodedPathsReachEveryId) {
    start();
    auto encoded = [](std::string_view id) {
        std::string out;
        for (unsigned char c : id) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
                out += static_cast<char>(c);
            } else {
                out += '%';
                out += "0123456789ABCDEF"[c >> 4];
                out += "0123456789ABCDEF"[c & 15];
            }
        }
        return out;
    };
    // Which session a path reaches: the id of its own rpc error, or the login of its account.
    auto account_at = [&](const std::string& target) -> std::string {
        auto r = post_rpc(port_, R"({"jsonrpc":"2.0","id":1,"method":"mt5.account_info"})",
                          target);
        if (!r) return "no answer";
        auto v = json::parse(r->body);
        if (!v) return "not JSON: " + r->body;
        if (const json::Value* e = v->find("error")) return member(*e, "message").as_string();
        return std::to_string(member(member(*v, "result"), "login").as_int());
    };
    const std::string login = std::to_string(kLogin);
    const std::string other = std::to_string(kSimDemo.login);
    ASSERT_TRUE(result(launch("zürich")).is_object()) << stderr_text();
    ASSERT_TRUE(result(launch("a&b+c")).is_object()) << stderr_text();
    // An id spelt like an encoding: its raw path is its own, its encoded path too.
    ASSERT_TRUE(result(launch("x%41", kSimDemo.login, kSimDemo.password, kSimDemo.server))
                    .is_object())
        << stderr_text();
    ASSERT_TRUE(result(launch("xA")).is_object()) << stderr_text();

    struct Case {
        std::string target;
        std::string reached;  // a login, or the start of the error message
    } cases[] = {
        {"/" + encoded("zürich") + "/", login},
        {"/zürich/", login},
        {"/" + encoded("a&b+c") + "/", login},
        {"/a&b+c/", login},
        {"/a%26b%20c/", "会话 a&b c 不存在"},
        {"/x%41/", other},
        {"/" + encoded("x%41") + "/", other},
        {"/xA/", login},
        {"/z%C3%BC/", "会话 zü 不存在"},
        // Not UTF-8 once decoded: named as sent.
        {"/z%FC/", "会话 z%FC 不存在"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(account_at(c.target).starts_with(c.reached)) << c.target << ": "
                                                                 << account_at(c.target);
    }
    // An event stream routes the same way.
    HttpConnection stream;
    ASSERT_TRUE(stream.connect(port_));
    ASSERT_TRUE(stream.send(make_request("GET", "/" + encoded("zürich") + "/?account", "",
                                         {{"Accept", "text/event-stream"}})));
    auto head = stream.read_response(std::chrono::seconds(30), true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200) << head->body;
    keep_stderr();
}

// A terminal started while clients are connected holds none of the service's descriptors: not
// the listening socket (a terminal outliving the service would keep its port answering) and not
// the clients' sockets (they would stay half-closed for as long as the terminal runs).
TEST_F(SupervisorE2e, TerminalsInheritNoDescriptorOfTheService) {
#ifdef _WIN32
    GTEST_SKIP() << "the stand-in's /proc shows descriptors; Windows children get a handle list";
#endif
    if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to look into";
    start({{"VARDLEN_SIM_CHILD", "1"}});
    ASSERT_TRUE(result(launch("s1")).is_object()) << stderr_text();
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (int i = 0; i < 6; ++i) {
        auto c = std::make_unique<HttpConnection>();
        ASSERT_TRUE(c->connect(port_));
        if (i < 3) {
            ASSERT_TRUE(c->send(make_request("GET", "/s1/?account", "",
                                             {{"Accept", "text/event-stream"}})));
            auto head = c->read_response(seconds(30), true);
            ASSERT_TRUE(head.has_value());
            ASSERT_EQ(head->status, 200) << head->body;
        }
        clients.push_back(std::move(c));
    }
    ASSERT_TRUE(result(launch("s2")).is_object()) << stderr_text();

    // What each descriptor above the standard three refers to ("socket:[123]", a path, ...).
    auto targets = [](uint32_t pid, int from) {
        std::set<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(
                 "/proc/" + std::to_string(pid) + "/fd", ec)) {
            if (std::stoi(e.path().filename().string()) < from) continue;
            auto target = std::filesystem::read_symlink(e.path(), ec);
            if (!ec) out.insert(target.string());
        }
        return out;
    };
    const std::set<std::string> service = targets(service_->pid(), 3);
    ASSERT_FALSE(service.empty());
    const std::vector<uint32_t> terminals = terminals_under(dir_of("s2"));
    ASSERT_EQ(terminals.size(), 2u) << "terminal and its child";
    for (uint32_t pid : terminals) {
        for (const std::string& t : targets(pid, 3)) {
            EXPECT_FALSE(t.starts_with("socket:") && service.contains(t))
                << "terminal " << pid << " holds the service's " << t;
        }
    }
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

// One service per term_root: a second start, on the same port or another, is refused with one
// line naming the root and the holder before anything is swept, and the first one's session
// goes on answering.
TEST_F(SupervisorE2e, SecondServiceOnTheSameTermRootIsRefused) {
    start();
    ASSERT_TRUE(result(launch("s1")).is_object()) << stderr_text();
    const uint32_t terminal = terminal_of("s1");
    ASSERT_NE(terminal, 0u);
    const std::string lock_file = join(term_root_, "_vardlen-gate.lock");
    const std::string held = read_or_missing(lock_file);
    EXPECT_EQ(held, std::to_string(service_->pid()) + "\n");

    for (const uint16_t port : {port_, free_port()}) {
        SCOPED_TRACE(port);
        ServiceRunner second({std::to_string(port), template_dir_, term_root_},
                             {{"APPDATA", appdata_}});
        ASSERT_TRUE(second.started());
        EXPECT_EQ(second.wait_exit(), 1);
        EXPECT_EQ(second.stderr_lines(),
                  (std::vector<std::string>{"[bridge] term_root 已被另一个服务占用（pid " +
                                            std::to_string(service_->pid()) + "）：" + term_root_ +
                                            "——同一 term_root 只能运行一个服务，拒绝启动"}));
        EXPECT_TRUE(process_alive(terminal));
        EXPECT_TRUE(member(result(call("mt5.account_info")), "login").is_int());
    }
    EXPECT_EQ(read_or_missing(lock_file), held);

    // The lock goes with the process, however it ends: the next service starts.
    service_->kill();
    start();
    EXPECT_TRUE(stderr_has("[bridge] 启动清扫孤儿终端 1 个")) << stderr_text();
    EXPECT_EQ(read_or_missing(lock_file), std::to_string(service_->pid()) + "\n");
    keep_stderr();
}

// A stop request from outside (Ctrl-C; natively also SIGTERM) ends the service as bridge.quit
// does: its terminals ended, one line, exit code 0. (Under Wine SIGTERM runs no handler: the
// programs that start the service there turn it into SIGINT.)
TEST_F(SupervisorE2e, StopRequestEndsTheServiceAsQuitDoes) {
    std::vector<std::pair<std::string, std::string>> requests = {{"INT", "Ctrl-C"}};
    if (!platform::has_windows()) requests = {{"INT", "SIGINT"}, {"TERM", "SIGTERM"}};
    for (const auto& [signal, named] : requests) {
        SCOPED_TRACE(signal);
        start();
        ASSERT_TRUE(result(launch("q1")).is_object()) << stderr_text();
        ASSERT_NE(terminal_of("q1"), 0u);
        ASSERT_TRUE(service_->send_signal(signal));
        EXPECT_EQ(service_->wait_exit(), 0) << stderr_text();
        EXPECT_TRUE(stderr_has("[bridge] 收到 " + named + "，已结束 1 个会话，服务退出"))
            << stderr_text();
        EXPECT_TRUE(none_running_in("q1"));
        keep_stderr();
    }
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
