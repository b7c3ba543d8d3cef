// Hostile and broken input end to end, and secrets: what callers send can neither take the
// service down nor reach outside term_root, and a password or token never shows up where it
// does not belong.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "reliability/rel_support.h"
#include "support/http_client.h"
#include "support/sim_fixture.h"

namespace vg {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::HttpConnection;
using test::LiveService;
using test::make_request;

std::optional<json::Value> parsed(const std::optional<test::HttpResponse>& r) {
    if (!r) return std::nullopt;
    auto v = json::parse(r->body);
    if (!v) return std::nullopt;
    return *v;
}

int64_t code_of(const json::Value& v) {
    const json::Value* e = v.find("error");
    const json::Value* c = e ? e->find("code") : nullptr;
    return c && c->is_int() ? c->as_int() : 0;
}

std::string message_of(const json::Value& v) {
    const json::Value* e = v.find("error");
    const json::Value* m = e ? e->find("message") : nullptr;
    return m && m->is_string() ? m->as_string() : "";
}

std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Every file below `dir`, recursively.
void list_files(const std::string& dir, std::vector<std::string>& out) {
    auto entries = platform::list_dir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
        const std::string p = platform::path_join(dir, e.name);
        if (e.is_dir && !e.is_link) {
            list_files(p, out);
        } else {
            out.push_back(p);
        }
    }
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (auto entries = platform::list_dir(dir)) {
        for (const auto& e : *entries) names.push_back(e.name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every invalid document of the JSON test suite, sent as a body on one keep-alive connection:
// each gets -32700 with "id": null, and the service keeps serving.
TEST(BadInput, InvalidJsonDocuments) {
    const std::string dir = platform::path_join(
        platform::path_join(test::shared_dir(), "jsontestsuite"), "test_parsing");
    auto entries = platform::list_dir(dir);
    // The suite is not part of this repository; a checkout without it skips, as json_test does.
    if (!entries.has_value()) GTEST_SKIP() << "JSON test suite not found at " << dir;
    LiveService s;
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();

    HttpConnection c;
    ASSERT_TRUE(c.connect(s.port()));
    size_t sent = 0;
    for (const auto& e : *entries) {
        if (!e.name.starts_with("n_")) continue;
        auto body = platform::read_file(platform::path_join(dir, e.name));
        ASSERT_TRUE(body.has_value()) << e.name;
        ASSERT_TRUE(c.send(make_request("POST", "/", *body))) << e.name;
        auto r = c.read_response();
        ASSERT_TRUE(r.has_value()) << e.name;
        EXPECT_EQ(r->status, 200) << e.name;
        auto v = parsed(r);
        ASSERT_TRUE(v.has_value()) << e.name << ": " << r->body;
        EXPECT_EQ(code_of(*v), kParseError) << e.name << ": " << r->body;
        EXPECT_TRUE(message_of(*v).starts_with("解析错误: ")) << e.name;
        const json::Value* id = v->find("id");
        EXPECT_TRUE(id && id->is_null()) << e.name;
        ++sent;
    }
    EXPECT_GT(sent, 100u);
    auto status = call(s.port(), "/", "bridge.status");
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->ok()) << status->text;
}

// Requests the HTTP layer refuses get an HTTP error status with the JSON error envelope, one
// operator line each, and the connection closes; bodies that are not UTF-8 count as empty.
TEST(BadInput, MalformedAndOversizeRequests) {
    LiveService s;
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
    const std::string big(2u << 20, 'x');
    const std::string host = "Host: 127.0.0.1\r\n";
    struct Case {
        std::string name;
        std::string raw;
        int status;
        std::string message_start;
    } cases[] = {
        {"body over the limit, announced",
         "POST / HTTP/1.1\r\n" + host + "Content-Length: 2000000\r\n\r\n", 413,
         "拒绝请求：请求体 2000000 字节，超过上限 1048576 字节"},
        {"body over the limit, chunked",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n200000\r\n" +
             big.substr(0, 0x200000) + "\r\n0\r\n\r\n",
         413, "拒绝请求：请求体超过上限 1048576 字节"},
        {"header over the limit",
         "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(10000, 'h') + "\r\n\r\n", 431,
         "拒绝请求：请求头超过上限 8192 字节"},
        {"bad chunk size",
         "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         400, "拒绝请求：HTTP 请求格式错误（"},
        {"Content-Length with Transfer-Encoding",
         "POST / HTTP/1.1\r\n" + host +
             "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400, "拒绝请求：HTTP 请求格式错误（"},
        {"two Content-Length values",
         "POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", 400,
         "拒绝请求：HTTP 请求格式错误（"},
        {"not HTTP at all", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n", 400,
         "拒绝请求：HTTP 请求格式错误（"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection conn;
        ASSERT_TRUE(conn.connect(s.port()));
        conn.send(c.raw);
        auto r = conn.read_response();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->values("Content-Type"),
                  std::vector<std::string>{"application/json; charset=utf-8"});
        auto v = parsed(r);
        ASSERT_TRUE(v.has_value()) << r->body;
        EXPECT_TRUE(message_of(*v).starts_with(c.message_start)) << r->body;
        EXPECT_TRUE(conn.wait_closed(10s));
    }
    const auto lines = s.runner().stderr_lines();
    size_t refusals = 0;
    for (const auto& l : lines) refusals += l.starts_with("[bridge] 拒绝请求：") ? 1 : 0;
    EXPECT_EQ(refusals, std::size(cases)) << s.runner().stderr_text();

    // Bodies that are not UTF-8 are read as empty: -32700 at line 1 column 0.
    for (std::string body : {std::string("{\"id\":1,\"method\":\"bridge.status\",\"x\":\"\xff\"}"),
                             std::string("\xc3\x28"), std::string("\xed\xa0\x80{}")}) {
        auto r = test::http_request(s.port(), "POST", "/", body);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(
            r->body,
            R"({"error":{"code":-32700,"message":"解析错误: EOF while parsing a value at line 1 column 0"},"id":null,"jsonrpc":"2.0"})");
    }
    auto status = call(s.port(), "/", "bridge.status");
    ASSERT_TRUE(status && status->ok());
}

// Session ids and paths meant to escape term_root: refused before the disk is touched, and
// nothing outside (or inside) term_root appears or goes.
TEST(BadInput, HostileSessionIdsAndPaths) {
    LiveService s;
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
    test::make_sim_template(s.template_dir());
    const std::string parent = s.term_root() + std::string(1, platform::path_separator()) + "..";
    const auto parent_before = names_in(parent);
    const auto template_before = names_in(s.template_dir());

    const std::vector<std::string> ids = {"..",
                                          ".",
                                          "../escape",
                                          "..\\escape",
                                          "a/b",
                                          "a\\b",
                                          "C:",
                                          "C:\\escape",
                                          "Z:escape",
                                          "/abs",
                                          "\\\\server\\share",
                                          "CON",
                                          "con.txt",
                                          "NUL",
                                          "COM1",
                                          "lpt9",
                                          "AUX.log",
                                          "PRN",
                                          std::string(65, 'x'),
                                          std::string(5000, 'y'),
                                          "trailing.",
                                          "trailing ",
                                          " ",
                                          "",
                                          "tab\tid",
                                          "new\nline",
                                          std::string("nul\0id", 6),
                                          "<x>",
                                          "a|b",
                                          "a?b",
                                          "a*b",
                                          "\"q\"",
                                          "_blob",
                                          "..."};
    for (const std::string& id : ids) {
        SCOPED_TRACE(json::to_string(json::Value(id)));
        json::Value p;
        p["id"] = id;
        p["login"] = 51234567;
        p["password"] = "demo1234";
        p["server"] = "VardlenSim-Demo";
        p["timeout_ms"] = 5000;
        auto a = call(s.port(), "/", "bridge.launch", p);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a->error_code(), kInvalidParams) << a->text;
        EXPECT_TRUE(a->error_message().starts_with("会话 id 不可用：")) << a->text;

        json::Value shut;
        shut["id"] = id;
        shut["remove_dir"] = true;
        auto b = call(s.port(), "/", "bridge.shutdown", shut);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->error_code(), kUnknownSession) << b->text;
    }
    // Forwarded calls only look the path up.
    for (const char* target :
         {"/../../", "/..%2f..%2fetc", "/C:\\Windows\\", "/CON/", "//x//y//"}) {
        auto a = call(s.port(), target, "mt5.account_info");
        ASSERT_TRUE(a.has_value()) << target;
        EXPECT_EQ(a->error_code(), kUnknownSession) << target << ": " << a->text;
    }
    // Only the service's own lock file.
    EXPECT_EQ(names_in(s.term_root()), std::vector<std::string>{"_vardlen-gate.lock"});
    EXPECT_EQ(names_in(parent), parent_before);
    EXPECT_EQ(names_in(s.template_dir()), template_before);
    EXPECT_TRUE(s.runner().running());
}

// A distinctive password and token: after launches that succeed and fail, journal reads and a
// refused request, neither appears on standard error or output, in any answer, or in any file
// under term_root other than the login files the terminal must read.
TEST(Secrets, PasswordAndTokenStayPrivate) {
    const std::string token = test::unique_name("Tok3n") + "-secret-token";
    const std::string password = test::unique_name("Pa55") + "-secret-password";
    const int64_t login = 77700123;
    LiveService s(
        {{"VARDLEN_TOKEN", token},
         {"VARDLEN_SIM_ACCOUNTS", std::to_string(login) + ":" + password + ":VardlenSim-Demo"}});
    ASSERT_TRUE(s.ready()) << s.runner().stderr_text();
    test::make_sim_template(s.template_dir());

    std::vector<std::string> answers;
    // Only a caller with the token may end the service.
    struct Quit {
        uint16_t port;
        std::string auth;
        ~Quit() {
            test::http_request(port, "POST", "/", test::rpc_body("bridge.quit"),
                               {{"Authorization", auth}});
        }
    } quit{s.port(), "Bearer " + token};
    auto rpc = [&](std::string_view target, std::string_view method, const json::Value& params,
                   std::string_view auth) {
        auto r = test::http_request(s.port(), "POST", target, test::rpc_body(method, params),
                                    {{"Authorization", std::string(auth)}});
        if (r) answers.push_back(r->body);
        return r;
    };
    const std::string bearer = "Bearer " + token;

    json::Value good;
    good["id"] = "sec";
    good["login"] = login;
    good["password"] = password;
    good["server"] = "VardlenSim-Demo";
    auto launched = rpc("/", "bridge.launch", good, bearer);
    ASSERT_TRUE(launched.has_value());
    ASSERT_NE(launched->body.find(R"("ok":true)"), std::string::npos) << launched->body;

    json::Value wrong = good;
    wrong["id"] = "sec-wrong";
    wrong["password"] = password + "-wrong";
    wrong["timeout_ms"] = 4000;
    auto refused = rpc("/", "bridge.launch", wrong, bearer);
    ASSERT_TRUE(refused.has_value());
    EXPECT_NE(refused->body.find(R"("error")"), std::string::npos) << refused->body;

    json::Value none = json::Object{};
    for (const char* method : {"mt5.account_info", "mt5.terminal_info", "bridge.sessions",
                               "bridge.terminal_log", "bridge.status"}) {
        auto r = rpc("/sec/", method, none, bearer);
        ASSERT_TRUE(r.has_value()) << method;
        EXPECT_EQ(r->status, 200) << method;
    }
    // Refused callers: a token that only begins right, and one in another scheme.
    for (std::string auth : {bearer + "-wrong", "Basic " + token, token}) {
        auto r = rpc("/", "bridge.status", none, auth);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 401);
    }
    json::Value shut;
    shut["id"] = "sec";
    ASSERT_TRUE(rpc("/", "bridge.shutdown", shut, bearer).has_value());

    for (const std::string& secret : {password, token}) {
        EXPECT_EQ(s.runner().stderr_text().find(secret), std::string::npos)
            << s.runner().stderr_text();
        EXPECT_EQ(s.runner().stdout_text().find(secret), std::string::npos);
        for (const std::string& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << a;
    }
    std::vector<std::string> files;
    list_files(s.term_root(), files);
    size_t login_files = 0;
    for (const std::string& f : files) {
        auto bytes = platform::read_file(f);
        ASSERT_TRUE(bytes.has_value()) << f;
        if (f.ends_with("vardlen_login.ini")) {
            ++login_files;
            continue;
        }
        // Terminals write their journals in UTF-16.
        for (const std::string& secret : {password, token}) {
            EXPECT_EQ(bytes->find(secret), std::string::npos) << f;
            EXPECT_EQ(bytes->find(utf16le(secret)), std::string::npos) << f;
        }
    }
    EXPECT_EQ(login_files, 2u);
}

}  // namespace
}  // namespace vg
