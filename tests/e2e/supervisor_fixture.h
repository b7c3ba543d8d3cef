// The fixture of the supervisor's end-to-end tests: the real service executable with its own
// template, term_root and APPDATA (given to the service through its environment, which is also
// how the Windows side gets it under Wine), killing whatever still runs from its term_root when a
// test ends, and checking that the account's password never left the login file.
#pragma once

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
// The refusal of `login`'s start as the journal's message column has it.
inline std::string refused(int64_t login, std::string_view what) {
    return "终端日志报告登录失败：'" + std::to_string(login) + "': " + std::string(what);
}
constexpr std::string_view kAlgoNote = "AlgoTrading 自愈重启后仍未开启——GUI 手动点一次";

inline std::string join(std::string_view a, std::string_view b) { return platform::path_join(a, b); }

inline bool process_alive(uint32_t pid) {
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

inline const json::Value& member(const json::Value& v, std::string_view key) {
    static const json::Value kNull;
    const json::Value* m = v.is_object() ? v.find(key) : nullptr;
    return m ? *m : kNull;
}
inline const json::Value& result(const json::Value& resp) { return member(resp, "result"); }
inline std::string error_message(const json::Value& resp) {
    const json::Value& m = member(member(resp, "error"), "message");
    return m.is_string() ? m.as_string() : "<no error> " + json::to_string(resp);
}
inline int64_t error_code(const json::Value& resp) {
    const json::Value& c = member(member(resp, "error"), "code");
    return c.is_int() ? c.as_int() : 0;
}
inline bool has(const json::Value& v, std::string_view key) { return v.is_object() && v.find(key); }

}  // namespace vg::test
