// Large answers sent as the terminal's answer arrives: the service attached to a simulator with a
// frozen clock, each list answer compared byte for byte with the whole answer the same records
// make (the records fetched from the simulator directly and written with the whole-list path).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "main/http/envelope.h"
#include "methods/call_mt5.h"
#include "support/http_client.h"
#include "support/service_runner.h"
#include "support/sim_fixture.h"
#include "support/testutil.h"

namespace vg::test {
namespace {

// What the fixture's simulator is told; the frozen clock makes every answer repeatable.
const std::vector<std::string> kSimArgs = {"--sim-now=2025-03-12T14:30",
                                           "--sim-extra-symbols=1500"};

std::string call_body(std::string_view method, std::string_view params) {
    return R"({"id":7,"jsonrpc":"2.0","method":)" + json::to_string(json::Value(method)) +
           R"(,"params":)" + std::string(params) + "}";
}

class StreamedAnswers : public ::testing::Test {
  protected:
    void start(std::vector<std::string> extra_sim_args = {}) {
        std::vector<std::string> args = kSimArgs;
        args.insert(args.end(), extra_sim_args.begin(), extra_sim_args.end());
        sim_ = std::make_unique<SimProcess>(install_sim(tmp_ / "mt5"), args);
        ASSERT_TRUE(sim_->started()) << sim_->error();
        ASSERT_TRUE(sim_->wait_logged_in());
        service_ = std::make_unique<LiveService>();
        ASSERT_TRUE(service_->ready()) << service_->runner().stderr_text();
        auto attached = post_rpc(service_->port(),
                                 call_body("bridge.attach", R"({"path":)" +
                                                                json::to_string(json::Value(sim_->exe())) +
                                                                "}"));
        ASSERT_TRUE(attached && attached->body.find("\"result\"") != std::string::npos)
            << (attached ? attached->body : "no answer");
    }

    // The whole answer, as the service wrote it before answers were streamed.
    std::string whole(std::string_view method, std::string_view params, ArrayForm form) {
        auto client = sim_->connect();
        EXPECT_TRUE(client.has_value());
        if (!client) return {};
        auto p = json::parse(params);
        EXPECT_TRUE(p.has_value());
        RpcResult r = call_mt5(*client, method, *p, form);
        std::string out;
        if (!r) {
            write_error(out, json::Value(7), r.error());
        } else if (form == ArrayForm::Npy) {
            out = r->as_fragment().text;
        } else {
            write_success(out, json::Value(7), *r);
        }
        return out;
    }

    // One POST on its own connection, in HTTP/1.1 or HTTP/1.0.
    std::optional<HttpResponse> post(std::string_view method, std::string_view params,
                                     bool http10 = false, std::string_view accept = {}) {
        Headers extra;
        if (!accept.empty()) extra.emplace_back("Accept", std::string(accept));
        std::string req = make_request("POST", "/", call_body(method, params), extra);
        if (http10) req.replace(req.find("HTTP/1.1"), 8, "HTTP/1.0");
        HttpConnection c;
        if (!c.connect(service_->port()) || !c.send(req)) return std::nullopt;
        return c.read_response(std::chrono::seconds(120));
    }

    // A sanitizer's report in the service (its TSan build runs these tests too) fails the test.
    void TearDown() override {
        if (!service_) return;
        const std::string err = service_->runner().stderr_text();
        EXPECT_EQ(err.find("WARNING: ThreadSanitizer"), std::string::npos) << err;
        EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
    }

    TempDir tmp_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<LiveService> service_;
};

TEST_F(StreamedAnswers, BytesEqualTheWholeAnswerInEveryFraming) {
    start();
    struct Case {
        const char* method;
        const char* params;
        bool npy;  // also asked for as a .npy file
    };
    const Case cases[] = {
        // Many pieces, one piece, and an empty list.
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"M1","start_pos":0,"count":30000})", true},
        {"mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"H1","start_pos":0,"count":3})", true},
        {"mt5.copy_rates_from_pos", R"({"symbol":"NOSUCH","tf":"H1","start_pos":0,"count":3})", true},
        {"mt5.copy_rates_range", R"({"symbol":"GBPUSD","tf":"M5","from_server_s":1738540800,"to_server_s":1741000000})", true},
        {"mt5.copy_ticks_from", R"({"symbol":"EURUSD","from_server_s":1738540800,"count":30000})", true},
        {"mt5.copy_ticks_range", R"({"symbol":"EURUSD","from_server_s":1741000000,"to_server_s":1741003600})", true},
        {"mt5.symbols_get", "{}", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        const std::string json_whole = whole(c.method, c.params, ArrayForm::Json);
        ASSERT_NE(json_whole.find("\"result\""), std::string::npos) << json_whole.substr(0, 300);

        auto chunked = post(c.method, c.params);
        ASSERT_TRUE(chunked.has_value());
        EXPECT_EQ(chunked->status, 200);
        EXPECT_EQ(chunked->header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(chunked->header("Content-Length"), "");
        EXPECT_EQ(chunked->header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_TRUE(chunked->body == json_whole)
            << chunked->body.size() << " bytes against " << json_whole.size();

        auto old = post(c.method, c.params, /*http10=*/true);
        ASSERT_TRUE(old.has_value());
        EXPECT_EQ(old->header("Transfer-Encoding"), "");
        EXPECT_EQ(old->header("Content-Length"), std::to_string(json_whole.size()));
        EXPECT_TRUE(old->body == json_whole);

        if (!c.npy) continue;
        const std::string npy_whole = whole(c.method, c.params, ArrayForm::Npy);
        auto npy = post(c.method, c.params, false, "application/x-npy");
        ASSERT_TRUE(npy.has_value());
        EXPECT_EQ(npy->header("Content-Type"), "application/x-npy");
        EXPECT_EQ(npy->header("Transfer-Encoding"), "chunked");
        EXPECT_TRUE(npy->body == npy_whole) << npy->body.size() << " against " << npy_whole.size();
        auto npy10 = post(c.method, c.params, true, "application/x-npy");
        ASSERT_TRUE(npy10.has_value());
        EXPECT_EQ(npy10->header("Content-Length"), std::to_string(npy_whole.size()));
        EXPECT_TRUE(npy10->body == npy_whole);
    }

    // Keep-alive goes on after a streamed answer: two calls on one connection.
    HttpConnection c;
    ASSERT_TRUE(c.connect(service_->port()));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(c.send(make_request("POST", "/", call_body("mt5.symbols_get", "{}"))));
        auto r = c.read_response(std::chrono::seconds(120));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, whole("mt5.symbols_get", "{}", ArrayForm::Json));
    }
}

TEST_F(StreamedAnswers, FailureBeforeTheFirstByteIsAnsweredWhole) {
    // The terminal's answer is two bytes: refused before anything is sent.
    start({"--sim-short=108:2"});
    const std::string params = R"({"symbol":"EURUSD","tf":"H1","start_pos":0,"count":100})";
    auto r = post("mt5.copy_rates_from_pos", params);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->header("Transfer-Encoding"), "");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    EXPECT_EQ(r->body, whole("mt5.copy_rates_from_pos", params, ArrayForm::Json));
    EXPECT_NE(r->body.find("Response too short"), std::string::npos) << r->body;
    // A bad parameter never reaches the terminal.
    auto bad = post("mt5.copy_rates_from_pos", R"({"symbol":"EURUSD","tf":"H7"})", false,
                    "application/x-npy");
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(bad->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_NE(bad->body.find("\"error\""), std::string::npos) << bad->body;
}

TEST_F(StreamedAnswers, PipeBreakingMidAnswerCutsTheBodyAndIsCounted) {
    // The simulator sends half of the answer to copy_rates_from_pos, then closes its pipe.
    start({"--sim-close-mid=108"});
    for (bool npy : {false, true}) {
        SCOPED_TRACE(npy ? "npy" : "json");
        HttpConnection c;
        ASSERT_TRUE(c.connect(service_->port()));
        Headers extra;
        if (npy) extra.emplace_back("Accept", "application/x-npy");
        ASSERT_TRUE(c.send(make_request(
            "POST", "/",
            call_body("mt5.copy_rates_from_pos",
                      R"({"symbol":"EURUSD","tf":"M1","start_pos":0,"count":60000})"),
            extra)));
        auto head = c.read_response(std::chrono::seconds(120), /*no_body=*/true);
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->status, 200);
        EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
        // The connection closes without the final chunk.
        EXPECT_FALSE(c.read_until("\r\n0\r\n\r\n", std::chrono::seconds(120)).has_value());
    }
    auto metrics = http_request(service_->port(), "GET", "/metrics", {},
                                {{"Accept", "text/plain;version=0.0.4"}});
    ASSERT_TRUE(metrics.has_value());
    EXPECT_NE(metrics->body.find("vardlen_cut_answers_total 2"), std::string::npos)
        << metrics->body.substr(0, 2000);
    EXPECT_NE(service_->runner().stderr_text().find("mt5.copy_rates_from_pos 的答案已开始发送后失败"),
              std::string::npos)
        << service_->runner().stderr_text();
    // The service and the session go on.
    auto after = post("mt5.symbols_total", "{}");
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->body.find("\"result\":"), std::string::npos) << after->body;
}

}  // namespace
}  // namespace vg::test
