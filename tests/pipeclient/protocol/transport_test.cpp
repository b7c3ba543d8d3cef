// The named-pipe transport and the typed client against an in-process fake terminal.
#include "pipeclient/protocol/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "pipeclient/client/decoders.h"
#include "pipeclient/client/encoders.h"
#include "pipeclient/client/mt5_client.h"
#include "pipeclient/wire_fixtures.h"
#include "support/fake_terminal.h"
#include "support/testutil.h"

namespace vg {
namespace {

using test::FakeReply;
using test::FakeTerminal;
using test::hex;
using test::with_handshake;

// Lowers the pipe time limit for one test and restores it.
class ScopedPipeTimeout {
  public:
    explicit ScopedPipeTimeout(uint32_t ms) { set_pipe_timeout_ms_for_tests(ms); }
    ~ScopedPipeTimeout() { set_pipe_timeout_ms_for_tests(0); }
};

NamedPipeClient open_or_die(const FakeTerminal& term) {
    auto c = NamedPipeClient::open(term.path());
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
}

TEST(Transport, RequestFramesAreByteExact) {
    FakeTerminal term([](uint32_t, std::string_view) { return FakeReply(""); });
    ASSERT_TRUE(term.ok());
    NamedPipeClient c = open_or_die(term);
    ASSERT_TRUE(c.send(180, ""));
    ASSERT_TRUE(c.send(0x01020304, hex("AA BB CC")));
    const auto got = term.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frame, hex("04 00 00 00 B4 00 00 00"));
    EXPECT_EQ(got[1].frame, hex("07 00 00 00 04 03 02 01 AA BB CC"));
}

// What the fake sends back, and what send() makes of it.
TEST(Transport, AnswerShapes) {
    const std::string big(200 * 1024 + 3, 'b');  // beyond the first 64 KiB read
    struct Case {
        const char* what;
        FakeReply reply;
        std::string payload;  // expected on success
        std::string error;    // expected display text prefix on failure
    } cases[] = {
        {"N = 8: empty payload", FakeReply(""), "", ""},
        {"small payload", FakeReply("xyz"), "xyz", ""},
        {"large payload", FakeReply(big), big, ""},
        {"in pieces", FakeReply::in_pieces(std::string(5000, 'p'), 1200), std::string(5000, 'p'),
         ""},
        {"length and header split", FakeReply::in_pieces("hello", 3), "hello", ""},
        {"N = 7", FakeReply::raw(hex("07 00 00 00 00 00 00 00 00 00 00")), "",
         "Invalid response: Payload too small: 7 bytes"},
        {"N = 0", FakeReply::raw(hex("00 00 00 00")), "",
         "Invalid response: Payload too small: 0 bytes"},
        {"N above 1 GiB", FakeReply::raw(hex("01 00 00 40 00 00 00 00 00 00 00 00")), "",
         "Invalid response: Answer too large: 1073741825 bytes"},
        {"closed mid-body", FakeReply::close_after(std::string(100, 'c'), 50), "", "IO error: "},
        {"closed mid-length", FakeReply::close_after("abc", 2), "", "IO error: "},
        {"closed without answer", FakeReply::close(), "", "IO error: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeTerminal term([&](uint32_t, std::string_view) { return c.reply; });
        ASSERT_TRUE(term.ok());
        NamedPipeClient client = open_or_die(term);
        auto r = client.send(7, "q");
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, c.payload);
            EXPECT_FALSE(client.is_broken());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error);
            EXPECT_TRUE(client.is_broken());
        }
    }
}

TEST(Transport, AnswersFollowRequestsInOrder) {
    FakeTerminal term([](uint32_t cmd, std::string_view payload) {
        return FakeReply(std::to_string(cmd) + ":" + std::string(payload));
    });
    NamedPipeClient c = open_or_die(term);
    for (uint32_t i = 0; i < 20; ++i) {
        auto r = c.send(i, std::string(i * 1000, 'x'));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, std::to_string(i) + ":" + std::string(i * 1000, 'x'));
    }
}

// After a failure the connection is out of step: a late answer to the failed request must not
// be taken for the next one's, so later sends fail without touching the pipe.
TEST(Transport, BrokenConnectionRefusesLaterSends) {
    FakeTerminal term([](uint32_t cmd, std::string_view) {
        if (cmd == 1) return FakeReply::raw(hex("05 00 00 00"));
        return FakeReply("fine");
    });
    NamedPipeClient c = open_or_die(term);
    auto first = c.send(1, "");
    ASSERT_FALSE(first);
    auto second = c.send(2, "");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), first.error().display());
    EXPECT_EQ(term.requests(), 1u);
}

// Requests asked on several connections first and answered afterwards, in any order: each
// answer is its own request's.
TEST(Transport, SplitExchangesOnSeveralConnections) {
    FakeTerminal term([](uint32_t cmd, std::string_view payload) {
        return FakeReply(std::to_string(cmd) + ":" + std::string(payload));
    });
    std::vector<NamedPipeClient> conns;
    for (int i = 0; i < 3; ++i) conns.push_back(open_or_die(term));
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(conns[i].ask(i, std::string(i + 1, 'q')));
        EXPECT_TRUE(conns[i].is_broken()) << "an answer owed: not to be lent to anyone else";
    }
    ASSERT_TRUE(test::wait_until([&] { return conns[1].answer_ready(); }));
    for (uint32_t i = 3; i-- > 0;) {
        auto r = conns[i].answer();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, std::to_string(i) + ":" + std::string(i + 1, 'q'));
        EXPECT_FALSE(conns[i].is_broken());
        EXPECT_FALSE(conns[i].answer_ready());
        ASSERT_TRUE(conns[i].send(9, "x"));  // and in step for the next exchange
    }
}

// Misuse of the halves: an answer read with nothing owed is refused and changes nothing; a
// second request before the first answer breaks the connection (the answers would be mixed up).
TEST(Transport, SplitExchangeMisuse) {
    FakeTerminal term([](uint32_t, std::string_view) { return FakeReply("a"); });
    NamedPipeClient c = open_or_die(term);
    auto none = c.answer();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "Protocol error: No answer is owed");
    EXPECT_FALSE(c.is_broken());
    ASSERT_TRUE(c.send(1, ""));

    ASSERT_TRUE(c.ask(1, ""));
    auto twice = c.ask(2, "");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().display(),
              "Protocol error: A request was asked before the previous answer was read");
    EXPECT_TRUE(c.is_broken());
    EXPECT_FALSE(c.answer());
    EXPECT_FALSE(c.send(1, ""));
}

TEST(Transport, SilentTerminalTimesOut) {
    ScopedPipeTimeout limit(200);
    FakeTerminal term([](uint32_t, std::string_view) { return FakeReply::hang(); });
    NamedPipeClient c = open_or_die(term);
    auto r = c.send(180, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Mt5Error::Kind::Io);
    EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error().display();
    EXPECT_TRUE(c.is_broken());
}

TEST(Transport, TimeoutComesFromTheEnvironmentWithADefault) {
    // Read once per process; whatever the environment held, it is a positive value.
    EXPECT_GT(pipe_timeout_ms(), 0u);
    {
        ScopedPipeTimeout limit(1234);
        EXPECT_EQ(pipe_timeout_ms(), 1234u);
    }
    if (!platform::get_env("VARDLEN_PIPE_TIMEOUT_MS")) {
        EXPECT_EQ(pipe_timeout_ms(), 60000u);
    }
}

TEST(Transport, NoSuchPipeFailsWithTheConnectText) {
    const std::string path = test::fresh_pipe_path();
    auto c = NamedPipeClient::open(path);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Mt5Error::Kind::ConnectionFailed);
    const std::string want = "Connection failed: Failed to connect to pipe: " + path + " (";
    const std::string got = c.error().display();
    EXPECT_EQ(got.substr(0, want.size()), want);
    EXPECT_EQ(got.back(), ')');
    EXPECT_NE(got.find("(os error "), std::string::npos);
}

// ---- Mt5Client over the transport -------------------------------------------------------------

TEST(Mt5Client, RequestFramesOfTheOperations) {
    FakeTerminal term(with_handshake(4410, [](uint32_t, std::string_view) {
        return FakeReply(hex("00 00 00 00"));  // a zero count / empty list for every command
    }));
    Mt5Client c;
    ASSERT_TRUE(c.initialize(term.path()));
    const std::string eurusd = hex("06 00 00 00 45 00 55 00 52 00 55 00 53 00 44 00");
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string frame;
    } cases[] = {
        {"orders_get without symbol", [&] { (void)c.orders_get(std::nullopt); },
         hex("04 00 00 00 83 00 00 00")},
        {"orders_get EURUSD", [&] { (void)c.orders_get("EURUSD"); },
         hex("14 00 00 00 83 00 00 00") + eurusd},
        {"positions_get", [&] { (void)c.positions_get(std::nullopt); },
         hex("04 00 00 00 79 00 00 00")},
        {"copy_rates_from_pos", [&] { (void)c.copy_rates_from_pos("EURUSD", 16385, 0, 10); },
         hex("20 00 00 00 6C 00 00 00") + eurusd + hex("01 40 00 00 00 00 00 00 0A 00 00 00")},
        {"symbol_select", [&] { (void)c.symbol_select("EURUSD", true); },
         hex("15 00 00 00 AB 00 00 00") + eurusd + hex("01")},
        {"symbols_total", [&] { (void)c.symbols_total(); }, hex("04 00 00 00 AD 00 00 00")},
        {"history_deals_get", [&] { (void)c.history_deals_get(1, 2); },
         hex("14 00 00 00 97 00 00 00 01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00")},
        {"order_send", [&] { (void)c.order_send(TradeRequest{}); },
         hex("EC 00 00 00 A1 00 00 00") + std::string(232, '\0')},
    };
    for (const auto& k : cases) {
        const size_t before = term.received().size();
        k.call();
        const auto got = term.received();
        ASSERT_EQ(got.size(), before + 1) << k.what;
        EXPECT_EQ(got.back().frame, k.frame) << k.what;
    }
}

TEST(Mt5Client, HandshakeAndBuild) {
    const int32_t next_build = 4410;
    std::atomic<bool> short_answer{false};
    FakeTerminal term([&](uint32_t cmd, std::string_view) {
        if (cmd != cmd::kHandshake) return FakeReply("");
        if (short_answer) return FakeReply(hex("01 02 03"));
        return FakeReply(encode_handshake_answer(next_build));
    });
    Mt5Client c;
    EXPECT_EQ(c.build(), 0);
    ASSERT_TRUE(c.initialize(term.path()));
    EXPECT_EQ(term.received()[0].frame,
              hex("10 00 00 00 04 00 00 00 03 00 00 00 02 00 00 00 47 00 6F 00"));
    EXPECT_EQ(c.build(), 4410);
    // A handshake answer shorter than 4 bytes succeeds and keeps the build.
    short_answer = true;
    ASSERT_TRUE(c.initialize(term.path()));
    EXPECT_EQ(c.build(), 4410);
    EXPECT_FALSE(c.pipe_broken());
}

TEST(Mt5Client, NotInitializedSendsNothing) {
    Mt5Client c;
    EXPECT_FALSE(c.pipe_broken());
    EXPECT_EQ(c.terminal_info().error().display(), "MT5 not initialized");
    EXPECT_EQ(c.account_info().error().display(), "MT5 not initialized");
    EXPECT_EQ(c.order_send(TradeRequest{}).error().kind, Mt5Error::Kind::NotInitialized);
    EXPECT_EQ(c.copy_ticks_range("EURUSD", 0, 1, 2).error().kind, Mt5Error::Kind::NotInitialized);
}

TEST(Mt5Client, FailedOpenKeepsTheOldConnection) {
    TerminalInfo info;
    info.connected = true;
    FakeTerminal term(with_handshake(1, [&](uint32_t cmd, std::string_view) {
        return FakeReply(cmd == cmd::kTerminalInfo ? encode_terminal_info_answer(info) : "");
    }));
    Mt5Client c;
    ASSERT_TRUE(c.initialize(term.path()));
    auto again = c.initialize(test::fresh_pipe_path());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Mt5Error::Kind::ConnectionFailed);
    auto t = c.terminal_info();
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_TRUE(t->connected);
}

TEST(Mt5Client, FailedHandshakeLeavesABrokenConnection) {
    FakeTerminal term([](uint32_t, std::string_view) { return FakeReply::close(); });
    Mt5Client c;
    auto r = c.initialize(term.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Mt5Error::Kind::Io);
    EXPECT_TRUE(c.pipe_broken());
    // The connection stays installed: operations fail in the transport, not as uninitialized.
    EXPECT_EQ(c.terminal_info().error().kind, Mt5Error::Kind::Io);
}

TEST(Mt5Client, DecodesWhatTheTerminalSends) {
    AccountInfo acct;
    acct.login = 5001;
    acct.server = "Broker-Demo";
    Rate bar{1700000000, 1, 2, 0.5, 1.5, 10, 2, 0};
    const std::vector<Rate> bars{bar, bar};
    FakeTerminal term(with_handshake(1, [&](uint32_t cmd, std::string_view payload) {
        switch (cmd) {
            case cmd::kAccountInfo:
                return FakeReply(encode_account_info_answer(acct));
            case cmd::kCopyRatesRange:
                return FakeReply(encode_rates_answer(bars));
            case cmd::kSymbolInfo:
                return FakeReply("");  // unknown symbol
            case cmd::kOrderSend:
                // Echo the request's comment back in the result.
                return FakeReply(encode_order_send_result(
                    OrderSendResult{10009, 1, 2, 0.1, 1.1, 1.0, 1.2,
                                    decode_trade_request(payload)->comment, 7, 0}));
        }
        return FakeReply("");
    }));
    Mt5Client c;
    ASSERT_TRUE(c.initialize(term.path()));
    auto a = c.account_info();
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(a->login, 5001);
    EXPECT_EQ(a->server, "Broker-Demo");
    auto r = c.copy_rates_range("EURUSD", 16385, 0, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2u);
    auto s = c.symbol_info("NOPE");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->has_value());
    TradeRequest q;
    q.comment = "大单";
    auto o = c.order_send(q);
    ASSERT_TRUE(o) << o.error().display();
    EXPECT_EQ(o->comment, "大单");
    auto t = c.terminal_info();  // the fake answers "" here
    EXPECT_EQ(t.error().display(), "Invalid response: Response too short");
}

}  // namespace
}  // namespace vg
