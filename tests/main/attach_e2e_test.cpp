// The service executable adopting a running terminal simulator (bridge.attach by path and by
// discovery), forwarding calls to it, and letting it go again without stopping it.

#include <gtest/gtest.h>

#include "json/json.h"
#include "platform/platform.h"
#include "support/http_client.h"
#include "support/service_runner.h"
#include "support/sim_fixture.h"
#include "support/testutil.h"

namespace vg::test {
namespace {

constexpr int64_t kSimBuild = 4410;

class AttachE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        sim_ = std::make_unique<SimProcess>(install_sim(tmp_ / "mt5"));
        ASSERT_TRUE(sim_->started()) << sim_->error();
        ASSERT_TRUE(sim_->wait_logged_in());
        service_ = std::make_unique<LiveService>();
        ASSERT_TRUE(service_->ready()) << service_->runner().stderr_text();
    }

    // One call; the parsed answer (null when there is none).
    json::Value call(std::string_view method, std::string_view params = "{}",
                     std::string_view target = "/") {
        std::string body = R"({"id":1,"method":)" + json::to_string(json::Value(method)) +
                           R"(,"params":)" + std::string(params) + "}";
        auto r = post_rpc(service_->port(), body, target);
        if (!r) return json::Value();
        auto v = json::parse(r->body);
        EXPECT_TRUE(v.has_value()) << r->body;
        return v ? std::move(*v) : json::Value();
    }
    static const json::Value& result(const json::Value& answer) {
        static const json::Value none;
        const json::Value* r = answer.find("result");
        EXPECT_NE(r, nullptr) << json::to_string(answer);
        return r ? *r : none;
    }
    static std::string error_message(const json::Value& answer) {
        const json::Value* e = answer.find("error");
        return e && e->find("message") ? e->find("message")->as_string() : "<no error>";
    }
    std::string path_params() const {
        return R"({"path":)" + json::to_string(json::Value(sim_->exe())) + "}";
    }

    TempDir tmp_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<LiveService> service_;
};

TEST_F(AttachE2e, ByPathForwardsCallsAndLeavesTheTerminalRunning) {
    json::Value attached = call("bridge.attach", path_params());
    const json::Value& r = result(attached);
    EXPECT_EQ(*r.find("ok"), json::Value(true));
    EXPECT_EQ(*r.find("build"), json::Value(kSimBuild));
    const json::Value* terminal = r.find("terminal");
    ASSERT_NE(terminal, nullptr);
    EXPECT_EQ(*terminal->find("company"), json::Value("VardlenSim Ltd."));
    EXPECT_EQ(*terminal->find("connected"), json::Value(true));

    json::Object entry;
    entry["connected"] = true;
    entry["id"] = "default";
    entry["login"] = kSimDefault.login;
    entry["server"] = "VardlenSim Ltd.";
    entry["spawned"] = false;
    entry["trade_allowed"] = *terminal->find("trade_allowed");
    EXPECT_EQ(json::to_string(result(call("bridge.sessions"))),
              R"({"sessions":[)" + json::to_string(json::Value(entry)) + "]}");
    EXPECT_EQ(*result(call("bridge.version")).find("build"), json::Value(kSimBuild));

    // Forwarded to the only session, or to it by name.
    for (std::string_view target : {"/", "/default/", "/default"}) {
        json::Value account = call("mt5.account_info", "{}", target);
        EXPECT_EQ(*result(account).find("login"), json::Value(kSimDefault.login)) << target;
    }
    EXPECT_EQ(error_message(call("mt5.account_info", "{}", "/s1/")),
              "会话 s1 不存在（先 bridge.launch）");
    for (std::string_view method : {"mt5.nope", "bridge.nope"}) {
        EXPECT_EQ(error_message(call(method)), "方法不存在: " + std::string(method));
    }

    // Attaching again replaces "default"; shutdown and detach never stop an attached terminal.
    result(call("bridge.attach", path_params()));
    EXPECT_EQ(*result(call("bridge.status")).find("sessions"), json::Value(1));
    EXPECT_EQ(
        json::to_string(result(call("bridge.shutdown", R"({"id":"default","remove_dir":true})"))),
        R"({"id":"default","ok":true})");
    EXPECT_TRUE(sim_->running());
    result(call("bridge.attach", path_params()));
    EXPECT_EQ(json::to_string(result(call("bridge.detach"))), R"({"ok":true})");
    EXPECT_EQ(json::to_string(result(call("bridge.sessions"))), R"({"sessions":[]})");
    EXPECT_TRUE(sim_->running());
}

TEST_F(AttachE2e, ByPathWithoutATerminalIsAClientError) {
    const std::string nowhere = platform::path_join(tmp_ / "none", "terminal64.exe");
    json::Value answer =
        call("bridge.attach", R"({"path":)" + json::to_string(json::Value(nowhere)) + "}");
    EXPECT_EQ(error_message(answer), "MetaTrader5 调用失败");
    const json::Value* data = answer.find("error") ? answer.find("error")->find("data") : nullptr;
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*data->find("mt5_code"), json::Value(-1));
    EXPECT_EQ(*result(call("bridge.status")).find("sessions"), json::Value(0));
}

TEST_F(AttachE2e, ByDiscovery) {
    // Discovery takes the first responding terminal64.exe, which may be another test's
    // simulator; every simulator has the same build.
    json::Value attached = call("bridge.attach", R"({"login":1,"password":"x","server":"y"})");
    const json::Value& r = result(attached);
    EXPECT_EQ(*r.find("ok"), json::Value(true));
    EXPECT_EQ(*r.find("build"), json::Value(kSimBuild));
    ASSERT_NE(r.find("terminal"), nullptr);
    EXPECT_EQ(json::to_string(result(call("bridge.detach"))), R"({"ok":true})");
}

}  // namespace
}  // namespace vg::test
