// The HTTP endpoint served in-process on a free port, with a recording POST handler in place of
// the JSON-RPC layer, and short time limits where the test needs them.

#include "main/http/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "main/http/envelope.h"
#include "platform/platform.h"
#include "support/http_client.h"
#include "support/testutil.h"

namespace vg {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;
using test::HttpResponse;
using test::make_request;

constexpr std::string_view kJson = "application/json; charset=utf-8";
const std::string kIdentity = R"({"bridge":"vardlen-gate","protocol":1,"version":"0.3.4"})";
const std::string kNoMethod =
    R"({"error":{"code":-32601,"message":"方法不存在"},"id":null,"jsonrpc":"2.0"})";

class EndpointTest : public ::testing::Test {
  protected:
    void start(EndpointOptions options = {}) {
        auto ep = HttpEndpoint::bind(0, std::move(options),
                                     [this](std::string_view target, std::string_view body) {
                                         std::string b(body);
                                         {
                                             std::lock_guard lock(mu_);
                                             posts_.emplace_back(target, b);
                                         }
                                         if (b == "throw") throw std::runtime_error("boom");
                                         if (b == "wait") {
                                             std::unique_lock lock(mu_);
                                             gate_.wait(lock, [this] { return open_gate_; });
                                         }
                                         return "answer:" + std::string(target) + ":" + b;
                                     });
        ASSERT_TRUE(ep.has_value()) << ep.error();
        endpoint_ = std::move(*ep);
        server_ = std::thread([this] { endpoint_->serve(); });
    }
    void TearDown() override {
        if (endpoint_) {
            endpoint_->stop();
            EXPECT_EQ(endpoint_->open_connections(), 0u) << "stop() returned before every close";
            server_.join();
        }
    }
    uint16_t port() const { return endpoint_->port(); }
    size_t post_count() {
        std::lock_guard lock(mu_);
        return posts_.size();
    }
    std::pair<std::string, std::string> last_post() {
        std::lock_guard lock(mu_);
        return posts_.empty() ? std::pair<std::string, std::string>() : posts_.back();
    }
    // One raw request on a fresh connection.
    std::optional<HttpResponse> raw(std::string_view request, bool no_body = false) {
        HttpConnection c;
        if (!c.connect(port()) || !c.send(request)) return std::nullopt;
        return c.read_response(20s, no_body);
    }
    static void expect_json_200(const std::optional<HttpResponse>& r) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->values("Content-Type"), std::vector<std::string>{std::string(kJson)});
    }
    static void expect_refusal(const std::optional<HttpResponse>& r, int status, int64_t code,
                               std::string_view named) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->values("Content-Type"), std::vector<std::string>{std::string(kJson)});
        auto body = json::parse(r->body);
        ASSERT_TRUE(body.has_value()) << r->body;
        EXPECT_TRUE(body->find("id")->is_null());
        EXPECT_EQ(*body->find("jsonrpc"), json::Value("2.0"));
        const json::Value* error = body->find("error");
        ASSERT_NE(error, nullptr) << r->body;
        EXPECT_EQ(*error->find("code"), json::Value(code));
        EXPECT_NE(error->find("message")->as_string().find(named), std::string::npos) << r->body;
    }

    std::unique_ptr<HttpEndpoint> endpoint_;
    std::thread server_;
    void open_gate() {
        std::lock_guard lock(mu_);
        open_gate_ = true;
        gate_.notify_all();
    }

    std::mutex mu_;
    std::condition_variable gate_;  // a POST of "wait" blocks until open_gate()
    bool open_gate_ = false;
    std::vector<std::pair<std::string, std::string>> posts_;
};

TEST_F(EndpointTest, MethodsAndAnswerShape) {
    start();
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        std::string answer;
    } cases[] = {
        {"GET", "/", "", kIdentity},
        {"GET", "/s1/anything?x=1", R"({"method":"bridge.quit"})", kIdentity},
        {"POST", "/s1/", R"({"id":1})", R"(answer:/s1/:{"id":1})"},
        {"PUT", "/", R"({"id":1,"method":"bridge.status"})", kNoMethod},
        {"DELETE", "/s1/", R"({"id":1,"method":"bridge.status"})", kNoMethod},
        {"PATCH", "/", "", kNoMethod},
        {"OPTIONS", "*", "", kNoMethod},
        {"BREW", "/", "", kNoMethod},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        auto r = test::http_request(port(), c.method, c.target, c.body);
        expect_json_200(r);
        EXPECT_EQ(r->body, c.answer);
    }
    EXPECT_EQ(post_count(), 1u);

    // HEAD: the same answer as any other method, without the body.
    HttpConnection c;
    ASSERT_TRUE(c.connect(port()));
    ASSERT_TRUE(c.send(make_request("HEAD", "/", "")));
    auto head = c.read_response(20s, true);
    expect_json_200(head);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(kNoMethod.size()));
    // Nothing of a body follows: the next answer on the connection starts right away.
    ASSERT_TRUE(c.send(make_request("GET", "/", "")));
    auto next = c.read_response();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, kIdentity);
}

// The MCP path goes to its own handler with the transport's header fields, and its status and
// fields come back; "/mcp/" and a preflight do not.
TEST_F(EndpointTest, McpPathGoesToItsHandler) {
    EndpointOptions options;
    options.mcp_handler = [](const McpRequest& r) {
        return McpAnswer{202, "text/plain", "Mcp-Session-Id: abc\r\n",
                         std::string(r.method) + "|" + std::string(r.session_id) + "|" +
                             std::string(r.protocol_version) + "|" + std::string(r.body)};
    };
    start(std::move(options));
    HttpConnection c;
    ASSERT_TRUE(c.connect(port()));
    ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nMcp-Session-Id: s1\r\n"
                       "MCP-Protocol-Version: 2025-06-18\r\nContent-Length: 2\r\n\r\n{}"));
    auto r = c.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->header("Mcp-Session-Id"), "abc");
    EXPECT_EQ(r->header("Content-Type"), "text/plain");
    EXPECT_EQ(r->body, "POST|s1|2025-06-18|{}");
    for (const char* method : {"GET", "DELETE"}) {
        auto m = test::http_request(port(), method, "/mcp?x=1", "");
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->body, std::string(method) + "|||");
    }
    expect_json_200(test::http_request(port(), "POST", "/mcp/", "{}"));
    EXPECT_EQ(last_post().first, "/mcp/");
    auto preflight = test::http_request(port(), "OPTIONS", "/mcp", "");
    expect_json_200(preflight);
    EXPECT_EQ(preflight->body, kNoMethod);
}

TEST_F(EndpointTest, KeepAliveServesRequestsInOrder) {
    start();
    HttpConnection c;
    ASSERT_TRUE(c.connect(port()));
    // Pipelined: three requests in one write.
    ASSERT_TRUE(c.send(make_request("POST", "/a/", "1") + make_request("GET", "/", "") +
                       make_request("POST", "/b/", "2")));
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        auto r = c.read_response();
        ASSERT_TRUE(r.has_value()) << i;
        bodies.push_back(r->body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"answer:/a/:1", kIdentity, "answer:/b/:2"}));

    // Connection: close is honoured.
    ASSERT_TRUE(c.send(make_request("GET", "/", "", {{"Connection", "close"}})));
    auto last = c.read_response();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->header("Connection"), "close");
    EXPECT_TRUE(c.wait_closed(20s));
}

// A long run of requests on one connection, one after the other, with and without the wait for
// the next request on the answering thread: each is answered in order (the run is a loop on that
// thread, its stack does not grow with it).
TEST_F(EndpointTest, LongRunOnOneConnectionIsServedInOrder) {
    for (const auto wait : {0ms, 1ms, 50ms}) {
        SCOPED_TRACE(wait.count());
        EndpointOptions options;
        options.next_request_wait = wait;
        start(std::move(options));
        HttpConnection c;
        ASSERT_TRUE(c.connect(port()));
        constexpr int kRun = 5000;
        for (int i = 0; i < kRun; ++i) {
            ASSERT_TRUE(c.send(make_request("POST", "/s/", std::to_string(i)))) << i;
            auto r = c.read_response();
            ASSERT_TRUE(r.has_value()) << i;
            ASSERT_EQ(r->body, "answer:/s/:" + std::to_string(i));
        }
        // A run that ends on the waiting thread's watch: the next request after a pause.
        std::this_thread::sleep_for(2 * wait);
        ASSERT_TRUE(c.send(make_request("POST", "/s/", "later")));
        auto r = c.read_response();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, "answer:/s/:later");
        TearDown();
        endpoint_.reset();
    }
}

// stop() while a client keeps its connection busy with one request after another: the
// connection is closed between two requests, and stop() does not wait out its limit.
TEST_F(EndpointTest, StopClosesAConnectionThatIsNeverIdle) {
    EndpointOptions options;
    options.next_request_wait = 50ms;  // far longer than the client's pause between requests
    options.stop_wait = 60s;
    start(std::move(options));
    std::atomic<int> answered{0};
    std::thread client([&] {
        HttpConnection c;
        if (!c.connect(port())) return;
        while (c.send(make_request("POST", "/s/", "x"))) {
            if (!c.read_response()) return;
            ++answered;
        }
    });
    ASSERT_TRUE(test::wait_until([&] { return answered > 100; }));
    endpoint_->stop();
    EXPECT_EQ(endpoint_->open_connections(), 0u) << "stop() waited out its limit";
    client.join();
    server_.join();
    endpoint_.reset();
}

// A handler that takes its time (a terminal slow to answer) holds up no other connection.
TEST_F(EndpointTest, AWaitingHandlerHoldsUpNoOtherConnection) {
    start();
    HttpConnection waiting;
    ASSERT_TRUE(waiting.connect(port()));
    ASSERT_TRUE(waiting.send(make_request("POST", "/slow/", "wait")));
    ASSERT_TRUE(test::wait_until([&] { return post_count() == 1; }));

    for (int i = 0; i < 3; ++i) {
        auto r = test::http_request(port(), "POST", "/fast/", std::to_string(i));
        expect_json_200(r);
        EXPECT_EQ(r->body, "answer:/fast/:" + std::to_string(i));
    }
    open_gate();
    auto r = waiting.read_response();
    expect_json_200(r);
    EXPECT_EQ(r->body, "answer:/slow/:wait");
}

// When no thread can be started, a request that would take the last free thread is answered
// 503 at once; accepting and every other connection go on.
TEST_F(EndpointTest, NoThreadForAHandlerIsAnswered503AtOnce) {
    EndpointOptions options;
    // One thread may start; it is joined at the end rather than detached.
    auto started = std::make_shared<std::vector<std::thread>>();
    options.start_thread = [started](std::function<void()> body) {
        if (!started->empty()) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        started->emplace_back(std::move(body));
    };
    start(std::move(options));
    HttpConnection waiting;
    ASSERT_TRUE(waiting.connect(port()));
    ASSERT_TRUE(waiting.send(make_request("POST", "/slow/", "wait")));
    ASSERT_TRUE(test::wait_until([&] { return post_count() == 1; }));

    auto refused = test::http_request(port(), "POST", "/fast/", "x");
    expect_refusal(refused, 503, -32000, "线程");
    EXPECT_EQ(post_count(), 1u) << "the refused request ran nothing";
    auto identity = test::http_request(port(), "GET", "/");
    expect_json_200(identity);
    EXPECT_EQ(identity->body, kIdentity);

    open_gate();
    auto r = waiting.read_response();
    expect_json_200(r);
    EXPECT_EQ(r->body, "answer:/slow/:wait");
    // The handler's thread is free again: the next request runs.
    auto later = test::http_request(port(), "POST", "/fast/", "y");
    expect_json_200(later);
    EXPECT_EQ(later->body, "answer:/fast/:y");

    endpoint_->stop();
    server_.join();
    for (std::thread& t : *started) t.join();
    endpoint_.reset();
}

// Bursts of handlers that all wait at once: each burst needs a thread per handler plus one for
// everybody else. Threads left over from one burst step aside and are called back by the next;
// stop() at the end also ends the ones still set aside.
TEST_F(EndpointTest, BurstsOfWaitingHandlersComeAndGo) {
    start();
    constexpr int kBurst = 6;
    for (int round = 1; round <= 3; ++round) {
        std::vector<HttpConnection> waiting(kBurst);
        for (auto& c : waiting) {
            ASSERT_TRUE(c.connect(port()));
            ASSERT_TRUE(c.send(make_request("POST", "/slow/", "wait")));
        }
        const size_t want = static_cast<size_t>(round * (kBurst + 1) - 1);  // + earlier fast ones
        ASSERT_TRUE(test::wait_until([&] { return post_count() == want; }))
            << "round " << round << ": " << post_count();
        auto fast = test::http_request(port(), "POST", "/fast/", "x");
        expect_json_200(fast);
        open_gate();
        for (auto& c : waiting) {
            auto r = c.read_response();
            expect_json_200(r);
            EXPECT_EQ(r->body, "answer:/slow/:wait");
        }
        std::lock_guard lock(mu_);
        open_gate_ = false;
    }
}

// stop() while a handler is running: it returns once the handler is done and its connection is
// closed, and serve() returns.
TEST_F(EndpointTest, StopWaitsForARunningHandler) {
    start();
    HttpConnection waiting;
    ASSERT_TRUE(waiting.connect(port()));
    ASSERT_TRUE(waiting.send(make_request("POST", "/slow/", "wait")));
    ASSERT_TRUE(test::wait_until([&] { return post_count() == 1; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        endpoint_->stop();
        stopped = true;
    });
    EXPECT_EQ(endpoint_->open_connections(), 1u);  // the handler holds it
    EXPECT_FALSE(stopped.load());
    open_gate();
    stopper.join();
    EXPECT_EQ(endpoint_->open_connections(), 0u);
    EXPECT_TRUE(waiting.wait_closed(20s));
    server_.join();
    endpoint_.reset();
}

TEST_F(EndpointTest, ChunkedBodyAndHttp10) {
    start();
    auto chunked =
        raw("POST /c/ HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
            "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    expect_json_200(chunked);
    EXPECT_EQ(chunked->body, "answer:/c/:abcde");

    // HTTP/1.0 without Host is a local caller too; the connection closes after the answer.
    HttpConnection c;
    ASSERT_TRUE(c.connect(port()));
    ASSERT_TRUE(c.send("GET / HTTP/1.0\r\n\r\n"));
    auto r = c.read_response();
    expect_json_200(r);
    EXPECT_EQ(r->body, kIdentity);
    EXPECT_TRUE(c.wait_closed(20s));
}

TEST_F(EndpointTest, ExpectContinueGetsTheInterimAnswerFirst) {
    start();
    HttpConnection c;
    ASSERT_TRUE(c.connect(port()));
    ASSERT_TRUE(
        c.send("POST /e/ HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
               "Content-Length: 5\r\n\r\n"));
    auto interim = c.read_response();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    EXPECT_EQ(post_count(), 0u);
    ASSERT_TRUE(c.send("hello"));
    auto r = c.read_response();
    expect_json_200(r);
    EXPECT_EQ(r->body, "answer:/e/:hello");
}

TEST_F(EndpointTest, BodyThatIsNotUtf8CountsAsEmpty) {
    start();
    for (std::string body : {std::string("\xff\xfe{}"), std::string("{\"a\":\"\xc3\x28\"}"),
                             std::string("\xed\xa0\x80")}) {
        auto r = test::http_request(port(), "POST", "/", body);
        expect_json_200(r);
        EXPECT_EQ(r->body, "answer:/:");
        EXPECT_EQ(last_post().second, "");
    }
    auto ok = test::http_request(port(), "POST", "/", "中文");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->body, "answer:/:中文");
}

TEST_F(EndpointTest, AFailingHandlerGives500AndServingGoesOn) {
    start();
    HttpConnection c;
    ASSERT_TRUE(c.connect(port()));
    ASSERT_TRUE(c.send(make_request("POST", "/", "throw")));
    auto r = c.read_response();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Content-Length"), "0");
    ASSERT_TRUE(c.send(make_request("POST", "/", "after")));
    auto after = c.read_response();
    expect_json_200(after);
    EXPECT_EQ(after->body, "answer:/:after");
}

TEST_F(EndpointTest, ForeignHostIsRefusedBeforeTheBody) {
    start();
    struct Case {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8768", true},
        {"LOCALHOST", true},
        {"[::1]:1", true},
        {"evil.example", false},
        {"localhost.evil.example:8768", false},
        {"127.0.0.1.nip.io", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        size_t before = post_count();
        // The body is announced but never sent: a refusal must not wait for it.
        std::string req =
            "POST / HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\nContent-Length: 10\r\n\r\n";
        if (c.allowed) req += "0123456789";
        auto r = raw(req);
        if (c.allowed) {
            expect_json_200(r);
            EXPECT_EQ(post_count(), before + 1);
        } else {
            expect_refusal(r, 403, -32003, "Host");
            EXPECT_EQ(post_count(), before);
        }
    }
    // GET is refused as well.
    expect_refusal(raw("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"), 403, -32003, "Host");
}

TEST_F(EndpointTest, OriginMustBeListed) {
    EndpointOptions options;
    options.security.allowed_origins = {"http://127.0.0.1:3000"};
    start(std::move(options));
    struct Case {
        const char* origin;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:3000", true},
        {"http://127.0.0.1:3001", false},
        {"HTTP://127.0.0.1:3000", false},
        {"https://evil.example", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        auto r = test::http_request(port(), "POST", "/", "x", {{"Origin", c.origin}});
        if (c.allowed) {
            expect_json_200(r);
        } else {
            expect_refusal(r, 403, -32003, "Origin");
        }
    }
}

TEST_F(EndpointTest, RequestLineAndHostMustNameThisMachine) {
    start();
    struct Case {
        const char* label;
        std::string request;
        int status;           // 200: served
        const char* target;   // what the handler sees when served
    } cases[] = {
        {"1.1 without Host", "POST /s1/ HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", 400, ""},
        {"1.0 without Host", "POST /s1/ HTTP/1.0\r\nContent-Length: 1\r\n\r\nx", 200, "/s1/"},
        {"absolute, foreign", "POST http://evil.example/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Content-Length: 1\r\n\r\nx", 403, ""},
        {"absolute, user info", "POST http://127.0.0.1@evil.example/s1/ HTTP/1.1\r\n"
                                "Host: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx", 403, ""},
        {"absolute, loopback", "POST http://127.0.0.1:8768/s1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: 1\r\n\r\nx", 200, "/s1/"},
        {"absolute, no path", "POST http://localhost HTTP/1.1\r\nHost: localhost\r\n"
                              "Content-Length: 1\r\n\r\nx", 200, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const size_t before = post_count();
        auto r = raw(c.request);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status) << r->body;
        if (c.status == 200) {
            EXPECT_EQ(post_count(), before + 1);
            EXPECT_EQ(last_post().first, c.target);
        } else {
            EXPECT_EQ(post_count(), before);
            expect_refusal(r, c.status, c.status == 400 ? -32000 : -32003,
                           c.status == 400 ? "Host" : "evil.example");
        }
    }
}

// What a target names (a session, a symbol) is echoed in UTF-8 JSON answers, so a target that
// is not UTF-8, as sent or in its decoded query, is refused before any handler sees it.
TEST_F(EndpointTest, TargetsThatAreNotUtf8AreRefused) {
    start();
    struct Case {
        const char* label;
        std::string target;
        bool served;
    } cases[] = {
        {"raw byte in the path", "/s\xff/", false},
        {"raw byte in the query", "/s1/?ticks=EUR\xfe", false},
        {"encoded bytes in the query", "/s1/?ticks=%FF%FE", false},
        {"encoded lone continuation byte", "/?ticks=%80", false},
        {"UTF-8 path", "/z\xc3\xbcrich/", true},
        {"encoded UTF-8 query", "/s1/?ticks=%E4%B8%AD", true},
        // A path is taken as sent: "%FF" there may be part of a registered id.
        {"encoded byte in the path", "/a%FF/", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const char* method : {"POST", "GET"}) {
            const size_t before = post_count();
            auto r = raw(std::string(method) + " " + c.target +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n\r\nx");
            ASSERT_TRUE(r.has_value());
            if (c.served) {
                expect_json_200(r);
                if (method == std::string_view("POST")) {
                    EXPECT_EQ(last_post().first, c.target);
                }
            } else {
                expect_refusal(r, 400, -32000, "UTF-8");
                EXPECT_TRUE(platform::is_valid_utf8(r->body)) << r->body;
                EXPECT_EQ(post_count(), before);
            }
        }
    }
}

// A page of another site reaches GETs without an Origin (a no-cors fetch, an image): the
// browser's Sec-Fetch-Site says where it comes from. Nothing the service answers may be framed.
TEST_F(EndpointTest, GetsFromOtherSitesAreRefusedAndNothingIsFramed) {
    EndpointOptions options;
    options.security.allowed_origins = {"http://127.0.0.1:3000"};
    start(std::move(options));
    struct Case {
        const char* method;
        const char* fields;
        int status;
    } cases[] = {
        {"GET", "", 200},
        {"GET", "Sec-Fetch-Site: same-origin\r\n", 200},
        {"GET", "Sec-Fetch-Site: none\r\n", 200},
        {"HEAD", "sec-fetch-site: NONE\r\n", 200},
        {"GET", "Sec-Fetch-Site: cross-site\r\n", 403},
        // Another port of this machine is the same site but another origin.
        {"GET", "Sec-Fetch-Site: same-site\r\n", 403},
        {"HEAD", "Sec-Fetch-Site: cross-site\r\n", 403},
        {"GET", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", 403},
        // A listed origin reads GETs as it reads POSTs.
        {"GET", "Origin: http://127.0.0.1:3000\r\nSec-Fetch-Site: same-site\r\n", 200},
        // A POST from a page carries its Origin, which is checked instead.
        {"POST", "Sec-Fetch-Site: cross-site\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.fields);
        auto r = raw(std::string(c.method) + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields +
                         "Content-Length: 0\r\n\r\n",
                     c.method == std::string_view("HEAD"));
        ASSERT_TRUE(r.has_value());
        if (c.status != 200) {
            EXPECT_EQ(r->status, c.status);
            if (c.method != std::string_view("HEAD")) {
                expect_refusal(r, 403, -32003, "Sec-Fetch-Site");
            }
            continue;
        }
        EXPECT_EQ(r->status, 200);
        if (c.method == std::string_view("POST")) continue;
        EXPECT_EQ(r->values("X-Frame-Options"), std::vector<std::string>{"DENY"});
        EXPECT_EQ(r->values("Content-Security-Policy"),
                  std::vector<std::string>{"frame-ancestors 'none'"});
    }
    EXPECT_EQ(endpoint_->refused_callers(), 4u);
}

TEST_F(EndpointTest, ListedOriginsMayReadAnswers) {
    EndpointOptions options;
    options.security.allowed_origins = {"http://127.0.0.1:3000"};
    options.security.token = "s3cret-token";
    start(std::move(options));
    const test::Headers listed = {{"Origin", "http://127.0.0.1:3000"},
                                  {"Authorization", "Bearer s3cret-token"}};

    auto post = test::http_request(port(), "POST", "/", "x", listed);
    expect_json_200(post);
    EXPECT_EQ(post->header("Access-Control-Allow-Origin"), "http://127.0.0.1:3000");
    EXPECT_EQ(post->header("Vary"), "Origin");
    EXPECT_TRUE(post->values("Access-Control-Allow-Methods").empty());

    // A preflight carries no credentials; it runs nothing and says what may follow.
    const size_t before = post_count();
    auto pre = test::http_request(port(), "OPTIONS", "/", "",
                                  {{"Origin", "http://127.0.0.1:3000"},
                                   {"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "authorization,content-type"}});
    expect_json_200(pre);
    EXPECT_EQ(pre->body, kNoMethod);
    EXPECT_EQ(pre->header("Access-Control-Allow-Origin"), "http://127.0.0.1:3000");
    EXPECT_EQ(pre->header("Access-Control-Allow-Methods"), "POST");
    EXPECT_EQ(pre->header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
    EXPECT_EQ(post_count(), before);

    // A listed page that lacks the token can read why it was refused.
    auto no_token = test::http_request(port(), "POST", "/", "x",
                                       {{"Origin", "http://127.0.0.1:3000"}});
    expect_refusal(no_token, 401, -32003, "Authorization");
    EXPECT_EQ(no_token->header("Access-Control-Allow-Origin"), "http://127.0.0.1:3000");

    // Unlisted origins and callers without Origin get nothing new.
    struct Case {
        const char* label;
        test::Headers headers;
        int status;
    } others[] = {
        {"unlisted", {{"Origin", "http://127.0.0.1:3001"}, {"Authorization", "Bearer s3cret-token"}},
         403},
        {"unlisted preflight",
         {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "POST"}}, 403},
        {"no origin", {{"Authorization", "Bearer s3cret-token"}}, 200},
        {"preflight without origin", {{"Access-Control-Request-Method", "POST"}}, 401},
    };
    for (const Case& c : others) {
        SCOPED_TRACE(c.label);
        const bool preflight = std::string(c.label).find("preflight") != std::string::npos;
        auto r = test::http_request(port(), preflight ? "OPTIONS" : "POST", "/", "x", c.headers);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        EXPECT_TRUE(r->values("Access-Control-Allow-Origin").empty());
        EXPECT_TRUE(r->values("Vary").empty());
    }
}

TEST_F(EndpointTest, AnyOriginIsRefusedByDefault) {
    start();
    expect_refusal(test::http_request(port(), "POST", "/", "x", {{"Origin", "http://localhost"}}),
                   403, -32003, "Origin");
    EXPECT_EQ(post_count(), 0u);
}

TEST_F(EndpointTest, TokenIsRequiredWhenSet) {
    EndpointOptions options;
    options.security.token = "s3cret-token";
    start(std::move(options));
    struct Case {
        std::optional<std::string> authorization;
        bool allowed;
    } cases[] = {
        {std::nullopt, false},           {"Bearer wrong", false},
        {"Bearer s3cret-token2", false}, {"Basic czNjcmV0LXRva2Vu", false},
        {"Bearer s3cret-token", true},   {"bearer s3cret-token", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.authorization.value_or("<none>"));
        test::Headers h;
        if (c.authorization) h.emplace_back("Authorization", *c.authorization);
        for (const char* method : {"GET", "POST"}) {
            auto r = test::http_request(port(), method, "/", "x", h);
            if (c.allowed) {
                expect_json_200(r);
            } else {
                expect_refusal(r, 401, -32003, "Authorization");
                EXPECT_EQ(r->header("WWW-Authenticate"), "Bearer");
                EXPECT_EQ(r->body.find("s3cret"), std::string::npos);
            }
        }
    }
}

TEST_F(EndpointTest, BodiesOverTheLimitAreRefusedUnread) {
    start();
    const size_t limit = size_t{1} << 20;
    // Announced too large: refused from the header alone, the body is never sent.
    for (uint64_t length : {uint64_t{limit + 1}, uint64_t{1} << 40}) {
        auto r =
            raw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
                "\r\n\r\n");
        expect_refusal(r, 413, -32000, std::to_string(length));
    }
    // Chunked beyond the limit.
    std::string chunked =
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string piece(64 * 1024, 'x');
    for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + piece + "\r\n";
    chunked += "0\r\n\r\n";
    expect_refusal(raw(chunked), 413, -32000, std::to_string(limit));
    EXPECT_EQ(post_count(), 0u);

    // Exactly the limit is fine.
    std::string body(limit, 'y');
    auto ok = test::http_request(port(), "POST", "/", body);
    expect_json_200(ok);
    EXPECT_EQ(last_post().second.size(), limit);
    // The answer, larger than one written piece, arrives whole.
    EXPECT_EQ(ok->body, "answer:/:" + body);
}

TEST_F(EndpointTest, OversizedOrMalformedHeadersAreRefused) {
    start();
    std::string big =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n";
    expect_refusal(raw(big), 431, -32000, "8192");
    expect_refusal(raw("GET / HTTP/9\r\n\r\n"), 400, -32000, "HTTP");
    expect_refusal(raw("G\x01T / HTTP/1.1\r\n\r\n"), 400, -32000, "HTTP");
    // The service goes on.
    auto r = test::http_request(port(), "GET", "/");
    expect_json_200(r);
}

TEST_F(EndpointTest, SlowAndIdleConnectionsAreClosed) {
    EndpointOptions options;
    options.request_timeout = 300ms;
    options.idle_timeout = 300ms;
    start(std::move(options));
    struct Case {
        const char* name;
        std::string sent;
    } cases[] = {
        {"connected, nothing sent", ""},
        {"header never finished", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"},
        {"body never finished",
         "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection conn;
        ASSERT_TRUE(conn.connect(port()));
        if (!c.sent.empty()) {
            ASSERT_TRUE(conn.send(c.sent));
        }
        EXPECT_TRUE(conn.wait_closed(30s));
    }
    // Idle after a complete request on a kept-alive connection.
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(port()));
    ASSERT_TRUE(conn.send(make_request("GET", "/", "")));
    expect_json_200(conn.read_response());
    EXPECT_TRUE(conn.wait_closed(30s));
    EXPECT_TRUE(test::wait_until([&] { return endpoint_->open_connections() == 0; }));
    EXPECT_EQ(post_count(), 0u);
}

TEST_F(EndpointTest, ConnectionsBeyondTheCapAreAnswered503) {
    EndpointOptions options;
    options.security.max_connections = 1;
    start(std::move(options));
    HttpConnection first;
    ASSERT_TRUE(first.connect(port()));
    ASSERT_TRUE(first.send(make_request("GET", "/", "")));
    expect_json_200(first.read_response());  // served and kept open

    expect_refusal(raw(make_request("GET", "/", "")), 503, -32000, "VARDLEN_MAX_CONNECTIONS");

    first.close();
    EXPECT_TRUE(test::wait_until([&] { return endpoint_->open_connections() == 0; }));
    expect_json_200(test::http_request(port(), "GET", "/"));
}

TEST(EndpointBind, PortInUseIsAnOsError) {
    test::PortBlocker blocker;
    auto ep = HttpEndpoint::bind(blocker.port(), {},
                                 [](std::string_view, std::string_view) { return std::string(); });
    ASSERT_FALSE(ep.has_value());
    EXPECT_NE(ep.error().find("(os error "), std::string::npos) << ep.error();
}

// A stream fed by a thread of its own, as the event hub's poller feeds one: the endpoint writes
// what is ready on the thread that calls ready, while the connection's strand runs the
// heartbeat, so a race between the two shows here (under ThreadSanitizer too).
class FedStream : public EventStream {
  public:
    void push(std::string text, bool last = false) {
        std::function<void()> wake;
        {
            std::lock_guard lock(mu_);
            queue_ += text;
            ended_ = last;
            wake = std::move(ready_);
            ready_ = nullptr;
        }
        if (wake) wake();
    }
    std::string take(std::function<void()> ready) override {
        std::lock_guard lock(mu_);
        std::string out = std::move(queue_);
        queue_.clear();
        if (out.empty() && !ended_) ready_ = std::move(ready);
        return out;
    }
    bool ended() const override {
        std::lock_guard lock(mu_);
        return ended_ && queue_.empty();
    }
    void close() override {
        std::lock_guard lock(mu_);
        ready_ = nullptr;
    }

  private:
    mutable std::mutex mu_;
    std::string queue_;
    bool ended_ = false;
    std::function<void()> ready_;
};

TEST_F(EndpointTest, StreamFedFromAnotherThreadArrivesWholeInOrderAndEnds) {
    auto fed = std::make_shared<FedStream>();
    EndpointOptions options;
    options.heartbeat = 5ms;  // comments race the feeder's writes
    options.stream_handler = [fed](std::string_view, std::string_view) {
        return StreamOpening{fed, {}};
    };
    start(std::move(options));
    HttpConnection conn;
    ASSERT_TRUE(conn.connect(port()));
    ASSERT_TRUE(conn.send(make_request("GET", "/", "", {{"Accept", "text/event-stream"}})));
    auto head = conn.read_response(20s, true);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 200);

    // About 3 MB while the client does not read: the first events are written on the feeder's
    // thread at once, the rest once the socket would block, asynchronously from there.
    constexpr int kEvents = 3000;
    const std::string pad(1000, 'x');
    std::thread feeder([&] {
        for (int i = 0; i < kEvents; ++i) {
            fed->push("data: " + std::to_string(i) + " " + pad + "\n\n", i == kEvents - 1);
            if (i % 50 == 0) std::this_thread::yield();  // bursts, as poll rounds come
        }
    });
    feeder.join();
    auto text = conn.read_until("data: " + std::to_string(kEvents - 1) + " ", 60s);
    ASSERT_TRUE(text.has_value());
    int next = 0;
    size_t at = 0;
    while ((at = text->find("data: ", at)) != std::string::npos) {
        const size_t end = text->find(' ', at + 6);
        EXPECT_EQ(text->substr(at + 6, end - at - 6), std::to_string(next)) << "out of order";
        ++next;
        at = end;
    }
    EXPECT_EQ(next, kEvents);
    EXPECT_TRUE(conn.wait_closed(30s)) << "an ended stream closes its connection";
}

// Stop while a fed stream is being written to a client that does not read, many times over: once
// serve() has returned and the endpoint is destroyed, nothing it made is left (a handler left
// queued would keep its connection, and through it the io_context that holds the handler).
TEST(EndpointLifetime, NothingOutlivesTheEndpoint) {
    const int kLoops = std::getenv("VG_LOOPS") ? std::atoi(std::getenv("VG_LOOPS")) : 40;
    for (int loop = 0; loop < kLoops; ++loop) {
        SCOPED_TRACE(loop);
        auto fed = std::make_shared<FedStream>();
        EndpointOptions options;
        options.heartbeat = 1ms;
        options.stream_handler = [fed](std::string_view, std::string_view) {
            return StreamOpening{fed, {}};
        };
        auto ep = HttpEndpoint::bind(0, std::move(options), [](std::string_view, std::string_view) {
            return std::string("{}");
        });
        ASSERT_TRUE(ep.has_value()) << ep.error();
        std::unique_ptr<HttpEndpoint> endpoint = std::move(*ep);
        std::thread server([&] { endpoint->serve(); });
        std::vector<std::unique_ptr<HttpConnection>> clients;
        for (int i = 0; i < 3; ++i) {
            auto c = std::make_unique<HttpConnection>();
            ASSERT_TRUE(c->connect(endpoint->port()));
            ASSERT_TRUE(c->send(make_request("GET", "/", "", {{"Accept", "text/event-stream"}})));
            clients.push_back(std::move(c));
        }
        ASSERT_TRUE(clients.front()->read_response(20s, true).has_value());
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            const std::string pad(4000, 'x');
            while (feeding.load()) fed->push("data: " + pad + "\n\n");
        });
        // Idle keep-alive connections and one that sent half a request, closed by the stop too.
        for (int i = 0; i < 3; ++i) {
            auto c = std::make_unique<HttpConnection>();
            ASSERT_TRUE(c->connect(endpoint->port()));
            if (i == 0) {
                ASSERT_TRUE(c->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
            }
            clients.push_back(std::move(c));
        }
        endpoint->stop();
        server.join();
        feeding.store(false);
        feeder.join();
        std::weak_ptr<const void> shared = endpoint->shared_state();
        endpoint.reset();
        EXPECT_TRUE(shared.expired()) << "the endpoint's state outlived it";
    }
}

// A stop() that gives up on a handler still running returns; the endpoint may then go before
// serve() does, and nothing outlives the handler's end.
TEST(EndpointLifetime, TimedOutStopLeavesNothingBehind) {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    EndpointOptions options;
    options.stop_wait = 20ms;
    options.idle_timeout = 10ms;  // the sweep keeps running while the handler waits
    auto ep = HttpEndpoint::bind(0, std::move(options), [&](std::string_view, std::string_view) {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return std::string("{}");
    });
    ASSERT_TRUE(ep.has_value()) << ep.error();
    std::unique_ptr<HttpEndpoint> endpoint = std::move(*ep);
    std::thread server([&] { endpoint->serve(); });
    HttpConnection client;
    ASSERT_TRUE(client.connect(endpoint->port()));
    ASSERT_TRUE(client.send(make_request("POST", "/", "x")));
    {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return entered; });
    }
    endpoint->stop();
    EXPECT_EQ(endpoint->open_connections(), 1u);
    std::weak_ptr<const void> shared = endpoint->shared_state();
    endpoint.reset();
    {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
    server.join();
    EXPECT_TRUE(shared.expired()) << "the endpoint's state outlived it";
}

}  // namespace
}  // namespace vg
