// The service executable end to end: start-up settings and refusals, the banner, the endpoint's
// answers and refusals, and bridge.quit's exit code. Standard error is captured to a file, so
// the Chinese texts are compared as the UTF-8 bytes the service wrote.

#include <gtest/gtest.h>

#include <regex>

#include "platform/platform.h"
#include "support/http_client.h"
#include "support/service_runner.h"
#include "support/testutil.h"

namespace vg {
namespace {

using namespace std::chrono_literals;
using test::LiveService;
using test::ServiceRunner;

const std::string kIdentity = R"({"bridge":"vardlen-gate","protocol":1,"version":"0.3.4"})";

// The banner shows both roots as full paths (the service runs in this process's directory).
std::string banner(uint16_t port, const std::string& template_dir, const std::string& term_root) {
    return "[bridge] vardlen-gate v0.3.4 supervisor listening on http://127.0.0.1:" +
           std::to_string(port) + " (template=" + platform::full_path(template_dir).value_or("?") +
           ", term_root=" + platform::full_path(term_root).value_or("?") + ")";
}

std::string default_term_root(const std::string& local) {
    return platform::path_join(platform::path_join(local, "Vardlen"), "mt5-terminals");
}

std::string rpc_body(const std::optional<test::HttpResponse>& r) {
    return r ? r->body : "<no answer>";
}

TEST(Service, BannerAndAnswers) {
    LiveService s;
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
    EXPECT_EQ(s.runner().stderr_lines(),
              std::vector<std::string>{banner(s.port(), s.template_dir(), s.term_root())});

    auto get = test::http_request(s.port(), "GET", "/any/path");
    ASSERT_TRUE(get.has_value());
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->values("Content-Type"),
              std::vector<std::string>{"application/json; charset=utf-8"});
    EXPECT_EQ(get->body, kIdentity);

    struct Case {
        const char* method;
        const char* target;
        std::string body;
        std::string answer;
    } cases[] = {
        {"POST", "/", R"({"id":1,"method":"bridge.version"})",
         R"({"id":1,"jsonrpc":"2.0","result":{"bridge":"vardlen-gate","build":0,"protocol":1,"version":"0.3.4"}})"},
        {"POST", "/", R"({"id":2,"method":"bridge.sessions"})",
         R"({"id":2,"jsonrpc":"2.0","result":{"sessions":[]}})"},
        {"POST", "/", R"({"id":3,"method":"bridge.detach"})",
         R"({"id":3,"jsonrpc":"2.0","result":{"ok":true}})"},
        {"POST", "/", R"({"id":4,"method":"bridge.shutdown","params":{"id":"x"}})",
         R"({"error":{"code":-32002,"message":"会话 x 不存在"},"id":4,"jsonrpc":"2.0"})"},
        {"POST", "/", R"({"id":5,"method":"bridge.terminal_log"})",
         R"({"id":5,"jsonrpc":"2.0","result":{"logs":[]}})"},
        {"POST", "/", R"({"id":6})",
         R"({"error":{"code":-32002,"message":"当前 0 个会话——要求路径定向（POST /{会话id}/）"},"id":6,"jsonrpc":"2.0"})"},
        {"POST", "/s1/", R"({"id":7,"method":"mt5.account_info"})",
         R"({"error":{"code":-32002,"message":"会话 s1 不存在（先 bridge.launch）"},"id":7,"jsonrpc":"2.0"})"},
        {"POST", "/", "\xff{}",
         R"({"error":{"code":-32700,"message":"解析错误: EOF while parsing a value at line 1 column 0"},"id":null,"jsonrpc":"2.0"})"},
        {"DELETE", "/", R"({"id":8,"method":"bridge.status"})",
         R"({"error":{"code":-32601,"message":"方法不存在"},"id":null,"jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        auto r = test::http_request(s.port(), c.method, c.target, c.body);
        ASSERT_TRUE(r.has_value()) << c.body;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, c.answer) << c.body;
    }
    EXPECT_EQ(s.runner().stdout_text(), "");
}

// VARDLEN_LANG=en: the same answers with English texts; codes, ids and data stay as they are.
TEST(Service, EnglishOnRequest) {
    LiveService s(test::EnvOverrides{{"VARDLEN_LANG", "en"}});
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
    struct Case {
        const char* target;
        std::string body;
        std::string answer;
    } cases[] = {
        {"/", R"({"id":4,"method":"bridge.shutdown","params":{"id":"x"}})",
         R"({"error":{"code":-32002,"message":"session x does not exist"},"id":4,"jsonrpc":"2.0"})"},
        {"/", R"({"id":6})",
         R"x({"error":{"code":-32002,"message":"the path must name a session when 0 are open (POST /{session-id}/)"},"id":6,"jsonrpc":"2.0"})x"},
        {"/s1/", R"({"id":7,"method":"mt5.account_info"})",
         R"x({"error":{"code":-32002,"message":"session s1 does not exist (bridge.launch it first)"},"id":7,"jsonrpc":"2.0"})x"},
        {"/", R"({"id":8,"method":"bridge.launch","params":{"id":"s","password":"p","server":"x"}})",
         R"({"error":{"code":-32602,"message":"missing login"},"id":8,"jsonrpc":"2.0"})"},
        {"/", R"({"id":9,"method":"bridge.restart"})",
         R"({"error":{"code":-32602,"message":"missing parameter id"},"id":9,"jsonrpc":"2.0"})"},
        {"/", "\xff{}",
         R"({"error":{"code":-32700,"message":"parse error: EOF while parsing a value at line 1 column 0"},"id":null,"jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        auto r = test::http_request(s.port(), "POST", c.target, c.body);
        ASSERT_TRUE(r.has_value()) << c.body;
        EXPECT_EQ(r->body, c.answer) << c.body;
    }
    // An invalid session id: the reason and the rules, both in English.
    auto bad_id = test::post_rpc(
        s.port(),
        R"({"id":10,"method":"bridge.launch","params":{"id":"_x","login":1,"password":"p","server":"x"}})");
    EXPECT_TRUE(rpc_body(bad_id).starts_with(
        R"({"error":{"code":-32602,"message":"session id not usable: it starts with _ (such names are the service's own); a session id must be a folder name under term_root)"))
        << rpc_body(bad_id);
    // The operator line of a refusal, beside its answer.
    auto refused =
        test::http_request(s.port(), "POST", "/", R"({"id":11})", {{"Origin", "http://x.example"}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 403);
    const std::string line =
        "request refused: the Origin header \"http://x.example\" is not in VARDLEN_ALLOWED_ORIGINS";
    EXPECT_TRUE(refused->body.starts_with(
        R"({"error":{"code":-32003,"message":"request refused: the Origin header \"http://x.example\" is not)"))
        << refused->body;
    EXPECT_TRUE(test::wait_until([&] {
        return s.runner().stderr_text().find("[bridge] " + line) != std::string::npos;
    })) << s.runner().stderr_text();
}

// zh is the default spelled out; any other word keeps Chinese and says so before the banner.
TEST(Service, LanguageWordsOtherThanEnKeepChinese) {
    for (const char* word : {"zh", "fr"}) {
        SCOPED_TRACE(word);
        LiveService s(test::EnvOverrides{{"VARDLEN_LANG", word}});
        ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
        const auto lines = s.runner().stderr_lines();
        if (std::string_view(word) == "fr") {
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], "[bridge] VARDLEN_LANG \"fr\" 不是 zh 或 en——使用 zh");
        } else {
            EXPECT_EQ(lines.size(), 1u);
        }
        auto r = test::post_rpc(s.port(), R"({"id":4,"method":"bridge.shutdown","params":{"id":"x"}})");
        EXPECT_EQ(rpc_body(r),
                  R"({"error":{"code":-32002,"message":"会话 x 不存在"},"id":4,"jsonrpc":"2.0"})");
    }
}

// A refused start speaks the chosen language too.
TEST(Service, EnglishStartRefusal) {
    test::TempDir tmp;
    const std::string root = tmp / "has space";
    ServiceRunner r({std::to_string(test::free_port()), tmp / "template", root},
                    test::EnvOverrides{{"VARDLEN_LANG", "en"}});
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.wait_exit(), std::optional<int>(1));
    EXPECT_EQ(r.stderr_lines(),
              std::vector<std::string>{
                  "[bridge] term_root contains white space, which the terminal's /config: argument "
                  "does not support (the login would time out without a word): " +
                  root + "; use a path without spaces (for example a dosdevices drive letter of "
                         "its own); not starting"});
}

TEST(Service, QuitAnswersThenExitsWithZero) {
    LiveService s;
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
    auto r = test::post_rpc(s.port(), R"({"id":"q","method":"bridge.quit"})");
    EXPECT_EQ(rpc_body(r), R"({"id":"q","jsonrpc":"2.0","result":{"ok":true,"shutdown":0}})");
    EXPECT_EQ(s.runner().wait_exit(30s), std::optional<int>(0));
}

TEST(Service, TermRootWithWhiteSpaceIsRefused) {
    test::TempDir tmp;
    for (std::string name : {std::string("has space"), std::string("全角\xE3\x80\x80空格")}) {
        SCOPED_TRACE(name);
        const std::string root = tmp / name;
        ServiceRunner r({std::to_string(test::free_port()), tmp / "template", root});
        ASSERT_TRUE(r.started());
        EXPECT_EQ(r.wait_exit(), std::optional<int>(1));
        EXPECT_EQ(r.stderr_lines(),
                  std::vector<std::string>{
                      "[bridge] term_root 含空格，MT5 /config: 参数不支持（登录会静默超时）：" +
                      root + "——请改用无空格路径（如数据根的 dosdevices 专用盘符映射）"});
        EXPECT_EQ(r.stdout_text(), "");
    }
}

TEST(Service, MissingLocalAppDataIsRefused) {
    test::TempDir tmp;
    for (std::optional<std::string> value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        ServiceRunner r({std::to_string(test::free_port()), tmp / "template"},
                        {{"LOCALAPPDATA", value}});
        ASSERT_TRUE(r.started());
        EXPECT_EQ(r.wait_exit(), std::optional<int>(1));
        EXPECT_EQ(r.stderr_lines(),
                  std::vector<std::string>{"[bridge] term_root 参数缺失且 LOCALAPPDATA 不存在——"
                                           "无法定位用户目录，拒绝启动"});
    }
}

TEST(Service, PortAndDefaultsFromWordsAndEnvironment) {
    test::TempDir tmp;
    const std::string local = tmp / "Local";
    const uint16_t port = test::free_port();
    struct Case {
        std::vector<std::string> words;
        test::EnvOverrides env;
        std::string template_dir;
    } cases[] = {
        {{"--port=" + std::to_string(port)}, {}, "C:\\Program Files\\MetaTrader 5"},
        {{"+" + std::to_string(port), tmp / "tpl"}, {{"PORT", "1"}}, tmp / "tpl"},
        {{}, {{"PORT", std::to_string(port)}}, "C:\\Program Files\\MetaTrader 5"},
    };
    // A template that exists goes unmentioned; one that does not gets one line before the banner.
    ASSERT_TRUE(platform::create_dirs(tmp / "tpl"));
    for (Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "PORT" : c.words[0]);
        c.env.emplace_back("LOCALAPPDATA", local);
        ServiceRunner r(c.words, c.env);
        ASSERT_TRUE(r.wait_for_banner()) << r.stderr_text();
        std::vector<std::string> want;
        if (c.template_dir != tmp / "tpl") {
            want.push_back("[bridge] template 目录不存在：" +
                           platform::full_path(c.template_dir).value_or("?") +
                           "——bridge.launch 会失败，直到它指向一个 MetaTrader 5 安装");
        }
        want.push_back(banner(port, c.template_dir, default_term_root(local)));
        EXPECT_EQ(r.stderr_lines(), want);
        auto get = test::http_request(port, "GET", "/");
        EXPECT_EQ(get ? get->body : "", kIdentity);
        r.kill();
    }
}

TEST(Service, PortInUseStopsTheStart) {
    test::TempDir tmp;
    test::PortBlocker blocker;
    ServiceRunner r({std::to_string(blocker.port()), tmp / "template", tmp / "terms"});
    ASSERT_TRUE(r.started());
    EXPECT_EQ(r.wait_exit(), std::optional<int>(1));
    auto lines = r.stderr_lines();
    ASSERT_EQ(lines.size(), 1u) << r.stderr_text();
    const std::string prefix =
        "[bridge] 端口绑定失败 127.0.0.1:" + std::to_string(blocker.port()) + ": ";
    EXPECT_TRUE(lines[0].starts_with(prefix)) << lines[0];
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(\(os error [0-9]+\)$)"))) << lines[0];
}

TEST(Service, CallerChecksAndLimits) {
    const std::string token = "tok-e2e-4417";
    LiveService s({{"VARDLEN_TOKEN", token},
                   {"VARDLEN_ALLOWED_ORIGINS", "http://ok.example, http://also.example"}});
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
    const test::Headers auth{{"Authorization", "Bearer " + token}};
    auto with_auth = [&](test::Headers extra) {
        extra.insert(extra.begin(), auth.begin(), auth.end());
        return extra;
    };
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"token", test::make_request("GET", "/", "", auth), 200},
        {"no token", test::make_request("GET", "/", ""), 401},
        {"wrong token", test::make_request("GET", "/", "", {{"Authorization", "Bearer x"}}), 401},
        {"foreign host",
         "GET / HTTP/1.1\r\nHost: rebind.example:8768\r\nAuthorization: Bearer " + token +
             "\r\n\r\n",
         403},
        {"listed origin",
         test::make_request("POST", "/", R"({"id":1,"method":"bridge.detach"})",
                            with_auth({{"Origin", "http://also.example"}})),
         200},
        {"other origin",
         test::make_request("GET", "/", "", with_auth({{"Origin", "http://evil.example"}})), 403},
        {"body too large",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
             "\r\nContent-Length: 2097152\r\n\r\n",
         413},
    };
    int refusals = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HttpConnection conn;
        ASSERT_TRUE(conn.connect(s.port()));
        ASSERT_TRUE(conn.send(c.request));
        auto r = conn.read_response();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status) << r->body;
        EXPECT_EQ(r->body.find(token), std::string::npos);
        if (c.status != 200) ++refusals;
    }
    // One operator line per refusal; the token never appears.
    auto lines = s.runner().stderr_lines();
    EXPECT_EQ(lines.size(), 1u + refusals) << s.runner().stderr_text();
    for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("[bridge] ")) << line;
    EXPECT_EQ(s.runner().stderr_text().find(token), std::string::npos);
}

TEST(Service, ConnectionsBeyondTheCapAreAnswered503) {
    LiveService s(test::EnvOverrides{{"VARDLEN_MAX_CONNECTIONS", "2"}});
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
    // Two connections served and kept open. (A connection closed by an earlier attempt may
    // still count for a moment, so the pair is retried until both are served.)
    std::unique_ptr<test::HttpConnection> a, b;
    auto served = [&](std::unique_ptr<test::HttpConnection>& c) {
        c = std::make_unique<test::HttpConnection>();
        if (!c->connect(s.port()) || !c->send(test::make_request("GET", "/", ""))) return false;
        auto r = c->read_response();
        return r && r->status == 200;
    };
    ASSERT_TRUE(test::wait_until([&] { return served(a) && served(b); }));
    auto third = test::http_request(s.port(), "GET", "/");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->status, 503);
    EXPECT_NE(third->body.find("VARDLEN_MAX_CONNECTIONS"), std::string::npos) << third->body;
    EXPECT_NE(s.runner().stderr_text().find("VARDLEN_MAX_CONNECTIONS"), std::string::npos);

    a.reset();
    EXPECT_TRUE(test::wait_until([&] {
        auto r = test::http_request(s.port(), "GET", "/");
        return r && r->status == 200;
    }));
}

}  // namespace
}  // namespace vg
