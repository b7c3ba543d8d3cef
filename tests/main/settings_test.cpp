#include "main/settings.h"

#include <array>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/scoped_env.h"

namespace vg {
namespace {

using test::ScopedEnv;

const std::string kNoLocalAppData =
    "[bridge] term_root 参数缺失且 LOCALAPPDATA 不存在——无法定位用户目录，拒绝启动";

// The form read_settings gives a typed path.
std::string canon(const std::string& typed) {
    auto full = platform::full_path(typed);
    EXPECT_TRUE(full.has_value()) << typed;
    return full.value_or(typed);
}

std::string white_space_refusal(const std::string& term_root) {
    return "[bridge] term_root 含空格，MT5 /config: 参数不支持（登录会静默超时）：" + term_root +
           "——请改用无空格路径（如数据根的 dosdevices 专用盘符映射）";
}

TEST(PortWord, Table) {
    struct Case {
        const char* word;
        uint16_t port;
    } cases[] = {
        {"9001", 9001},
        {"+9001", 9001},
        {"--port=9001", 9001},
        {"--port=+9001", 9001},
        {"--port=--port=9001", 9001},
        {"0", 0},
        {"65535", 65535},
        {"0009001", 9001},
        {"65536", 8768},
        {"99999999999999999999", 8768},
        {"", 8768},
        {"-1", 8768},
        {"abc", 8768},
        {"++9001", 8768},
        {" 9001", 8768},
        {"9001 ", 8768},
        {"90o1", 8768},
        {"--port=", 8768},
        {"+", 8768},
        {"--PORT=9001", 8768},
        {"port=9001", 8768},
        {"9001--port=", 8768},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_port_word(c.word), c.port) << "word \"" << c.word << "\"";
    }
}

class ReadSettings : public ::testing::Test {
  protected:
    void SetUp() override { env_.set("PORT", std::nullopt).set("LOCALAPPDATA", local_); }
    std::string local_ = platform::path_join("base", "Local");
    ScopedEnv env_;
};

TEST_F(ReadSettings, DefaultsWithoutWords) {
    auto s = read_settings({});
    ASSERT_TRUE(s.has_value()) << s.error();
    EXPECT_EQ(s->port, 8768);
    EXPECT_EQ(s->deploy.template_dir, canon("C:\\Program Files\\MetaTrader 5"));
    EXPECT_EQ(s->deploy.term_root,
              canon(platform::path_join(platform::path_join(local_, "Vardlen"), "mt5-terminals")));
}

TEST_F(ReadSettings, PortFromWordOrEnvironment) {
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> env_port;
        uint16_t port;
    } cases[] = {
        {{}, "9001", 9001},
        {{}, "--port=9002", 9002},
        {{}, "abc", 8768},
        {{"9003"}, "9001", 9003},
        // A present 1st word decides, even when it is not a number.
        {{"abc"}, "9001", 8768},
        {{""}, "9001", 8768},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        env.set("PORT", c.env_port);
        auto s = read_settings(c.words);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->port, c.port)
            << "PORT=" << c.env_port.value_or("<unset>") << " words=" << c.words.size();
    }
}

TEST_F(ReadSettings, PositionsNeverShift) {
    // Two paths without a port word: the first is taken as the port word.
    auto s = read_settings({"D:\\MT5", "D:\\Terms"});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->port, 8768);
    EXPECT_EQ(s->deploy.template_dir, canon("D:\\Terms"));
    EXPECT_EQ(s->deploy.term_root,
              canon(platform::path_join(platform::path_join(local_, "Vardlen"), "mt5-terminals")));

    auto three = read_settings({"--port=9001", "T", "R", "ignored"});
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->port, 9001);
    EXPECT_EQ(three->deploy.template_dir, canon("T"));
    EXPECT_EQ(three->deploy.term_root, canon("R"));
}

TEST_F(ReadSettings, MissingLocalAppDataRefusesOnlyWhenNeeded) {
    for (std::optional<std::string> value :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv env;
        env.set("LOCALAPPDATA", value);
        for (const auto& words : std::vector<std::vector<std::string>>{{}, {"1"}, {"1", "T"}}) {
            auto s = read_settings(words);
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(s.error(), kNoLocalAppData);
        }
        // With a 3rd word LOCALAPPDATA is not read.
        EXPECT_TRUE(read_settings({"1", "T", "R"}).has_value());
    }
}

TEST_F(ReadSettings, TermRootWithWhiteSpaceIsRefused) {
    const char* roots[] = {
        "D:\\My Terms",        // U+0020
        "D:\\Terms\t",         // U+0009
        "D:\\Terms\xC2\xA0x",  // U+00A0
        "\xC2\x85"
        "D:\\T",                   // U+0085
        "D:\\终端\xE3\x80\x80根",  // U+3000
        "D:\\T\xE2\x80\xA8",       // U+2028
        "D:\\T\xE2\x81\x9F",       // U+205F
        "D:\\T\xE2\x80\x8A",       // U+200A
    };
    for (const char* root : roots) {
        auto s = read_settings({"1", "T", root});
        ASSERT_FALSE(s.has_value()) << root;
        EXPECT_EQ(s.error(), white_space_refusal(root));
    }
    // Not white space: U+200B (zero width space) and U+FEFF.
    EXPECT_TRUE(read_settings({"1", "T", "D:\\T\xE2\x80\x8Bx"}).has_value());
    EXPECT_TRUE(read_settings({"1", "T", "D:\\T\xEF\xBB\xBFx"}).has_value());
    // The template is not examined.
    EXPECT_TRUE(read_settings({"1", "C:\\Program Files\\MetaTrader 5", "D:\\T"}).has_value());
}

TEST_F(ReadSettings, DefaultTermRootWithWhiteSpaceIsRefused) {
    ScopedEnv env;
    const std::string local = "C:\\Users\\John Doe\\AppData\\Local";
    env.set("LOCALAPPDATA", local);
    auto s = read_settings({});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), white_space_refusal(platform::path_join(
                             platform::path_join(local, "Vardlen"), "mt5-terminals")));
}

// Both roots come out as full paths, whatever form they were typed in; a trailing separator,
// forward slashes or "." and ".." make no difference.
TEST_F(ReadSettings, RootsAreMadeFullPaths) {
    const std::string cwd = canon(".");
    const char sep = platform::path_separator();
    auto under_cwd = [&](std::string_view rest) { return cwd + sep + std::string(rest); };
    struct Case {
        std::string typed;
        std::string full;
    };
    std::vector<Case> cases = {
        {"terms", under_cwd("terms")},
        {"terms/", under_cwd("terms")},
        {"./a/../terms", under_cwd("terms")},
        {"a//b", under_cwd("a") + sep + "b"},
    };
#ifdef _WIN32
    cases.push_back({"D:/Terms/x/", "D:\\Terms\\x"});
    cases.push_back({"D:\\Terms\\", "D:\\Terms"});
    cases.push_back({"D:\\", "D:\\"});
    cases.push_back({"D:/", "D:\\"});
#else
    cases.push_back({"/srv/terms/", "/srv/terms"});
    cases.push_back({"/srv//terms/./", "/srv/terms"});
    cases.push_back({"/", "/"});
#endif
    for (const Case& c : cases) {
        auto s = read_settings({"1", c.typed, c.typed});
        ASSERT_TRUE(s.has_value()) << c.typed << ": " << s.error();
        EXPECT_EQ(s->deploy.template_dir, c.full) << c.typed;
        EXPECT_EQ(s->deploy.term_root, c.full) << c.typed;
    }
    // The white-space refusal comes first and quotes the root as typed.
    auto spaced = read_settings({"1", "T", "my terms/"});
    ASSERT_FALSE(spaced.has_value());
    EXPECT_EQ(spaced.error(), white_space_refusal("my terms/"));
    // An empty root names no directory.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"1", "", "R"}, {"1", "T", ""}}) {
        auto empty = read_settings(words);
        ASSERT_FALSE(empty.has_value());
        EXPECT_TRUE(empty.error().starts_with(words[1].empty() ? "[bridge] template 无法转为完整路径"
                                                               : "[bridge] term_root 无法转为完整路径"))
            << empty.error();
    }
}

// Past loopback only with a token; an address that is none refuses the start too.
TEST_F(ReadSettings, ListenAddress) {
    struct Case {
        std::optional<std::string> listen;
        std::optional<std::string> token;
        const char* address;  // nullptr: refused
        const char* refusal = "";
    } cases[] = {
        {std::nullopt, std::nullopt, "127.0.0.1"},
        {"", std::nullopt, "127.0.0.1"},
        {" 127.0.0.1 ", std::nullopt, "127.0.0.1"},
        {"::1", std::nullopt, "::1"},
        {"0.0.0.0", "t0k", "0.0.0.0"},
        {"::", "t0k", "::"},
        {"10.1.2.3", "t0k", "10.1.2.3"},
        {"0.0.0.0", std::nullopt, nullptr,
         "[bridge] VARDLEN_LISTEN=0.0.0.0 超出本机回环，须同时设置 VARDLEN_TOKEN"},
        {"0.0.0.0", "", nullptr, "超出本机回环，须同时设置 VARDLEN_TOKEN"},
        {"127.0.0.2", std::nullopt, nullptr, "超出本机回环"},
        {"localhost", "t0k", nullptr, "[bridge] VARDLEN_LISTEN \"localhost\" 不是 IPv4/IPv6 地址"},
        {"0.0.0.0:8768", "t0k", nullptr, "不是 IPv4/IPv6 地址"},
        {"256.1.1.1", "t0k", nullptr, "不是 IPv4/IPv6 地址"},
        {"[::1]:8768", "t0k", nullptr, "不是 IPv4/IPv6 地址"},
        {"::1%1", "t0k", nullptr, "不是 IPv4/IPv6 地址"},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        env.set("VARDLEN_LISTEN", c.listen).set("VARDLEN_TOKEN", c.token);
        auto s = read_settings({});
        const std::string label = "VARDLEN_LISTEN=" + c.listen.value_or("<unset>") +
                                  " VARDLEN_TOKEN=" + c.token.value_or("<unset>");
        if (c.address != nullptr) {
            ASSERT_TRUE(s.has_value()) << label << ": " << s.error();
            EXPECT_EQ(s->listen, c.address) << label;
        } else {
            ASSERT_FALSE(s.has_value()) << label;
            EXPECT_NE(s.error().find(c.refusal), std::string::npos) << label << ": " << s.error();
            EXPECT_EQ(s.error().find('\n'), std::string::npos) << "one line";
        }
    }
    EXPECT_EQ(url_authority("0.0.0.0", 8768), "0.0.0.0:8768");
    EXPECT_EQ(url_authority("::", 1), "[::]:1");
}

TEST(SecuritySettings, FromEnvironment) {
    {
        ScopedEnv env;
        env.set("VARDLEN_ALLOWED_ORIGINS", std::nullopt)
            .set("VARDLEN_ALLOWED_HOSTS", std::nullopt)
            .set("VARDLEN_TOKEN", std::nullopt)
            .set("VARDLEN_MAX_CONNECTIONS", std::nullopt);
        std::vector<std::string> warnings;
        SecuritySettings s = read_security_settings(&warnings);
        EXPECT_TRUE(s.allowed_origins.empty());
        EXPECT_TRUE(s.allowed_hosts.empty());
        EXPECT_TRUE(s.token.empty());
        EXPECT_EQ(s.max_connections, 1024u);
        EXPECT_TRUE(warnings.empty());
    }
    {
        ScopedEnv env;
        env.set("VARDLEN_ALLOWED_ORIGINS", "http://a:1, https://b ,,http://C")
            .set("VARDLEN_ALLOWED_HOSTS", " shard1,vardlen-gate-0.vardlen-gate ,")
            .set("VARDLEN_TOKEN", "t0k")
            .set("VARDLEN_MAX_CONNECTIONS", "7");
        SecuritySettings s = read_security_settings();
        EXPECT_EQ(s.allowed_origins,
                  (std::vector<std::string>{"http://a:1", "https://b", "http://C"}));
        EXPECT_EQ(s.allowed_hosts,
                  (std::vector<std::string>{"shard1", "vardlen-gate-0.vardlen-gate"}));
        EXPECT_EQ(s.token, "t0k");
        EXPECT_EQ(s.max_connections, 7u);
    }
}

TEST(SecuritySettings, UnusableConnectionCapFallsBackWithAWarning) {
    for (const char* value : {"0", "-5", "abc", "12x", "99999999999"}) {
        ScopedEnv env;
        env.set("VARDLEN_MAX_CONNECTIONS", value);
        std::vector<std::string> warnings;
        EXPECT_EQ(read_security_settings(&warnings).max_connections, 1024u) << value;
        ASSERT_EQ(warnings.size(), 1u) << value;
        EXPECT_TRUE(warnings[0].starts_with("[bridge] VARDLEN_MAX_CONNECTIONS")) << warnings[0];
    }
}

TEST(EventSettings, FromEnvironment) {
    const char* const names[] = {"VARDLEN_EVENT_POLL_MS", "VARDLEN_MAX_STREAMS",
                                 "VARDLEN_STREAM_QUEUE", "VARDLEN_EVENT_MAX_BATCH",
                                 "VARDLEN_EVENT_WRITE_SHARE"};
    struct Case {
        const char* what;
        std::array<std::optional<std::string>, 5> env;
        std::array<uint64_t, 5> expected;
    };
    const Case cases[] = {
        {"defaults", {}, {20, 256, 10000, 10, 100}},
        {"set", {"5", "3", "400", "1", "25"}, {5, 3, 400, 1, 25}},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        for (size_t i = 0; i < c.env.size(); ++i) env.set(names[i], c.env[i]);
        const EventSettings s = read_event_settings();
        const std::array<uint64_t, 5> got = {s.poll_ms, s.max_streams, s.queue_events,
                                             s.max_batch_rounds, s.write_share};
        EXPECT_EQ(got, c.expected) << c.what;
    }
    {
        ScopedEnv env;
        env.set("VARDLEN_EVENT_MAX_BATCH", "0");
        std::vector<std::string> warnings;
        EXPECT_EQ(read_event_settings(&warnings).max_batch_rounds, 10u);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].starts_with("[bridge] VARDLEN_EVENT_MAX_BATCH")) << warnings[0];
    }
}

TEST(ProbeTimeout, FromEnvironment) {
    struct Case {
        std::optional<std::string> value;
        uint64_t expected;
        size_t warnings;
    } cases[] = {{std::nullopt, 1000, 0}, {"250", 250, 0}, {" 20000 ", 20000, 0},
                 {"0", 1000, 1},          {"-5", 1000, 1}, {"1s", 1000, 1}};
    for (const Case& c : cases) {
        ScopedEnv env;
        env.set("VARDLEN_PROBE_TIMEOUT_MS", c.value);
        std::vector<std::string> warnings;
        EXPECT_EQ(read_probe_timeout_ms(&warnings), c.expected) << c.value.value_or("unset");
        ASSERT_EQ(warnings.size(), c.warnings) << c.value.value_or("unset");
        if (c.warnings) {
            EXPECT_EQ(warnings[0], "[bridge] VARDLEN_PROBE_TIMEOUT_MS 不是正整数——使用默认值 1000");
        }
    }
}

}  // namespace
}  // namespace vg
