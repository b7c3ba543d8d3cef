#include "main/http/http_guard.h"

#include <gtest/gtest.h>

namespace vg {
namespace {

TEST(LoopbackHost, Table) {
    struct Case {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8768", true},
        {"localhost", true},
        {"LocalHost:1", true},
        {"LOCALHOST", true},
        {"[::1]", true},
        {"[::1]:8768", true},
        {"localhost:", true},
        {"", false},
        {"evil.example", false},
        {"evil.example:8768", false},
        {"127.0.0.2", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example", false},
        {"localhost.", false},
        {"localhost:80x", false},
        {"localhost:-1", false},
        {"[::1]x", false},
        {"[::1", false},
        {"[::2]:80", false},
        {"0.0.0.0", false},
        {"127.0.0.1 ", false},
        {"2130706433", false},
        {"::1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_loopback_host(c.host), c.allowed) << "Host \"" << c.host << "\"";
    }
}

// The names a cluster or proxy gives the service pass; every other name is still refused, so a
// rebound DNS name cannot reach it.
TEST(AllowedHosts, Table) {
    SecuritySettings s;
    s.allowed_hosts = {"shard1", "vardlen-gate-0.vardlen-gate", "10.0.0.7", "[fd00::7]"};
    struct Case {
        const char* host;
        bool allowed;
    } cases[] = {
        {"shard1", true},
        {"shard1:8768", true},
        {"SHARD1:8768", true},
        {"vardlen-gate-0.vardlen-gate:8768", true},
        {"10.0.0.7:8768", true},
        {"[fd00::7]:8768", true},
        {"127.0.0.1:8768", true},
        {"localhost", true},
        {"shard2:8768", false},
        {"shard1.evil.example", false},
        {"evil.shard1", false},
        {"shard1:80x", false},
        {"shard1 ", false},
        {"vardlen-gate-0", false},
        {"10.0.0.70", false},
        {":8768", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_allowed_host(c.host, s), c.allowed) << "Host \"" << c.host << "\"";
    }
    // Without the setting only loopback passes, as before.
    EXPECT_FALSE(is_allowed_host("shard1:8768", SecuritySettings{}));

    // The whole check: Host and an absolute-form target alike; the token still applies.
    s.token = "s3cret";
    EXPECT_FALSE(check_caller({{"shard1:8768"}, {}, {"Bearer s3cret"}}, s));
    auto no_token = check_caller({{"shard1:8768"}, {}, {}}, s);
    ASSERT_TRUE(no_token);
    EXPECT_EQ(no_token->status, 401u);
    CallerHeaders absolute{{"shard1"}, {}, {"Bearer s3cret"}};
    absolute.target = "http://shard2:8768/s1/";
    auto foreign = check_caller(absolute, s);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403u);
    EXPECT_NE(foreign->error.message.find("VARDLEN_ALLOWED_HOSTS"), std::string::npos)
        << foreign->error.message;
    absolute.target = "http://shard1:8768/s1/";
    EXPECT_FALSE(check_caller(absolute, s));
}

TEST(Bearer, Table) {
    struct Case {
        const char* authorization;
        bool ok;
    } cases[] = {
        {"Bearer s3cret", true},
        {"bearer s3cret", true},
        {"BEARER s3cret", true},
        {"Bearer  s3cret ", true},
        {"Bearer s3cre", false},
        {"Bearer s3cret2", false},
        {"Bearer S3CRET", false},
        {"Bearer ", false},
        {"Bearer", false},
        {"Basic s3cret", false},
        {"s3cret", false},
        {"Bearers3cret", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bearer_matches(c.authorization, "s3cret"), c.ok) << c.authorization;
    }
    // No token configured never matches (the caller skips the check instead).
    EXPECT_FALSE(bearer_matches("Bearer ", ""));
}

TEST(CheckCaller, OrderAndShapes) {
    SecuritySettings open;
    SecuritySettings strict;
    strict.allowed_origins = {"http://127.0.0.1:3000"};
    strict.token = "s3cret";

    EXPECT_FALSE(check_caller({}, open).has_value());
    EXPECT_FALSE(check_caller({{"127.0.0.1:8768"}, {}, {}}, open).has_value());
    EXPECT_FALSE(
        check_caller({{"localhost"}, {"http://127.0.0.1:3000"}, {"Bearer s3cret"}}, strict));
    // The page itself passes without the token; its Host is still checked.
    CallerHeaders page{{"127.0.0.1:8768"}, {}, {}};
    page.page = true;
    EXPECT_FALSE(check_caller(page, strict));
    page.host = {"evil.example"};
    EXPECT_TRUE(check_caller(page, strict));
    // The service's own pages: their origin is the Host they were loaded from.
    EXPECT_FALSE(check_caller({{"127.0.0.1:8768"}, {"http://127.0.0.1:8768"}, {}}, open));
    EXPECT_FALSE(
        check_caller({{"LocalHost:8768"}, {"http://localhost:8768"}, {"Bearer s3cret"}}, strict));

    struct Case {
        CallerHeaders headers;
        const SecuritySettings* settings;
        unsigned status;
        const char* named;  // the header the message names
    } cases[] = {
        {{{"evil.example"}, {}, {}}, &open, 403, "Host"},
        // Every Host field counts, not only the first.
        {{{"127.0.0.1", "evil.example"}, {}, {}}, &open, 403, "Host"},
        {{{}, {"http://evil.example"}, {}}, &open, 403, "Origin"},
        {{{}, {"null"}, {}}, &open, 403, "Origin"},
        {{{}, {"HTTP://127.0.0.1:3000"}, {"Bearer s3cret"}}, &strict, 403, "Origin"},
        // Another port of this machine is another origin; the token still counts for our own.
        {{{"127.0.0.1:8768"}, {"http://127.0.0.1:8769"}, {}}, &open, 403, "Origin"},
        {{{"127.0.0.1:8768"}, {"https://127.0.0.1:8768"}, {}}, &open, 403, "Origin"},
        {{{"127.0.0.1:8768"}, {"http://127.0.0.1:8768"}, {}}, &strict, 401, "Authorization"},
        // Host before Origin before the token.
        {{{"evil.example"}, {"http://evil.example"}, {}}, &strict, 403, "Host"},
        {{{}, {"http://evil.example"}, {}}, &strict, 403, "Origin"},
        {{{}, {}, {}}, &strict, 401, "Authorization"},
        {{{}, {}, {"Bearer wrong"}}, &strict, 401, "Authorization"},
        {{{}, {}, {"Bearer s3cret", "Bearer s3cret"}}, &strict, 401, "Authorization"},
    };
    for (const Case& c : cases) {
        auto r = check_caller(c.headers, *c.settings);
        ASSERT_TRUE(r.has_value()) << c.named;
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->error.code, -32003);
        EXPECT_FALSE(r->error.data.has_value());
        EXPECT_NE(r->error.message.find(c.named), std::string::npos) << r->error.message;
        EXPECT_EQ(r->log_line, "[bridge] " + r->error.message);
        EXPECT_EQ(r->log_line.find("s3cret"), std::string::npos) << "the token is never shown";
    }
}

TEST(CheckCaller, ShownValuesAreMadeSafe) {
    auto r = check_caller({{"evil\x1b[31m\x7f\xff.example" + std::string(300, 'x')}, {}, {}}, {});
    ASSERT_TRUE(r.has_value());
    for (unsigned char c : r->log_line) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << int(c);
    EXPECT_LT(r->log_line.size(), 400u);
    EXPECT_NE(r->log_line.find("evil?[31m?\xEF\xBF\xBD.example"), std::string::npos) << r->log_line;
}

TEST(Refusals, SizeAndCapacity) {
    Refusal body = body_too_large(2000000, 1048576);
    EXPECT_EQ(body.status, 413u);
    EXPECT_NE(body.error.message.find("2000000"), std::string::npos);
    EXPECT_NE(body.error.message.find("1048576"), std::string::npos);
    EXPECT_EQ(header_too_large(8192).status, 431u);
    Refusal cap = over_capacity(4, 4);
    EXPECT_EQ(cap.status, 503u);
    EXPECT_EQ(cap.error.code, -32000);
    EXPECT_NE(cap.error.message.find("VARDLEN_MAX_CONNECTIONS"), std::string::npos);
}

}  // namespace
}  // namespace vg
