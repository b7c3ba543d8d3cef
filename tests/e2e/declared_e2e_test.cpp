// Declared sessions end to end: the real service started with a sessions file launches them
// (one with a wrong password fails without making the service not ready), a reload applies a
// changed file, a bad file changes nothing, and a session a caller shut down stays down until
// the next reload. Natively a SIGHUP reloads as bridge.reload does.
#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/supervisor_fixture.h"

namespace vg::test {
namespace {

constexpr std::string_view kEnvName = "VG_E2E_DECLARED_PW";
constexpr std::string_view kWrongEnv = "VG_E2E_WRONG_PW";

class DeclaredE2e : public SupervisorE2e {
  protected:
    void SetUp() override {
        SupervisorE2e::SetUp();
        password_file_ = root_ / "s1.password";
        sessions_file_ = root_ / "sessions.json";
        ASSERT_TRUE(platform::write_file(password_file_, std::string(kPassword) + "\n"));
    }

    // A sessions file entry; `source` is the password member.
    std::string entry(std::string_view id, std::string_view source,
                      std::string_view extra = R"("timeout_ms":60000)") const {
        return R"({"id":")" + std::string(id) + R"(","login":)" + std::to_string(kLogin) +
               R"(,"server":")" + std::string(kServer) + R"(",)" + std::string(source) + "," +
               std::string(extra) + "}";
    }
    std::string from_file() const {
        return R"("password_file":)" + json::to_string(json::Value(password_file_));
    }
    static std::string from_env() { return R"("password_env":")" + std::string(kEnvName) + "\""; }
    void declare(const std::vector<std::string>& entries) {
        std::string text = R"({"sessions":[)";
        for (size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
        ASSERT_TRUE(platform::write_file(sessions_file_, text + "]}"));
    }
    void start_declared() {
        start({{"VARDLEN_SESSIONS", sessions_file_},
               {std::string(kEnvName), std::string(kPassword)},
               {std::string(kWrongEnv), "not-the-password"}});
    }

    // GET /readyz: the status and the answer.
    std::pair<unsigned, json::Value> readyz() {
        auto r = http_request(port_, "GET", "/readyz");
        if (!r) return {0, {}};
        seen_.push_back(r->body);
        return {r->status, json::parse(r->body).value_or(json::Value())};
    }
    bool ready() { return readyz().first == 200; }
    std::vector<std::string> session_ids() {
        std::vector<std::string> ids;
        const json::Value listing = call("bridge.sessions");
        for (const json::Value& e : member(result(listing), "sessions").as_array())
            ids.push_back(member(e, "id").as_string());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    static std::vector<std::string> ids_in(const json::Value& list) {
        std::vector<std::string> ids;
        if (list.is_array()) {
            for (const json::Value& v : list.as_array()) ids.push_back(v.as_string());
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    bool answers(std::string_view id) {
        std::string path = "/";
        path += id;
        path += '/';
        auto r = post_rpc(port_, R"({"jsonrpc":"2.0","id":1,"method":"mt5.account_info"})", path);
        if (!r) return false;
        seen_.push_back(r->body);
        return member(result(json::parse(r->body).value_or(json::Value())), "login") ==
               json::Value(kLogin);
    }

    std::string password_file_, sessions_file_;
};

TEST_F(DeclaredE2e, StartReloadAndShutDown) {
    declare({entry("s1", from_file()), entry("s2", from_env()),
             entry("bad", R"("password_env":")" + std::string(kWrongEnv) + "\"", kShortWait)});
    start_declared();
    // Ready once every entry was launched once; the failed one is named, not waited for again.
    ASSERT_TRUE(wait_until([&] { return ready(); }, seconds(180))) << stderr_text();
    const json::Value ready_answer = result(call("bridge.ready"));
    EXPECT_EQ(member(ready_answer, "declared"), json::Value(3)) << json::to_string(ready_answer);
    EXPECT_EQ(member(ready_answer, "launched"), json::Value(3));
    EXPECT_TRUE(answers("s1")) << stderr_text();
    EXPECT_TRUE(answers("s2")) << stderr_text();
    EXPECT_EQ(session_ids(), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_TRUE(stderr_has("[bridge] 声明会话 bad 启动失败：")) << stderr_text();
    // Kept alive by default; the failed one is named in health and metrics.
    const json::Value sessions = result(call("bridge.sessions"));
    for (const json::Value& e : member(sessions, "sessions").as_array()) {
        EXPECT_EQ(member(e, "state"), json::Value("healthy")) << json::to_string(sessions);
    }
    const json::Value health = result(call("bridge.health"));
    EXPECT_FALSE(member(health, "ok").as_bool());
    EXPECT_NE(json::to_string(health).find(R"({"id":"bad","state":"failed"})"), std::string::npos)
        << json::to_string(health);
    auto metrics = http_request(port_, "GET", "/", {}, {{"Accept", "text/plain;version=0.0.4"}});
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find(R"(vardlen_session_state{session="bad",state="failed"} 1)"),
              std::string::npos);
    EXPECT_NE(metrics->body.find("vardlen_ready 1"), std::string::npos);

    // A caller shuts s2 down: it stays down (nothing relaunches it by itself)...
    EXPECT_TRUE(member(result(call("bridge.shutdown", R"({"id":"s2"})")), "ok").as_bool());
    EXPECT_EQ(session_ids(), (std::vector<std::string>{"s1"}));

    // ...until the next reload. s1 goes, s3 comes, bad now has the right password (changed).
    declare({entry("s2", from_env()), entry("s3", from_file()), entry("bad", from_file())});
    const json::Value reload = call("bridge.reload");
    const json::Value& r = result(reload);
    ASSERT_TRUE(member(r, "ok").is_bool()) << json::to_string(reload);
    EXPECT_EQ(ids_in(member(r, "shut_down")), (std::vector<std::string>{"s1"}));
    EXPECT_EQ(ids_in(member(r, "launched")), (std::vector<std::string>{"s2", "s3"}));
    EXPECT_EQ(ids_in(member(r, "relaunched")), (std::vector<std::string>{"bad"}));
    EXPECT_EQ(ids_in(member(r, "failed")), std::vector<std::string>{});
    EXPECT_EQ(session_ids(), (std::vector<std::string>{"bad", "s2", "s3"}));
    EXPECT_TRUE(none_running_in("s1"));
    EXPECT_TRUE(answers("s3"));
    EXPECT_TRUE(member(result(call("bridge.health")), "ok").as_bool());

    // A bad file changes nothing and says why.
    ASSERT_TRUE(platform::write_file(sessions_file_,
                                     R"({"sessions":[{"id":"s2","login":1,"server":"S"}]})"));
    const json::Value refused = call("bridge.reload");
    EXPECT_EQ(error_code(refused), -32602);
    EXPECT_NE(error_message(refused).find("（id s2）的 password_file"), std::string::npos)
        << error_message(refused);
    EXPECT_NE(error_message(refused).find("重载未做任何改动"), std::string::npos);
    EXPECT_EQ(session_ids(), (std::vector<std::string>{"bad", "s2", "s3"}));

#ifndef _WIN32
    // SIGHUP: the same reload, in the process (Wine has no such signal for a Windows program;
    // the container's entrypoint turns it into bridge.reload).
    declare({entry("s2", from_env())});
    ASSERT_EQ(::kill(static_cast<pid_t>(service_->pid()), SIGHUP), 0);
    EXPECT_TRUE(wait_until([&] { return session_ids() == std::vector<std::string>{"s2"}; },
                           seconds(60)))
        << stderr_text();
#endif
    keep_stderr();
}

TEST_F(DeclaredE2e, BadFileRefusesTheStartBeforeAnythingRuns) {
    declare({entry("s1", from_file()), entry("S1", from_env())});
    ServiceRunner service({std::to_string(free_port()), template_dir_, term_root_},
                          {{"VARDLEN_SESSIONS", sessions_file_}, {"APPDATA", appdata_}});
    ASSERT_TRUE(service.started());
    EXPECT_EQ(service.wait_exit(), 1);
    std::vector<std::string> lines;
    for (const std::string& l : service.stderr_lines()) {
        if (l.starts_with("[bridge]")) lines.push_back(l);
    }
    ASSERT_EQ(lines.size(), 1u) << service.stderr_text();
    EXPECT_NE(lines[0].find("第 2 个会话（id S1）的 id"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("拒绝启动"), std::string::npos) << lines[0];
    EXPECT_TRUE(terminals_under(term_root_).empty());
}

}  // namespace
}  // namespace vg::test
