#include "main/declared_sessions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "json/json.h"
#include "platform/platform.h"
#include "support/scoped_env.h"
#include "support/testutil.h"

namespace vg {
namespace {

using test::ScopedEnv;

TEST(SessionsFile, GoodFileWithDefaults) {
    auto list = parse_sessions_text(R"({"sessions":[
        {"id":"s1","login":51234567,"server":"Broker-Demo","password_env":"S1_PW"},
        {"id":"s2","login":7,"server":"Broker-Live","password_file":"/secrets/s2",
         "keep_alive":false,"timeout_ms":5000}]})");
    ASSERT_TRUE(list.has_value()) << list.error();
    ASSERT_EQ(list->size(), 2u);
    const DeclaredSession& a = (*list)[0];
    EXPECT_EQ(a.id, "s1");
    EXPECT_EQ(a.login, 51234567);
    EXPECT_EQ(a.server, "Broker-Demo");
    EXPECT_EQ(a.password_env, "S1_PW");
    EXPECT_FALSE(a.password_file);
    EXPECT_TRUE(a.keep_alive);
    EXPECT_EQ(a.timeout_ms, kDeclaredTimeoutMs);
    const DeclaredSession& b = (*list)[1];
    EXPECT_EQ(b.password_file, "/secrets/s2");
    EXPECT_FALSE(b.keep_alive);
    EXPECT_EQ(b.timeout_ms, 5000u);
    EXPECT_TRUE(parse_sessions_text(R"({"sessions":[]})").has_value());
}

// Each bad file is refused with a reason naming the entry and member it is about.
TEST(SessionsFile, BadFiles) {
    const std::string ok = R"("login":1,"server":"S","password_env":"P")";
    struct Case {
        std::string text;
        std::vector<std::string> named;
    } cases[] = {
        {"", {"不是合法 JSON"}},
        {R"({"sessions":[)", {"不是合法 JSON", "line 1"}},
        {"[]", {"JSON 对象"}},
        {"{}", {"sessions", "缺失"}},
        {R"({"sessions":{}})", {"sessions", "不是列表"}},
        {R"({"sessions":[],"extra":1})", {"\"extra\"", "未知成员"}},
        {R"({"sessions":[5]})", {"第 1 个会话", "须为对象"}},
        {R"({"sessions":[{"id":"s1",)" + ok + R"(,"pasword_env":"P"}]})",
         {"第 1 个会话（id s1）", "\"pasword_env\"", "未知成员"}},
        {R"({"sessions":[{)" + ok + "}]}", {"第 1 个会话", "id"}},
        {R"({"sessions":[{"id":"",)" + ok + "}]}", {"第 1 个会话", "id"}},
        {R"({"sessions":[{"id":"a/b",)" + ok + "}]}", {"第 1 个会话（id a/b）的 id"}},
        {R"({"sessions":[{"id":"s1","server":"S","password_env":"P"}]})",
         {"（id s1）的 login"}},
        {R"({"sessions":[{"id":"s1","login":"1","server":"S","password_env":"P"}]})",
         {"（id s1）的 login"}},
        {R"({"sessions":[{"id":"s1","login":1.5,"server":"S","password_env":"P"}]})",
         {"（id s1）的 login"}},
        {R"({"sessions":[{"id":"s1","login":1,"password_env":"P"}]})", {"（id s1）的 server"}},
        {R"({"sessions":[{"id":"s1","login":1,"server":"S"}]})",
         {"（id s1）的 password_file", "password_env", "缺少密码来源"}},
        {R"({"sessions":[{"id":"s1","login":1,"server":"S","password_env":""}]})",
         {"（id s1）的 password_env"}},
        {R"({"sessions":[{"id":"s1","login":1,"server":"S","password_env":"P","password_file":"F"}]})",
         {"（id s1）的 password_env", "只能给一个"}},
        {R"({"sessions":[{"id":"s1",)" + ok + R"(,"keep_alive":"yes"}]})", {"（id s1）的 keep_alive"}},
        {R"({"sessions":[{"id":"s1",)" + ok + R"(,"timeout_ms":-1}]})", {"（id s1）的 timeout_ms"}},
        {R"({"sessions":[{"id":"s1",)" + ok + R"(},{"id":"S1",)" + ok + "}]}",
         {"第 2 个会话（id S1）的 id", "第 1 个会话（id s1）", "重复"}},
    };
    for (const Case& c : cases) {
        auto r = parse_sessions_text(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        for (const std::string& n : c.named) {
            EXPECT_NE(r.error().find(n), std::string::npos) << c.text << " -> " << r.error();
        }
    }
}

// The composed texts whole: the Chinese exactly as callers match it, the English from the same
// pieces in their own order.
TEST(SessionsFile, ErrorsInBothLanguages) {
    struct Restore {
        Lang was = language();
        ~Restore() { set_language(was); }
    } restore;
    const std::string ok = R"("login":1,"server":"S","password_env":"P")";
    struct Case {
        std::string text, zh, en;
    } cases[] = {
        {R"({"sessions":[5]})", "第 1 个会话：须为对象", "session entry 1: must be an object"},
        {R"({"sessions":[{"id":"s1",)" + ok + R"(,"x":1}]})", "第 1 个会话（id s1）的 \"x\"：未知成员",
         "session entry 1 (id s1), member \"x\": unknown member"},
        {R"({"sessions":[{"id":"s1",)" + ok + R"(},{"id":"S1",)" + ok + "}]}",
         "第 2 个会话（id S1）的 id：与第 1 个会话（id s1）重复（不分大小写）",
         "session entry 2 (id S1), member id: the same as that of session entry 1 (id s1) (case is "
         "ignored)"},
        {R"({"sessions":[],"extra":1})", "文件的 \"extra\"：未知成员（只认 sessions）",
         "the file's member \"extra\": unknown (only sessions is known)"},
    };
    for (const Case& c : cases) {
        for (auto [lang, want] : {std::pair{Lang::zh, &c.zh}, std::pair{Lang::en, &c.en}}) {
            set_language(lang);
            auto r = parse_sessions_text(c.text);
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), *want) << c.text;
        }
    }
}

class SessionsFileOnDisk : public ::testing::Test {
  protected:
    std::string write(std::string_view name, std::string_view text) {
        const std::string path = dir_ / std::string(name);
        EXPECT_TRUE(platform::write_file(path, text));
        return path;
    }
    // The file's text with its password file named (JSON-escaped).
    static std::string with_file(const std::string& password_file) {
        return R"({"sessions":[{"id":"s1","login":1,"server":"S","password_file":)" +
               json::to_string(json::Value(password_file)) + "}]}";
    }
    test::TempDir dir_;
};

TEST_F(SessionsFileOnDisk, PasswordsFromTheirSources) {
    ScopedEnv env("VG_TEST_DECLARED_PW", "from-env");
    const std::string pw = write("s2.password", "from-file\r\n");
    const std::string file = write(
        "sessions.json",
        R"({"sessions":[{"id":"s1","login":1,"server":"S","password_env":"VG_TEST_DECLARED_PW"},
                       {"id":"s2","login":2,"server":"S","password_file":)" +
            json::to_string(json::Value(pw)) + "}]}");
    std::vector<std::string> warnings;
    auto r = load_sessions_file(file, &warnings);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].password, "from-env");
    EXPECT_EQ((*r)[1].password, "from-file") << "the line break is not part of it";
    for (const std::string& w : warnings) {
        EXPECT_EQ(w.find("from-file"), std::string::npos) << w;
    }
}

TEST_F(SessionsFileOnDisk, MissingSourcesNameTheEntry) {
    ScopedEnv env("VG_TEST_DECLARED_UNSET", std::nullopt);
    struct Case {
        std::string text;
        const char* named;
    } cases[] = {
        {R"({"sessions":[{"id":"s1","login":1,"server":"S","password_env":"VG_TEST_DECLARED_UNSET"}]})",
         "（id s1）的 password_env：环境变量 VG_TEST_DECLARED_UNSET 未设置"},
        {with_file(dir_ / "nosuch"), "（id s1）的 password_file：无法读取"},
        {with_file(write("empty", "\n")), "（id s1）的 password_file"},
    };
    for (const Case& c : cases) {
        const std::string file = write("sessions.json", c.text);
        auto r = load_sessions_file(file, nullptr);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().find(c.named), std::string::npos) << r.error();
    }
    auto missing = load_sessions_file(dir_ / "no-such.json", nullptr);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("无法读取"), std::string::npos) << missing.error();
}

#ifndef _WIN32
// POSIX mode bits only: Windows access lists are not judged (the warning is left out there).
TEST_F(SessionsFileOnDisk, PasswordFileOthersCanReadIsWarnedOnce) {
    const std::string pw = write("pw", "secret-word");
    const std::string file = write("sessions.json", with_file(pw));
    for (auto [mode, warned] : {std::pair{0600, false}, std::pair{0640, false}, std::pair{0644, true}}) {
        ASSERT_TRUE(std::filesystem::exists(pw));
        std::filesystem::permissions(pw, static_cast<std::filesystem::perms>(mode));
        std::vector<std::string> warnings;
        ASSERT_TRUE(load_sessions_file(file, &warnings).has_value());
        ASSERT_EQ(warnings.size(), warned ? 1u : 0u) << std::oct << mode;
        if (warned) {
            EXPECT_NE(warnings[0].find(pw), std::string::npos) << warnings[0];
            EXPECT_EQ(warnings[0].find("secret-word"), std::string::npos) << warnings[0];
        }
    }
}
#endif

TEST(DeclaredSessions, WithoutAFileReadyAndNothingToReload) {
    DeclaredSessions none("");
    ASSERT_TRUE(none.load().has_value());
    EXPECT_TRUE(none.ready());
    auto r = none.reload();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, -32602);
    const json::Object ready = none.readiness();
    EXPECT_EQ(json::to_string(json::Value(ready)),
              R"({"declared":0,"launched":0,"ready":true,"sessions":[]})");
}

TEST_F(SessionsFileOnDisk, BadFileRefusesTheStartInOneLine) {
    DeclaredSessions d(write("sessions.json", R"({"sessions":[{"id":"s1"}]})"));
    auto r = d.load();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("[bridge] VARDLEN_SESSIONS ")) << r.error();
    EXPECT_NE(r.error().find("（id s1）的 login"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find('\n'), std::string::npos);
    EXPECT_FALSE(d.ready());
}

// The start's launches, a reload waiting for them and readers of the state, all at once: what
// the thread sanitizer build checks. The template does not exist, so every launch fails at once
// and nothing is started.
TEST_F(SessionsFileOnDisk, StartReloadAndReadersTogether) {
    ScopedEnv env("VG_TEST_DECLARED_PW", "pw");
    std::string text = R"({"sessions":[)";
    for (int i = 0; i < 6; ++i) {
        text += std::string(i ? "," : "") + R"({"id":"r)" + std::to_string(i) +
                R"(","login":1,"server":"S","password_env":"VG_TEST_DECLARED_PW"})";
    }
    DeclaredSessions d(write("sessions.json", text + "]}"));
    ASSERT_TRUE(d.load().has_value());
    EXPECT_FALSE(d.ready());
    Deploy deploy;
    deploy.template_dir = dir_ / "no-template";
    deploy.term_root = dir_ / "terms";
    ASSERT_TRUE(platform::create_dirs(deploy.term_root));
    SessionRegistry registry;
    KeepAlive watches;
    d.start(registry, watches, deploy);
    std::thread reader([&] {
        while (!d.ready()) {
            (void)d.readiness();
            std::this_thread::yield();
        }
    });
    auto r = d.reload();
    reader.join();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_TRUE(d.ready());
    EXPECT_EQ(r->find("launched")->as_array().size(), 6u) << json::to_string(*r);
    EXPECT_EQ(r->find("failed")->as_array().size(), 6u) << json::to_string(*r);
    for (const DeclaredStatus& s : d.statuses()) {
        EXPECT_EQ(s.state, DeclaredState::Failed) << s.id;
        EXPECT_EQ(s.error.find("pw"), std::string::npos) << s.error;
    }
    EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace vg
