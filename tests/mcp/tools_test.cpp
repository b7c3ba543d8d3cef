// The agent tools against the built-in method reference (docs/openrpc.json) and a stand-in
// dispatch: schemas derived from the reference, the choice of method, refusals as tool results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/mcp/reference.h"
#include "main/mcp/tools.h"

namespace vg::mcp {
namespace {

struct Call {
    std::optional<std::string> session;
    std::string method;
    std::string params;
};

struct Fixture {
    std::vector<Call> calls;
    int trade_mode = 0;
    Tools tools;

    Fixture() : tools(*Tools::create(method_reference(), [this](const auto& s, auto m, const auto& p) {
        return answer(s, m, p);
    })) {}

    RpcResult answer(const std::optional<std::string>& s, std::string_view m, const json::Value& p) {
        calls.push_back({s, std::string(m), json::to_string(p)});
        if (m == "mt5.account_info") return json::Object{{"login", 1}, {"trade_mode", trade_mode}};
        if (m == "mt5.symbols_get") {
            return json::Object{{"symbols", json::Fragment{R"([{"symbol":"EURUSD"},{"symbol":"GBPUSD"},{"symbol":"eurjpy"}])"}}};
        }
        if (m == "mt5.symbol_info_tick" && s && *s == "gone") {
            return std::unexpected(rpc_error(kUnknownSession, "会话 gone 不存在（先 bridge.launch）"));
        }
        if (m == "mt5.copy_ticks_range") {
            json::Array ticks(kMaxRows + 3, json::Object{{"bid", 1.0}});
            return json::Object{{"ticks", std::move(ticks)}};
        }
        return json::Object{{"bars", json::Array{}}};
    }

    json::Value call(std::string_view name, json::Object args) {
        auto r = tools.call(json::Object{{"name", name}, {"arguments", std::move(args)}}, true);
        EXPECT_TRUE(r.has_value());
        return r ? *r : json::Value();
    }
};

std::string text_of(const json::Value& result) {
    return result.find("content")->as_array()[0].find("text")->as_string();
}

TEST(McpTools, SchemasComeFromTheReference) {
    auto reference = json::parse(method_reference());
    ASSERT_TRUE(reference);
    Fixture f;
    auto list = json::parse(f.tools.list_text(true));
    ASSERT_TRUE(list);
    const json::Array& tools = list->find("tools")->as_array();
    ASSERT_EQ(tools.size(), tool_methods().size());
    for (const json::Value& t : tools) {
        const json::Value* in = t.find("inputSchema");
        ASSERT_TRUE(in && in->find("properties")) << json::to_string(t);
        EXPECT_EQ(in->find("type")->as_string(), "object");
        const json::Value* out = t.find("outputSchema");
        ASSERT_TRUE(out && out->find("type")) << json::to_string(t);
        EXPECT_EQ(out->find("type")->as_string(), "object");
        // Every $ref resolved: an agent gets a schema that stands alone.
        EXPECT_EQ(json::to_string(t).find("$ref"), std::string::npos) << json::to_string(t);
    }
    // bars: both methods' parameters, required only what both require.
    const json::Value& bars = *std::find_if(tools.begin(), tools.end(), [](const json::Value& t) {
        return t.find("name")->as_string() == "bars";
    });
    const json::Value* props = bars.find("inputSchema")->find("properties");
    for (const char* p : {"symbol", "tf", "count", "start_pos", "from_server_s", "to_server_s", "session"}) {
        EXPECT_TRUE(props->find(p)) << p;
    }
    EXPECT_EQ(json::to_string(*bars.find("inputSchema")->find("required")), R"(["symbol","tf"])");
    EXPECT_TRUE(props->find("tf")->find("enum"));
    // The plain list (protocol 2025-03-26) has no output schemas.
    EXPECT_EQ(f.tools.list_text(false).find("outputSchema"), std::string::npos);
}

TEST(McpTools, CallsTheMethodAndStatesTheAccountMode) {
    Fixture f;
    f.trade_mode = 2;
    json::Value r = f.call("bars", {{"symbol", "EURUSD"}, {"tf", "M1"}, {"count", 5}, {"session", "s1"}});
    ASSERT_FALSE(r.find("isError")) << json::to_string(r);
    ASSERT_EQ(f.calls.size(), 2u);
    EXPECT_EQ(f.calls[0].method, "mt5.copy_rates_from_pos");
    EXPECT_EQ(f.calls[0].session, "s1");
    EXPECT_EQ(f.calls[0].params, R"({"count":5,"symbol":"EURUSD","tf":"M1"})");
    EXPECT_EQ(r.find("structuredContent")->find("account_mode")->as_string(), "real");
    EXPECT_EQ(text_of(r), json::to_string(*r.find("structuredContent")));
    // The mode is kept for a while: a second call asks the terminal once.
    f.call("bars", {{"symbol", "EURUSD"}, {"tf", "M1"}, {"from_server_s", 1}, {"session", "s1"}});
    ASSERT_EQ(f.calls.size(), 3u);
    EXPECT_EQ(f.calls[2].method, "mt5.copy_rates_range");
}

TEST(McpTools, RefusalsSayWhatToChange) {
    struct Case {
        const char* tool;
        json::Object args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"quote", {{"symbol", "EURUSD"}, {"sybmol", 1}}, "Unknown argument `sybmol`"},
        {"ticks", {{"symbol", "EURUSD"}, {"count", 6000}}, "capped at 5000"},
        {"ticks", {{"symbol", "EURUSD"}, {"count", 6}, {"to_server_s", 9}}, "not both"},
        {"quote", {{"symbol", "EURUSD"}, {"session", 3}}, "`session` must be a string"},
        {"quote", {{"symbol", "EURUSD"}, {"session", "gone"}}, "error -32002"},
        {"symbols", {{"pattern", 1}}, "`pattern` must be a string"},
    };
    for (const Case& c : cases) {
        Fixture f;
        json::Value r = f.call(c.tool, c.args);
        ASSERT_TRUE(r.find("isError")) << c.says;
        EXPECT_NE(text_of(r).find(c.says), std::string::npos) << text_of(r);
        EXPECT_FALSE(r.find("structuredContent"));
    }
    Fixture f;
    auto unknown = f.tools.call(json::Object{{"name", "nope"}}, true);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, kInvalidParams);
}

TEST(McpTools, PatternsAndCaps) {
    Fixture f;
    json::Value r = f.call("symbols", {{"pattern", "EUR*"}});
    EXPECT_EQ(json::to_string(*r.find("structuredContent")->find("symbols")),
              R"([{"symbol":"EURUSD"},{"symbol":"eurjpy"}])");
    r = f.call("symbols", {{"pattern", "?BPUS?"}});
    EXPECT_EQ(r.find("structuredContent")->find("symbols")->as_array().size(), 1u);
    r = f.call("ticks", {{"symbol", "EURUSD"}, {"from_server_s", 1}, {"to_server_s", 2}});
    const json::Value* sc = r.find("structuredContent");
    EXPECT_EQ(sc->find("ticks")->as_array().size(), kMaxRows);
    EXPECT_TRUE(sc->find("truncated")->as_bool());
}

}  // namespace
}  // namespace vg::mcp
