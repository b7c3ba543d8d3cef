// docs/openrpc.json against the code: it describes exactly the methods the router answers, its
// schemas use only what the checker understands, every method's documented result fits a real
// answer from a simulated session, and the errors such a session gives are among the documented
// ones.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/version.h"
#include "docs/schema_check.h"
#include "json/json.h"
#include "main/router.h"
#include "methods/call_mt5.h"
#include "platform/platform.h"
#include "support/http_client.h"
#include "support/service_runner.h"
#include "support/sim_fixture.h"
#include "support/testutil.h"

namespace vg::test {
namespace {

// The simulator's clock is frozen on a Wednesday afternoon (server time), so markets are open
// and the history around it is fixed.
constexpr int64_t kDayStart = 1741737600;  // 2025-03-12 00:00 server time
constexpr std::string_view kFrozenNow = "now=2025-03-12T14:30\n";

const json::Value& doc() {
    static const json::Value d = [] {
        auto text = platform::read_file(host_path(VG_SOURCE_DIR "/docs/openrpc.json"));
        EXPECT_TRUE(text.has_value()) << "docs/openrpc.json unreadable";
        auto v = json::parse(text.value_or(""));
        EXPECT_TRUE(v.has_value()) << "docs/openrpc.json: " << v.error().to_string();
        return v ? std::move(*v) : json::Value();
    }();
    return d;
}

const json::Array& doc_methods() {
    static const json::Array none;
    const json::Value* m = doc().find("methods");
    return m && m->is_array() ? m->as_array() : none;
}

const json::Value* doc_method(std::string_view name) {
    for (const json::Value& m : doc_methods()) {
        const json::Value* n = m.find("name");
        if (n && n->is_string() && n->as_string() == name) return &m;
    }
    return nullptr;
}

// A member followed through "$ref" when it is a reference.
const json::Value* deref(const json::Value* v) {
    if (v == nullptr) return nullptr;
    const json::Value* ref = v->find("$ref");
    if (ref == nullptr || !ref->is_string()) return v;
    std::string_view path = ref->as_string();
    if (!path.starts_with("#/")) return nullptr;
    path.remove_prefix(2);
    const json::Value* node = &doc();
    while (node && !path.empty()) {
        size_t slash = path.find('/');
        node = node->find(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return node;
}

TEST(OpenRpcDescription, ListsExactlyTheMethodsTheRouterAnswers) {
    std::multiset<std::string> documented;
    for (const json::Value& m : doc_methods()) {
        const json::Value* n = m.find("name");
        ASSERT_TRUE(n && n->is_string()) << json::to_string(m);
        documented.insert(n->as_string());
    }
    std::multiset<std::string> routed;
    for (std::string_view n : control_method_names()) routed.emplace(n);
    for (std::string_view n : mt5_method_names()) routed.emplace(n);
    EXPECT_EQ(documented, routed);
}

// Walks one schema: only keywords the checker understands, every reference resolvable.
void expect_checked_schema(const json::Value& schema, const std::string& where) {
    ASSERT_TRUE(schema.is_object()) << where;
    for (const auto& [key, value] : schema.as_object()) {
        EXPECT_TRUE(is_known_schema_keyword(key)) << where << ": keyword \"" << key << "\"";
    }
    if (schema.find("$ref")) {
        EXPECT_NE(deref(&schema), nullptr) << where << ": unresolved $ref";
    }
    if (const json::Value* props = schema.find("properties")) {
        ASSERT_TRUE(props->is_object()) << where;
        for (const auto& [key, sub] : props->as_object())
            expect_checked_schema(sub, where + "." + key);
        // Result objects are closed, so that an undocumented member fails the live test.
        if (const json::Value* req = schema.find("required"); req && req->is_array()) {
            for (const json::Value& k : req->as_array()) {
                EXPECT_TRUE(k.is_string() && props->find(k.as_string()))
                    << where << ": required " << json::to_string(k);
            }
        }
    }
    if (const json::Value* items = schema.find("items"))
        expect_checked_schema(*items, where + "[]");
}

TEST(OpenRpcDescription, SchemasAndErrorsAreWellFormed) {
    ASSERT_TRUE(doc().is_object());
    EXPECT_EQ(*doc().find("openrpc"), json::Value("1.2.6"));
    EXPECT_EQ(*doc().find("info")->find("version"), json::Value(std::string(kVersion)));
    for (const auto& [name, schema] : doc().find("components")->find("schemas")->as_object()) {
        expect_checked_schema(schema, "components.schemas." + name);
    }
    for (const json::Value& m : doc_methods()) {
        const std::string name = m.find("name")->as_string();
        const json::Value* params = m.find("params");
        ASSERT_TRUE(params && params->is_array()) << name;
        for (const json::Value& p : params->as_array()) {
            ASSERT_TRUE(p.find("name") && p.find("schema")) << name;
            expect_checked_schema(*p.find("schema"),
                                  name + "(" + p.find("name")->as_string() + ")");
        }
        const json::Value* result = m.find("result");
        ASSERT_TRUE(result && result->find("schema")) << name;
        expect_checked_schema(*result->find("schema"), name + " result");
        const json::Value* errors = m.find("errors");
        ASSERT_TRUE(errors && errors->is_array()) << name;
        for (const json::Value& e : errors->as_array()) {
            const json::Value* err = deref(&e);
            ASSERT_NE(err, nullptr) << name << ": " << json::to_string(e);
            EXPECT_TRUE(err->find("code") && err->find("code")->is_int()) << name;
            EXPECT_TRUE(err->find("message") && err->find("message")->is_string()) << name;
        }
    }
}

// The checker itself: a checker that lets everything through would make the live test
// worthless.
TEST(OpenRpcDescription, CheckerRejectsWhatDoesNotFit) {
    const json::Value root = *json::parse(R"({"components":{"schemas":{
        "N":{"type":["number","null"]},
        "Bar":{"type":"object","properties":{"close":{"$ref":"#/components/schemas/N"},
               "time":{"type":"integer"},"n":{"type":"integer","minimum":0}},
               "required":["close","time"],"additionalProperties":false},
        "Bars":{"type":"object","properties":{"bars":{"type":"array",
               "items":{"$ref":"#/components/schemas/Bar"}}},"required":["bars"]},
        "Phase":{"type":"string","enum":["booting","authorized"]}}}})");
    struct Case {
        std::string_view schema, value;
        bool fits;
    } cases[] = {
        {"Bar", R"({"close":1.5,"time":7})", true},
        {"Bar", R"({"close":null,"time":7,"n":0})", true},
        {"Bar", R"({"close":1,"time":7})", true},                // an integer is a number
        {"Bar", R"({"close":1.5,"time":7.0})", false},           // a float is not an integer
        {"Bar", R"({"close":1.5})", false},                      // required member missing
        {"Bar", R"({"close":1.5,"time":7,"spread":1})", false},  // undocumented member
        {"Bar", R"({"close":"1.5","time":7})", false},
        {"Bar", R"({"close":1.5,"time":7,"n":-1})", false},
        {"Bar", R"([])", false},
        {"Bars", R"({"bars":[]})", true},
        {"Bars", R"({"bars":[{"close":1.5,"time":7},{"close":1.5}]})", false},  // in an item
        {"Bars", R"({"bars":{}})", false},
        {"Bars", R"({"bars":[],"other":1})", true},  // open object
        {"Phase", R"("booting")", true},
        {"Phase", R"("warming")", false},
        {"Missing", R"(1)", false},  // an unresolvable reference never fits
    };
    for (const Case& c : cases) {
        json::Value schema;
        schema["$ref"] = "#/components/schemas/" + std::string(c.schema);
        auto errors = schema_errors(*json::parse(c.value), schema, root);
        EXPECT_EQ(errors.empty(), c.fits)
            << c.schema << " " << c.value << ": " << (errors.empty() ? "" : errors.front());
    }
}

TEST(OpenRpcDescription, MessagePatterns) {
    struct Case {
        std::string_view message, pattern;
        bool fits;
    } cases[] = {
        {"缺参数 symbol", "缺参数 {name}", true},
        {"缺参数 ", "缺参数 {name}", true},
        {"缺 login", "缺参数 {name}", false},
        {"缺 login", "缺 login", true},
        {"缺 login!", "缺 login", false},
        {"order_send 缺少必需字段 volume（或值非法）",
         "order_send 缺少必需字段 {field}（或值非法）", true},
        {"order_send 缺少必需字段 volume", "order_send 缺少必需字段 {field}（或值非法）", false},
        {"会话 x 不存在（先 bridge.launch）", "会话 {id} 不存在", false},
    };
    for (const Case& c : cases) EXPECT_EQ(message_fits(c.message, c.pattern), c.fits) << c.message;
}

// A service with a simulator template and one launched session "s1"; its declared sessions file
// lists none, so that bridge.reload has a file to read.
class LiveDescription : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::write_file(sessions_file_, R"({"sessions":[]})"));
        service_ = std::make_unique<LiveService>(EnvOverrides{{"VARDLEN_SESSIONS", sessions_file_}});
        ASSERT_TRUE(service_->ready()) << service_->runner().stderr_text();
        SimTemplate t;
        t.common_ini =
            "[Common]\r\nLanguage=English\r\n[Experts]\r\nEnabled=1\r\nAllowLiveTrading=1\r\n";
        t.simulator_ini = std::string(kFrozenNow);
        make_sim_template(service_->template_dir(), t);
    }
    void TearDown() override {
        // Ends the launched terminals with the service.
        if (service_ && service_->runner().running()) {
            post_rpc(service_->port(), R"({"id":0,"method":"bridge.quit"})");
            service_->runner().wait_exit();
        }
    }

    json::Value call(std::string_view method, std::string_view params,
                     std::string_view target = "/") {
        std::string body = R"({"jsonrpc":"2.0","id":1,"method":)" +
                           json::to_string(json::Value(method)) + R"(,"params":)" +
                           std::string(params) + "}";
        auto r = post_rpc(service_->port(), body, target);
        EXPECT_TRUE(r.has_value()) << method << ": no answer";
        if (!r) return json::Value();
        auto v = json::parse(r->body);
        EXPECT_TRUE(v.has_value()) << r->body;
        return v ? std::move(*v) : json::Value();
    }

    std::string launch_params(std::string_view id) const {
        return R"({"id":")" + std::string(id) + R"(","login":)" + std::to_string(kSimDemo.login) +
               R"(,"password":")" + std::string(kSimDemo.password) + R"(","server":")" +
               std::string(kSimDemo.server) + R"(","timeout_ms":60000})";
    }

    TempDir config_;
    const std::string sessions_file_ = config_ / "sessions.json";
    std::unique_ptr<LiveService> service_;
};

// Every documented method is called at least once; each result must fit its schema.
TEST_F(LiveDescription, EveryResultFitsItsDocumentedSchema) {
    std::map<std::string, int> checked;
    auto expect_fits = [&](std::string_view method, std::string_view params,
                           std::string_view target = "/s1/") -> json::Value {
        json::Value answer = call(method, params, target);
        const json::Value* result = answer.find("result");
        if (result == nullptr) {
            ADD_FAILURE() << method << " " << params << ": " << json::to_string(answer);
            return json::Value();
        }
        const json::Value* m = doc_method(method);
        if (m == nullptr) {
            ADD_FAILURE() << method << " is not documented";
            return *result;
        }
        for (const std::string& e :
             schema_errors(*result, *m->find("result")->find("schema"), doc())) {
            ADD_FAILURE() << method << " " << params << ": " << e;
        }
        ++checked[std::string(method)];
        return *result;
    };

    expect_fits("bridge.status", "{}", "/");
    expect_fits("bridge.version", "{}", "/");
    expect_fits("bridge.ready", "{}", "/");
    expect_fits("bridge.reload", "{}", "/");
    expect_fits("bridge.launch", launch_params("s1"));
    expect_fits("bridge.launch", launch_params("s1"));  // reused: another shape
    expect_fits("bridge.sessions", "{}");
    expect_fits("bridge.terminal_log", "{}");
    // A kept-alive session: its listing carries the watch's members; health and restart.
    std::string keep = launch_params("k1");
    keep.insert(keep.rfind('}'), R"(,"keep_alive":true)");
    expect_fits("bridge.launch", keep);
    expect_fits("bridge.sessions", "{}");
    expect_fits("bridge.health", "{}", "/");
    expect_fits("bridge.restart", R"({"id":"k1"})", "/");

    expect_fits("mt5.account_info", "{}");
    expect_fits("mt5.terminal_info", "{}");
    expect_fits("mt5.symbols_total", "{}");
    expect_fits("mt5.symbols_get", "{}");
    expect_fits("mt5.symbol_info", R"({"symbol":"EURUSD"})");
    expect_fits("mt5.symbol_select", R"({"symbol":"EURUSD","enable":true})");
    json::Value tick = expect_fits("mt5.symbol_info_tick", R"({"symbol":"EURUSD"})");
    const std::string day = std::to_string(kDayStart);
    expect_fits("mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"H1","count":24})");
    expect_fits("mt5.copy_rates_range", R"({"symbol":"GBPUSD","tf":"M15","from_server_s":)" + day +
                                            R"(,"to_server_s":)" +
                                            std::to_string(kDayStart + 6 * 3600) + "}");
    expect_fits("mt5.copy_ticks_from",
                R"({"symbol":"EURUSD","from_server_s":)" + day + R"(,"count":20})");
    expect_fits("mt5.copy_ticks_range", R"({"symbol":"USDJPY","from_server_s":)" + day +
                                            R"(,"to_server_s":)" + std::to_string(kDayStart + 120) +
                                            "}");

    const std::string buy =
        R"({"request":{"action":1,"symbol":"EURUSD","volume":0.1,"type":0,"deviation":10,"magic":7}})";
    expect_fits("mt5.order_check", buy);
    json::Value sent = expect_fits("mt5.order_send", buy);
    EXPECT_EQ(sent.find("retcode") ? *sent.find("retcode") : json::Value(), json::Value(10009))
        << json::to_string(sent);
    // A buy limit well under the market, so that orders_get has an item to check.
    ASSERT_TRUE(tick.find("bid") && tick.find("bid")->is_number()) << json::to_string(tick);
    const double limit =
        static_cast<double>(static_cast<int64_t>(tick.find("bid")->to_double() * 1000)) / 1000 -
        0.01;
    json::Value placed =
        expect_fits("mt5.order_send",
                    R"({"request":{"action":5,"symbol":"EURUSD","volume":0.1,"type":2,"price":)" +
                        json::to_string(json::Value(limit)) + "}}");
    EXPECT_EQ(placed.find("retcode") ? *placed.find("retcode") : json::Value(), json::Value(10008))
        << json::to_string(placed);
    EXPECT_EQ(expect_fits("mt5.orders_total", "{}"), json::Value(1));
    expect_fits("mt5.orders_get", "{}");
    EXPECT_EQ(expect_fits("mt5.positions_total", "{}"), json::Value(1));
    expect_fits("mt5.positions_get", R"({"symbol":"EURUSD"})");
    json::Value deals =
        expect_fits("mt5.history_deals_get", R"({"from_server_s":0,"to_server_s":4102444800})");
    ASSERT_TRUE(deals.find("deals") && deals.find("deals")->is_array());
    EXPECT_GE(deals.find("deals")->as_array().size(), 2u) << "the deposit and the buy";

    // A simulator replaying recorded history, adopted as "default" and stepped.
    {
        TempDir replay_dir;
        const std::string folder = replay_dir / "history";
        ASSERT_TRUE(platform::create_dirs(folder));
        ASSERT_TRUE(platform::write_file(
            platform::path_join(folder, "EURUSD.M1.csv"),
            "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n"
            "2025.03.12\t00:00:00\t1.08500\t1.08530\t1.08490\t1.08510\t57\t0\t12\n"));
        SimProcess replaying(install_sim(replay_dir.path()),
                             std::vector<std::string>{"/portable", "--sim-replay=" + folder});
        ASSERT_TRUE(replaying.started()) << replaying.error();
        ASSERT_TRUE(replaying.wait_logged_in());
        expect_fits("bridge.attach", R"({"path":)" + json::to_string(json::Value(replaying.exe())) + "}",
                    "/");
        json::Value moved = expect_fits("bridge.replay", R"({"id":"default","steps":2})", "/");
        EXPECT_EQ(moved.find("now_msc") ? *moved.find("now_msc") : json::Value(),
                  json::Value(kDayStart * 1000 + 30000));
        expect_fits("bridge.replay_report", R"({"id":"default"})", "/");
        expect_fits("bridge.detach", "{}", "/");
    }

    // The launched terminal adopted a second time, by its path, as "default".
    const std::string exe =
        platform::path_join(platform::path_join(service_->term_root(), "s1"), "terminal64.exe");
    expect_fits("bridge.attach", R"({"path":)" + json::to_string(json::Value(exe)) + "}", "/");
    expect_fits("bridge.detach", "{}", "/");
    expect_fits("bridge.shutdown", R"({"id":"s1"})", "/");
    expect_fits("bridge.quit", "{}", "/");
    EXPECT_EQ(service_->runner().wait_exit(), 0);

    for (const json::Value& m : doc_methods()) {
        const std::string& name = m.find("name")->as_string();
        EXPECT_TRUE(checked.contains(name)) << name << ": no real answer was checked";
    }
}

// Errors a caller can provoke are answered with a documented code and message of that method.
TEST_F(LiveDescription, ErrorsAreAmongTheDocumentedOnes) {
    ASSERT_NE(call("bridge.launch", launch_params("s1")).find("result"), nullptr);
    struct Case {
        std::string_view method, params, target;
    } cases[] = {
        {"mt5.symbol_info", "{}", "/s1/"},
        {"mt5.symbol_info", R"({"symbol":"NOSUCH"})", "/s1/"},
        {"mt5.symbol_info_tick", R"({"symbol":"NOSUCH"})", "/s1/"},
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"H5"})", "/s1/"},
        {"mt5.copy_ticks_range", R"({"symbol":5})", "/s1/"},
        {"mt5.order_send", "{}", "/s1/"},
        {"mt5.order_check", R"({"request":{"action":1,"symbol":"EURUSD","volume":0}})", "/s1/"},
        {"mt5.order_send", R"({"request":{"action":1,"symbol":"EURUSD","volume":0.1,"type":"sell"}})",
         "/s1/"},
        {"mt5.order_check",
         R"({"request":{"action":1,"symbol":"EURUSD","volume":0.1,"stoploss":1.085}})", "/s1/"},
        {"bridge.launch",
         R"({"id":"s3","login":51234567,"password":"wrong","server":"VardlenSim-Demo","timeout_ms":600000})",
         "/"},
        {"mt5.account_info", "{}", "/nosuch/"},
        {"bridge.launch", R"({"id":"s2","login":"51234567","password":"x","server":"y"})", "/"},
        {"bridge.launch", R"({"id":"..","login":1,"password":"x","server":"y"})", "/"},
        {"bridge.launch", R"({"login":1})", "/"},
        {"bridge.shutdown", R"({"id":"nosuch"})", "/"},
        {"bridge.shutdown", "{}", "/"},
        {"bridge.replay", R"({"id":"s1","steps":1})", "/"},  // a simulator that is no replay
        {"bridge.replay", R"({"id":"s1","steps":0})", "/"},
        {"bridge.replay", R"({"id":"s1"})", "/"},
        {"bridge.replay", R"({"steps":1})", "/"},
        {"bridge.replay", R"({"id":"nosuch","steps":1})", "/"},
        {"bridge.reload", "{}", "/"},  // the file below is not JSON
    };
    ASSERT_TRUE(platform::write_file(sessions_file_, "{"));
    for (const Case& c : cases) {
        json::Value answer = call(c.method, c.params, c.target);
        const json::Value* error = answer.find("error");
        ASSERT_NE(error, nullptr) << c.method << " " << c.params << ": " << json::to_string(answer);
        const json::Value* m = doc_method(c.method);
        ASSERT_NE(m, nullptr) << c.method;
        bool documented = false;
        for (const json::Value& e : m->find("errors")->as_array()) {
            const json::Value* d = deref(&e);
            documented = documented || (*d->find("code") == *error->find("code") &&
                                        message_fits(error->find("message")->as_string(),
                                                     d->find("message")->as_string()));
        }
        EXPECT_TRUE(documented) << c.method << " " << c.params << " answered "
                                << json::to_string(*error) << ", not among its documented errors";
    }
}

}  // namespace
}  // namespace vg::test
