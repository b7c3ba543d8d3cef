// handle_rpc and dispatch against an empty registry and against sessions whose pools talk to
// in-process fake terminals.

#include "main/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "main/bridge_methods.h"
#include "main/metrics.h"
#include "main/rpc.h"
#include "main/session/registry.h"
#include "methods/record_json.h"
#include "pipeclient/client/encoders.h"
#include "pipeclient/protocol/naming.h"
#include "platform/platform.h"
#include "support/fake_terminal.h"
#include "support/journal_fixture.h"
#include "support/testutil.h"

namespace vg {
namespace {

using test::FakeReply;
using test::FakeTerminal;

const std::string kNoSessions = "当前 0 个会话——要求路径定向（POST /{会话id}/）";

json::Value parse_ok(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

TerminalInfo sample_terminal(std::string company, bool connected, bool trade_allowed) {
    TerminalInfo t;
    t.company = std::move(company);
    t.name = "MetaTrader 5";
    t.language = "Chinese (Simplified)";
    t.path = "C:\\MT5";
    t.data_path = "C:\\MT5";
    t.commondata_path = "C:\\Common";
    t.build = 4100;
    t.maxbars = 100000;
    t.connected = connected;
    t.trade_allowed = trade_allowed;
    return t;
}

// A fake terminal answering the handshake, the terminal record and (unless told otherwise) the
// account record.
std::unique_ptr<FakeTerminal> fake_terminal(TerminalInfo info, int64_t login, std::string path = {},
                                            bool account_ok = true) {
    AccountInfo account;
    account.login = login;
    account.server = "Broker-Demo";
    return std::make_unique<FakeTerminal>(
        test::with_handshake(4100,
                             [info, account, account_ok](uint32_t command, std::string_view) {
                                 if (command == cmd::kTerminalInfo) {
                                     return FakeReply(encode_terminal_info_answer(info));
                                 }
                                 if (command == cmd::kAccountInfo && account_ok) {
                                     return FakeReply(encode_account_info_answer(account));
                                 }
                                 return FakeReply::close();
                             }),
        std::move(path));
}

Session session_on(std::string id, const std::string& pipe, std::optional<std::string> dir = {},
                   int64_t login = 0, std::string server = {}) {
    Session s;
    s.id = std::move(id);
    s.server = std::move(server);
    s.dir = std::move(dir);
    s.pool = std::make_shared<PipePool>(pipe);
    s.login = login;
    return s;
}

class RouterTest : public ::testing::Test {
  protected:
    RouterTest() {
        deploy_.template_dir = tmp_ / "template";
        deploy_.term_root = tmp_ / "terms";
        (void)platform::create_dirs(deploy_.template_dir);
        (void)platform::create_dirs(deploy_.term_root);
    }

    std::string rpc(std::string_view body, std::string_view target = "/") {
        return handle_rpc(services_, target, body);
    }
    // The answer to one call as a value.
    json::Value call(std::string_view method, const json::Value& params = json::Object{},
                     std::string_view target = "/") {
        json::Object envelope;
        envelope["id"] = 1;
        envelope["method"] = method;
        envelope["params"] = params;
        return parse_ok(rpc(json::to_string(envelope), target));
    }
    // The entries of bridge.sessions as text, by id.
    std::map<std::string, std::string> sessions_by_id() {
        const json::Value answer = call("bridge.sessions");
        const json::Value* list =
            answer.find("result") ? answer.find("result")->find("sessions") : nullptr;
        std::map<std::string, std::string> by_id;
        if (list == nullptr) {
            ADD_FAILURE() << json::to_string(answer);
            return by_id;
        }
        for (const json::Value& e : list->as_array()) {
            by_id[e.find("id")->as_string()] = json::to_string(e);
        }
        return by_id;
    }
    static std::string error_message(const json::Value& answer) {
        const json::Value* m =
            answer.find("error") ? answer.find("error")->find("message") : nullptr;
        return m && m->is_string() ? m->as_string() : "<no error>";
    }
    static int64_t error_code(const json::Value& answer) {
        const json::Value* c = answer.find("error") ? answer.find("error")->find("code") : nullptr;
        return c && c->is_int() ? c->as_int() : 0;
    }

    test::TempDir tmp_;
    Deploy deploy_;
    SessionRegistry registry_;
    KeepAlive watches_;
    CallStats calls_{dispatched_method_names()};
    Services services_{registry_, deploy_, watches_, calls_};
};

TEST_F(RouterTest, EnvelopesKeepTheIdAndIgnoreJsonrpc) {
    struct Case {
        const char* body;
        const char* answer;
    } cases[] = {
        {R"({"jsonrpc":"2.0","id":7,"method":"bridge.detach"})",
         R"({"id":7,"jsonrpc":"2.0","result":{"ok":true}})"},
        {R"({"method":"bridge.detach"})", R"({"id":null,"jsonrpc":"2.0","result":{"ok":true}})"},
        {R"({"id":"a","method":"bridge.detach","jsonrpc":"1.0"})",
         R"({"id":"a","jsonrpc":"2.0","result":{"ok":true}})"},
        {R"({"id":{"z":1,"a":[true,null]},"method":"bridge.detach","jsonrpc":5})",
         R"({"id":{"a":[true,null],"z":1},"jsonrpc":"2.0","result":{"ok":true}})"},
        {R"({"id":-3,"method":"bridge.detach","params":[1]})",
         R"({"id":-3,"jsonrpc":"2.0","result":{"ok":true}})"},
        {R"({"id":1.5,"method":"bridge.detach"})",
         R"({"id":1.5,"jsonrpc":"2.0","result":{"ok":true}})"},
        {R"({"id":18446744073709551615,"method":"bridge.detach"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{"ok":true}})"},
        {R"({"id":null,"method":"bridge.detach"})",
         R"({"id":null,"jsonrpc":"2.0","result":{"ok":true}})"},
        {R"({"id":"中文\u0001","method":"bridge.version"})",
         R"({"id":"中文\u0001","jsonrpc":"2.0","result":{"bridge":"vardlen-gate","build":0,"protocol":1,"version":"0.3.4"}})"},
    };
    for (const Case& c : cases) EXPECT_EQ(rpc(c.body), c.answer) << c.body;
}

TEST_F(RouterTest, UnknownOrMissingMethodsAreForwardedAndNeedASession) {
    const std::string error = R"({"error":{"code":-32002,"message":")" + kNoSessions + R"("},)";
    struct Case {
        const char* body;
        const char* id;
    } cases[] = {
        {R"({"id":1})", "1"},
        {R"({"id":1,"method":5})", "1"},
        {R"({"id":1,"method":""})", "1"},
        {R"({"id":1,"method":"bridge.nope"})", "1"},
        {R"({"id":1,"method":"Bridge.status"})", "1"},
        {R"({"id":1,"method":"mt5.account_info"})", "1"},
        {"[1,2]", "null"},
        {"5", "null"},
        {R"("bridge.status")", "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rpc(c.body), error + R"("id":)" + c.id + R"(,"jsonrpc":"2.0"})") << c.body;
    }
}

TEST_F(RouterTest, ParseErrors) {
    EXPECT_EQ(
        rpc(""),
        R"({"error":{"code":-32700,"message":"解析错误: EOF while parsing a value at line 1 column 0"},"id":null,"jsonrpc":"2.0"})");
    for (const char* body : {"\xEF\xBB\xBF{}", "{} x", R"({"id":1,)", "nul", "{\"id\":1}\n{}"}) {
        json::Value answer = parse_ok(rpc(body));
        EXPECT_EQ(error_code(answer), -32700) << body;
        EXPECT_TRUE(error_message(answer).starts_with("解析错误: ")) << error_message(answer);
        EXPECT_NE(error_message(answer).find(" at line "), std::string::npos);
        ASSERT_NE(answer.find("id"), nullptr);
        EXPECT_TRUE(answer.find("id")->is_null()) << body;
        EXPECT_EQ(answer.find("result"), nullptr);
    }
}

TEST_F(RouterTest, SessionIdFromTarget) {
    struct Case {
        const char* target;
        std::optional<std::string> id;
    } cases[] = {
        {"", std::nullopt},    {"/", std::nullopt},     {"///", std::nullopt},
        {"/s1/", "s1"},        {"/s1", "s1"},           {"s1", "s1"},
        {"//s1//x/", "s1//x"}, {"/s1/?a=1", "s1/?a=1"}, {"/?a=/", "?a="},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(session_id_from_target(c.target), c.id) << c.target;
    }
    // The path names a session that does not exist.
    for (auto [target, id] : {std::pair{"/s1/", "s1"}, {"/s1", "s1"}, {"//s1//x/", "s1//x"}}) {
        json::Value answer = call("mt5.account_info", json::Object{}, target);
        EXPECT_EQ(error_code(answer), -32002);
        EXPECT_EQ(error_message(answer), "会话 " + std::string(id) + " 不存在（先 bridge.launch）");
    }
}

TEST_F(RouterTest, ControlMethodsOnAnEmptyRegistry) {
    json::Value status = call("bridge.status");
    const json::Value* r = status.find("result");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*r->find("attached"), json::Value(false));
    EXPECT_EQ(*r->find("sessions"), json::Value(0));
    ASSERT_TRUE(r->find("utc_now")->is_double());
    EXPECT_GT(r->find("utc_now")->as_double(), 1.6e9);
    EXPECT_EQ(r->as_object().size(), 3u);

    EXPECT_EQ(rpc(R"({"id":1,"method":"bridge.sessions"})"),
              R"({"id":1,"jsonrpc":"2.0","result":{"sessions":[]}})");
    EXPECT_EQ(rpc(R"({"id":1,"method":"bridge.terminal_log"})"),
              R"({"id":1,"jsonrpc":"2.0","result":{"logs":[]}})");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rpc(R"({"id":1,"method":"bridge.detach"})"),
                  R"({"id":1,"jsonrpc":"2.0","result":{"ok":true}})");
    }
}

TEST_F(RouterTest, ShutdownErrors) {
    struct Case {
        const char* params;
        int64_t code;
        const char* message;
    } cases[] = {
        {"{}", -32602, "缺参数 id"},
        {R"({"id":5})", -32602, "缺参数 id"},
        {"[]", -32602, "缺参数 id"},
        {R"({"id":"s9","remove_dir":true})", -32002, "会话 s9 不存在"},
    };
    for (const Case& c : cases) {
        json::Value answer = call("bridge.shutdown", parse_ok(c.params));
        EXPECT_EQ(error_code(answer), c.code) << c.params;
        EXPECT_EQ(error_message(answer), c.message) << c.params;
        EXPECT_EQ(answer.find("error")->find("data"), nullptr);
    }
}

TEST_F(RouterTest, LaunchParameterChecksInOrder) {
    struct Case {
        const char* params;
        const char* message;
    } cases[] = {
        {R"({})", "缺参数 id"},
        {R"({"login":"x"})", "缺参数 id"},
        {R"({"id":7,"login":1})", "缺参数 id"},
        {R"({"id":"s1"})", "缺 login"},
        {R"({"id":"s1","login":"123"})", "缺 login"},
        {R"({"id":"s1","login":123.0})", "缺 login"},
        {R"({"id":"s1","login":9223372036854775808})", "缺 login"},
        {R"({"id":"s1","login":null,"password":"p","server":"s"})", "缺 login"},
        {R"({"id":"s1","login":-5})", "缺参数 password"},
        {R"({"id":"s1","login":5,"password":1,"server":2})", "缺参数 password"},
        {R"({"id":"s1","login":5,"password":"p"})", "缺参数 server"},
        {R"({"id":"s1","login":5,"password":"p","server":["x"]})", "缺参数 server"},
    };
    for (const Case& c : cases) {
        json::Value answer = call("bridge.launch", parse_ok(c.params));
        EXPECT_EQ(error_code(answer), -32602) << c.params;
        EXPECT_EQ(error_message(answer), c.message) << c.params;
    }
}

TEST(LaunchTimeout, Table) {
    struct Case {
        const char* params;
        uint64_t ms;
    } cases[] = {
        {"{}", 90000},
        {R"({"timeout_ms":0})", 0},
        {R"({"timeout_ms":1500})", 1500},
        {R"({"timeout_ms":18446744073709551615})", 18446744073709551615ull},
        {R"({"timeout_ms":-5})", 90000},
        {R"({"timeout_ms":"100"})", 90000},
        {R"({"timeout_ms":100.0})", 90000},
        {R"({"timeout_ms":1e3})", 90000},
        {R"({"timeout_ms":null})", 90000},
        {"[]", 90000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(launch_timeout_ms(parse_ok(c.params)), c.ms) << c.params;
    }
}

TEST_F(RouterTest, TerminalLogListsLaunchedSessionsThenTheTemplate) {
    const std::string dir = tmp_ / "terms-s1";
    test::write_journal(dir, "20260101.log", {test::journal_line("Terminal", "会话日志 s1")});
    test::write_journal(deploy_.template_dir, "20260102.log",
                        {test::journal_line("Terminal", "模板日志")});
    registry_.insert(session_on("s1", test::fresh_pipe_path(), dir));
    registry_.insert(session_on("attached", test::fresh_pipe_path()));  // no directory
    registry_.insert(session_on("s2", test::fresh_pipe_path(), tmp_ / "no-journal"));

    json::Value answer = call("bridge.terminal_log");
    const json::Value* logs = answer.find("result") ? answer.find("result")->find("logs") : nullptr;
    ASSERT_NE(logs, nullptr);
    ASSERT_EQ(logs->as_array().size(), 2u) << json::to_string(answer);
    const json::Value& first = logs->as_array()[0];
    const json::Value& second = logs->as_array()[1];
    EXPECT_EQ(*first.find("id"), json::Value("s1"));
    EXPECT_NE(first.find("text")->as_string().find("会话日志 s1"), std::string::npos);
    EXPECT_EQ(*second.find("id"), json::Value("template"));
    EXPECT_NE(second.find("text")->as_string().find("模板日志"), std::string::npos);
}

TEST_F(RouterTest, ForwardingPicksTheSessionByPathOrTheOnlyOne) {
    auto a = fake_terminal(sample_terminal("Broker A", true, true), 1);
    ASSERT_TRUE(a->ok());
    registry_.insert(session_on("a", a->path()));

    // One session: no path goes to it; the terminal-method layer rejects unknown names.
    for (const char* method : {"mt5.nope", "bridge.nope", ""}) {
        json::Value answer = call(method);
        EXPECT_EQ(error_code(answer), -32601) << method;
        EXPECT_EQ(error_message(answer), "方法不存在: " + std::string(method));
    }
    json::Value info = call("mt5.terminal_info");
    ASSERT_NE(info.find("result"), nullptr) << json::to_string(info);
    EXPECT_EQ(*info.find("result")->find("company"), json::Value("Broker A"));

    json::Value missing = call("mt5.terminal_info", json::Object{}, "/b/");
    EXPECT_EQ(error_message(missing), "会话 b 不存在（先 bridge.launch）");

    auto b = fake_terminal(sample_terminal("Broker B", true, false), 2);
    registry_.insert(session_on("b", b->path()));
    json::Value ambiguous = call("mt5.terminal_info");
    EXPECT_EQ(error_code(ambiguous), -32002);
    EXPECT_EQ(error_message(ambiguous), "当前 2 个会话——要求路径定向（POST /{会话id}/）");
    EXPECT_EQ(error_message(call("bridge.nope")), error_message(ambiguous));

    json::Value by_path = call("mt5.terminal_info", json::Object{}, "/b");
    ASSERT_NE(by_path.find("result"), nullptr);
    EXPECT_EQ(*by_path.find("result")->find("company"), json::Value("Broker B"));
}

TEST_F(RouterTest, ForwardingToAnUnreachableTerminalIsAClientError) {
    registry_.insert(session_on("gone", test::fresh_pipe_path()));
    json::Value answer = call("mt5.terminal_info");
    EXPECT_EQ(error_code(answer), -32000);
    EXPECT_EQ(error_message(answer), "MetaTrader5 调用失败");
    const json::Value* data = answer.find("error")->find("data");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data->find("mt5_code"), json::Value(-1));
    EXPECT_TRUE(data->find("mt5_desc")->is_string());
    EXPECT_EQ(answer.find("result"), nullptr);
}

TEST_F(RouterTest, SessionsAskEveryTerminalForItsFlags) {
    auto a = fake_terminal(sample_terminal("Broker A", true, true), 11);
    auto b = fake_terminal(sample_terminal("Broker B", true, false), 22);
    registry_.insert(session_on("a", a->path(), tmp_ / "a", 11, "Srv-A"));
    registry_.insert(session_on("b", b->path(), std::nullopt, 22, "Srv-B"));
    registry_.insert(session_on("gone", test::fresh_pipe_path(), tmp_ / "gone", 33, "Srv-C"));

    std::map<std::string, std::string> by_id = sessions_by_id();
    EXPECT_EQ(
        by_id["a"],
        R"({"connected":true,"id":"a","login":11,"server":"Srv-A","spawned":true,"trade_allowed":true})");
    EXPECT_EQ(
        by_id["b"],
        R"({"connected":true,"id":"b","login":22,"server":"Srv-B","spawned":false,"trade_allowed":false})");
    EXPECT_EQ(
        by_id["gone"],
        R"({"connected":false,"id":"gone","login":33,"server":"Srv-C","spawned":true,"trade_allowed":false})");
    EXPECT_EQ(by_id.size(), 3u);

    json::Value status = call("bridge.status");
    EXPECT_EQ(*status.find("result")->find("attached"), json::Value(true));
    EXPECT_EQ(*status.find("result")->find("sessions"), json::Value(3));
}

// A terminal that does not answer within the probe time-out is listed as not answering, with
// its flags false, and holds up neither the listing nor health; the other terminal is listed as
// it is. A second listing meets the look still in progress rather than asking again.
TEST_F(RouterTest, SessionsListATerminalThatDoesNotAnswerAsNotAnswering) {
    auto fine = fake_terminal(sample_terminal("Broker A", true, true), 11);
    std::atomic<int> asked{0};
    auto hung = std::make_unique<FakeTerminal>(
        test::with_handshake(4100, [&](uint32_t command, std::string_view) {
            if (command == cmd::kTerminalInfo) ++asked;
            return FakeReply::hang();
        }));
    registry_.insert(session_on("fine", fine->path(), std::nullopt, 11, "Srv-A"));
    registry_.insert(session_on("hung", hung->path(), std::nullopt, 22, "Srv-B"));
    // Long enough for the answering fake on a loaded host; the hung one makes every call wait it.
    deploy_.probe_timeout_ms = 2000;

    const std::map<std::string, std::string> want = {
        {"fine",
         R"({"connected":true,"id":"fine","login":11,"server":"Srv-A","spawned":false,"trade_allowed":true})"},
        {"hung",
         R"({"answering":false,"connected":false,"id":"hung","login":22,"server":"Srv-B","spawned":false,"trade_allowed":false})"},
    };
    for (int round = 0; round < 2; ++round) EXPECT_EQ(sessions_by_id(), want) << round;
    EXPECT_TRUE(test::wait_until([&] { return asked.load() >= 1; }));
    EXPECT_EQ(asked.load(), 1);

    json::Value health = call("bridge.health");
    const json::Value& h = *health.find("result");
    EXPECT_EQ(*h.find("ok"), json::Value(false)) << json::to_string(h);
    EXPECT_EQ(json::to_string(*h.find("reasons")), R"(["会话 hung 的终端 2000ms 内无应答"])");
    // Released, the hung look ends; the fakes are stopped before the registry goes.
    hung.reset();
}

// Method names dispatch does not know get no call series of their own: junk sent to a missing
// session is counted under "other".
TEST_F(RouterTest, UnknownMethodNamesAddNoCallSeries) {
    for (int i = 0; i < 50; ++i) call("junk." + std::to_string(i), json::Object{}, "/missing/");
    call("mt5.account_info", json::Object{}, "/missing/");
    const std::vector<std::string_view> names = dispatched_method_names();
    const std::set<std::string_view> known(names.begin(), names.end());
    const auto calls = calls_.snapshot();
    for (const auto& [name, figures] : calls) {
        EXPECT_TRUE(name == "other" || known.contains(name)) << name;
    }
    ASSERT_TRUE(calls.contains("other"));
    EXPECT_GE(calls.at("other").count, 50u);
    EXPECT_TRUE(calls.contains("mt5.account_info"));
}

TEST_F(RouterTest, ShutdownRemovesTheDirectoryOnlyForJsonTrue) {
    auto term = fake_terminal(sample_terminal("Broker", true, true), 1);
    struct Case {
        const char* remove_dir;  // nullptr: absent
        bool removed;
    } cases[] = {
        {"true", true}, {"false", false}, {R"("yes")", false}, {"1", false}, {nullptr, false}};
    for (const Case& c : cases) {
        const std::string dir = tmp_ / "s1";
        ASSERT_TRUE(platform::create_dirs(platform::path_join(dir, "Config")).has_value());
        registry_.insert(session_on("s1", term->path(), dir));
        json::Object params;
        params["id"] = "s1";
        if (c.remove_dir) params["remove_dir"] = parse_ok(c.remove_dir);
        json::Value answer = call("bridge.shutdown", params);
        EXPECT_EQ(json::to_string(answer),
                  R"({"id":1,"jsonrpc":"2.0","result":{"id":"s1","ok":true}})");
        EXPECT_EQ(platform::file_meta(dir).has_value(), !c.removed) << c.remove_dir;
        EXPECT_EQ(registry_.size(), 0u);
        (void)platform::remove_all(dir);
    }
}

TEST_F(RouterTest, ShutdownWaitsForACallInFlightThenTheLateCallFails) {
    std::atomic<bool> hang{false};
    auto term = std::make_unique<FakeTerminal>(
        test::with_handshake(4100, [&hang](uint32_t command, std::string_view) {
            if (command == cmd::kTerminalInfo && hang) return FakeReply::hang();
            return FakeReply(encode_terminal_info_answer(sample_terminal("B", true, true)));
        }));
    registry_.insert(session_on("s1", term->path()));
    hang = true;
    json::Value late;
    std::thread caller([&] { late = call("mt5.terminal_info"); });
    ASSERT_TRUE(test::wait_until([&] { return term->hanging() == 1; }));

    // The drain gives the call up to 10 s, then the session goes regardless.
    json::Value answer = call("bridge.shutdown", parse_ok(R"({"id":"s1"})"));
    EXPECT_NE(answer.find("result"), nullptr) << json::to_string(answer);
    EXPECT_EQ(registry_.size(), 0u);

    term->stop();  // what the kill of the terminal does to the pipe
    caller.join();
    EXPECT_EQ(error_code(late), -32000) << json::to_string(late);
    EXPECT_EQ(error_message(call("mt5.terminal_info", json::Object{}, "/s1/")),
              "会话 s1 不存在（先 bridge.launch）");
}

TEST_F(RouterTest, AttachByPathAdoptsTheTerminalAsDefault) {
    const std::string exe = platform::path_join(tmp_ / "MT5", "terminal64.exe");
    TerminalInfo info = sample_terminal("Attached Broker", true, true);
    auto term = fake_terminal(info, 5551234, compute_pipe_name(exe));
    ASSERT_TRUE(term->ok());

    json::Object params;
    params["path"] = exe;
    params["login"] = 1;  // not used
    json::Value answer = call("bridge.attach", params);
    ASSERT_NE(answer.find("result"), nullptr) << json::to_string(answer);
    json::Object expected;
    expected["build"] = 4100;
    expected["ok"] = true;
    expected["terminal"] = terminal_json(info);
    EXPECT_EQ(json::to_string(*answer.find("result")), json::to_string(json::Value(expected)));

    EXPECT_EQ(
        rpc(R"({"id":1,"method":"bridge.sessions"})"),
        R"({"id":1,"jsonrpc":"2.0","result":{"sessions":[{"connected":true,"id":"default","login":5551234,"server":"Attached Broker","spawned":false,"trade_allowed":true}]}})");
    EXPECT_EQ(*call("bridge.version").find("result")->find("build"), json::Value(4100));

    // Attaching again replaces "default"; detach removes it.
    registry_.insert(session_on("s1", test::fresh_pipe_path(), tmp_ / "s1"));
    ASSERT_NE(call("bridge.attach", params).find("result"), nullptr);
    EXPECT_EQ(registry_.size(), 2u);
    call("bridge.detach");
    EXPECT_EQ(registry_.size(), 1u);
    EXPECT_FALSE(registry_.find("default").has_value());
}

TEST_F(RouterTest, AttachWithoutAccountRecordUsesLoginZero) {
    const std::string exe = tmp_ / "terminal64.exe";
    auto term =
        fake_terminal(sample_terminal("B", false, false), 77, compute_pipe_name(exe), false);
    json::Object params;
    params["path"] = exe;
    ASSERT_NE(call("bridge.attach", params).find("result"), nullptr);
    auto s = registry_.find("default");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->login, 0);
    EXPECT_EQ(s->server, "B");
    EXPECT_FALSE(s->spawned);
}

TEST_F(RouterTest, AttachFailuresAreClientErrors) {
    // No terminal serves the pipe of that path.
    json::Object params;
    params["path"] = platform::path_join(tmp_ / "nowhere", "terminal64.exe");
    json::Value answer = call("bridge.attach", params);
    EXPECT_EQ(error_code(answer), -32000);
    EXPECT_EQ(error_message(answer), "MetaTrader5 调用失败");
    EXPECT_NE(answer.find("error")->find("data"), nullptr);

    // The handshake works, the terminal record does not.
    const std::string exe = platform::path_join(tmp_ / "half", "terminal64.exe");
    FakeTerminal half(
        test::with_handshake(4100, [](uint32_t, std::string_view) { return FakeReply::close(); }),
        compute_pipe_name(exe));
    params["path"] = exe;
    answer = call("bridge.attach", params);
    EXPECT_EQ(error_code(answer), -32000);
    EXPECT_EQ(registry_.size(), 0u);
}

// List answers are written around the list's text in place; the text must be exactly the
// envelope write_success writes for the same result, whatever the id.
TEST_F(RouterTest, ListAnswersAreTheSameTextAsTheGeneralWriter) {
    const std::vector<Rate> rates = {{1700000000, 1.1, 1.2, 1.0, 1.15, 10, 2, 0},
                                     {1700003600, 1.15, 1.3, 1.1, 1.25, 12, 3, 0}};
    FakeTerminal term(test::with_handshake(4100, [&](uint32_t command, std::string_view) {
        if (command == cmd::kCopyRatesFromPos) return FakeReply(encode_rates_answer(rates));
        if (command == cmd::kCopyTicksFrom) return FakeReply(encode_ticks_answer({}));
        return FakeReply::close();
    }));
    ASSERT_TRUE(term.ok());
    registry_.insert(session_on("a", term.path()));

    json::Object bars;
    bars.emplace("bars", json::Value(rates_text(rates)));
    json::Object ticks;
    ticks.emplace("ticks", json::Value(ticks_text(std::span<const Tick>())));
    const struct {
        const char* id;  // JSON text of the id member, or nullptr for none
        const char* method;
        json::Value result;
    } cases[] = {
        {"7", "mt5.copy_rates_from_pos", json::Value(bars)},
        {"\"a\\\"b\"", "mt5.copy_rates_from_pos", json::Value(bars)},
        {"null", "mt5.copy_rates_from_pos", json::Value(bars)},
        {nullptr, "mt5.copy_rates_from_pos", json::Value(bars)},
        {"[1,{\"x\":2}]", "mt5.copy_ticks_from", json::Value(ticks)},
    };
    for (const auto& c : cases) {
        std::string body = "{";
        if (c.id) body += "\"id\":" + std::string(c.id) + ",";
        body += R"("method":")" + std::string(c.method) +
                R"(","params":{"symbol":"EURUSD","tf":"H1","count":2}})";
        std::string expected;
        write_success(expected, c.id ? *json::parse(c.id) : json::Value(), c.result);
        EXPECT_EQ(rpc(body, "/a"), expected) << body;
    }
}

}  // namespace
}  // namespace vg
