// Answer decoders against byte fixtures laid out by the record offset tables, and the encoders
// that the simulator and other tests build answers with.
#include "pipeclient/client/decoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "pipeclient/client/encoders.h"
#include "pipeclient/wire_fixtures.h"

namespace vg {
namespace {

using test::filled;
using test::hex;
using test::poke;
using test::poke_text;

// "Invalid response: <text>" of a failed result, "" on success.
template <typename T>
std::string error_of(const Mt5Result<T>& r) {
    return r ? std::string() : r.error().display();
}

std::string with_count(uint32_t n, std::string records) {
    std::string out(4, '\0');
    poke(out, 0, n);
    return out + records;
}

// ---- Terminal and account -------------------------------------------------------------------

std::string terminal_fixture(size_t size) {
    std::string b(size, '\0');
    for (size_t i : {2, 3, 4, 5, 10, 11, 16, 17, 18, 19, 20, 23, 31}) b[i] = '\xEE';
    poke<uint16_t>(b, 0, 4410);
    b[6] = 1;     // connected
    b[7] = 0;     // dlls_allowed
    b[8] = 0x7F;  // trade_allowed: any non-zero byte
    b[9] = 1;     // tradeapi_disabled
    poke<uint32_t>(b, 12, 100000);
    poke<uint16_t>(b, 21, 35);
    poke<double>(b, 32, 0.25);
    return b;
}

TEST(TerminalInfo, NumbersAndFlagsByOffset) {
    auto t = decode_terminal_info(terminal_fixture(40));
    ASSERT_TRUE(t) << error_of(t);
    EXPECT_EQ(t->build, 4410);
    EXPECT_TRUE(t->connected);
    EXPECT_FALSE(t->dlls_allowed);
    EXPECT_TRUE(t->trade_allowed);
    EXPECT_TRUE(t->tradeapi_disabled);
    EXPECT_EQ(t->maxbars, 100000);
    EXPECT_EQ(t->ping_last, 35);
    EXPECT_EQ(t->retransmission, 0.25);
    // 40 bytes: every text lies beyond the end.
    for (const std::string* s :
         {&t->company, &t->name, &t->language, &t->path, &t->data_path, &t->commondata_path}) {
        EXPECT_EQ(*s, "");
    }
    EXPECT_EQ(error_of(decode_terminal_info(terminal_fixture(39))),
              "Invalid response: Response too short");
}

TEST(TerminalInfo, OpenTextsAt520ByteSteps) {
    std::string b = terminal_fixture(3161);
    poke_text(b, 41, u"MetaQuotes Ltd.");
    poke_text(b, 561, u"MetaTrader 5");
    poke_text(b, 1081, u"Chinese (Simplified)");
    poke_text(b, 1601, uR"(C:\MT5)");
    poke_text(b, 2121, uR"(C:\MT5\data)");
    poke_text(b, 2641, u"\x4E2D\x6587");
    auto t = decode_terminal_info(b);
    ASSERT_TRUE(t) << error_of(t);
    EXPECT_EQ(t->company, "MetaQuotes Ltd.");
    EXPECT_EQ(t->name, "MetaTrader 5");
    EXPECT_EQ(t->language, "Chinese (Simplified)");
    EXPECT_EQ(t->path, R"(C:\MT5)");
    EXPECT_EQ(t->data_path, R"(C:\MT5\data)");
    EXPECT_EQ(t->commondata_path, "中文");
}

TEST(TerminalInfo, TextWithoutNulRunsIntoTheNextField) {
    std::string b = terminal_fixture(3161);
    poke_text(b, 41, std::u16string(260, u'A'), false);  // fills company's 520 bytes
    poke_text(b, 561, u"Next");
    auto t = decode_terminal_info(b);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->company, std::string(260, 'A') + "Next");
    EXPECT_EQ(t->name, "Next");

    // A short answer that cuts a text: it ends at the last whole unit.
    std::string cut = terminal_fixture(41 + 7);
    poke_text(cut, 41, u"abc", false);
    cut[47] = 'x';
    EXPECT_EQ(decode_terminal_info(cut)->company, "abc");
}

std::string account_fixture() {
    std::string b = filled(851);
    poke<int64_t>(b, 0, 51234567);
    poke<int32_t>(b, 8, 2);
    poke<int32_t>(b, 12, 500);
    poke<int32_t>(b, 16, -7);  // sign-extended into the 64-bit field
    b[24] = 1;
    b[25] = 0;
    poke<int32_t>(b, 26, 2);
    poke<int32_t>(b, 30, 2);
    b[34] = 1;
    poke<double>(b, 35, 10000.5);
    poke<double>(b, 51, -12.25);
    poke<double>(b, 59, 9988.25);
    poke<double>(b, 67, 100.0);
    poke<double>(b, 75, 9888.25);
    poke<double>(b, 83, 9988.25);
    poke_text(b, 147, u"Zhang San");
    poke_text(b, 403, u"Broker-Demo");
    poke_text(b, 531, u"USD");
    poke_text(b, 595, std::u16string(128, u'C'), false);  // ends exactly at the answer's end
    return b;
}

TEST(AccountInfo, FieldsByOffset) {
    auto a = decode_account_info(account_fixture());
    ASSERT_TRUE(a) << error_of(a);
    EXPECT_EQ(a->login, 51234567);
    EXPECT_EQ(a->trade_mode, 2);
    EXPECT_EQ(a->leverage, 500);
    EXPECT_EQ(a->limit_orders, -7);
    EXPECT_TRUE(a->trade_allowed);
    EXPECT_FALSE(a->trade_expert);
    EXPECT_EQ(a->margin_mode, 2);
    EXPECT_EQ(a->currency_digits, 2);
    EXPECT_TRUE(a->fifo_close);
    EXPECT_EQ(a->balance, 10000.5);
    EXPECT_EQ(a->profit, -12.25);
    EXPECT_EQ(a->equity, 9988.25);
    EXPECT_EQ(a->margin, 100.0);
    EXPECT_EQ(a->margin_free, 9888.25);
    EXPECT_EQ(a->margin_level, 9988.25);
    EXPECT_EQ(a->name, "Zhang San");
    EXPECT_EQ(a->server, "Broker-Demo");
    EXPECT_EQ(a->currency, "USD");
    EXPECT_EQ(a->company, std::string(128, 'C'));
}

TEST(AccountInfo, LengthBoundaries) {
    struct Case {
        size_t size;
        std::string error;
    } cases[] = {
        {0, "Invalid response: Response too short"},
        {7, "Invalid response: Response too short"},
        {8, "Invalid response: Response too short for strings: 8 < 147"},
        {147, "Invalid response: Response too short for strings: 147 < 147"},
        {148, "Invalid response: Failed to read strings"},
        {850, "Invalid response: Failed to read strings"},
        {851, ""},
        {900, ""},
    };
    const std::string full = account_fixture() + std::string(49, '\0');
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode_account_info(full.substr(0, c.size))), c.error)
            << "size " << c.size;
    }
}

// ---- Symbols and market data ----------------------------------------------------------------

std::string symbol_fixture(std::u16string_view name) {
    std::string b = filled(2993);
    b[6] = 1;
    poke<uint32_t>(b, 63, 5);
    poke<uint32_t>(b, 125, 3);
    poke<double>(b, 145, 1.08501);
    poke<double>(b, 169, 1.08512);
    poke<double>(b, 249, 0.00001);
    poke<double>(b, 257, 1.0);
    poke<double>(b, 281, 0.00001);
    poke<double>(b, 289, 100000.0);
    poke<double>(b, 321, 0.01);
    poke<double>(b, 329, 500.0);
    poke<double>(b, 337, 0.01);
    poke_text(b, 753, u"EUR");
    poke_text(b, 785, u"USD");
    poke_text(b, 817, u"EUR");
    poke_text(b, 1361, u"Euro vs US Dollar");
    poke_text(b, 2929, name);
    return b;
}

void expect_eurusd(const SymbolInfo& s, const std::string& name) {
    EXPECT_EQ(s.symbol, name);
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.digits, 5u);
    EXPECT_EQ(s.trade_fill_flags, 3u);
    EXPECT_EQ(s.bid, 1.08501);
    EXPECT_EQ(s.ask, 1.08512);
    EXPECT_EQ(s.point, 0.00001);
    EXPECT_EQ(s.trade_tick_value, 1.0);
    EXPECT_EQ(s.trade_tick_size, 0.00001);
    EXPECT_EQ(s.trade_contract_size, 100000.0);
    EXPECT_EQ(s.volume_min, 0.01);
    EXPECT_EQ(s.volume_max, 500.0);
    EXPECT_EQ(s.volume_step, 0.01);
    EXPECT_EQ(s.currency_base, "EUR");
    EXPECT_EQ(s.currency_profit, "USD");
    EXPECT_EQ(s.currency_margin, "EUR");
    EXPECT_EQ(s.description, "Euro vs US Dollar");
}

TEST(SymbolInfo, RecordByOffsetAndItsLength) {
    const std::string rec = symbol_fixture(u"EURUSD");
    auto s = decode_symbol_info(rec);
    ASSERT_TRUE(s) << error_of(s);
    ASSERT_TRUE(s->has_value());
    expect_eurusd(**s, "EURUSD");

    auto extra = decode_symbol_info(rec + "trailing");
    ASSERT_TRUE(extra && extra->has_value());
    EXPECT_EQ((*extra)->symbol, "EURUSD");

    EXPECT_EQ(error_of(decode_symbol_info(rec.substr(0, 2992))),
              "Invalid response: Failed to read symbol info");
    auto unknown = decode_symbol_info("");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->has_value());
}

TEST(Symbols, ListIsAllOrNothing) {
    const std::string a = symbol_fixture(u"EURUSD"), b = symbol_fixture(u"GBPUSD");
    auto two = decode_symbols(with_count(2, a + b));
    ASSERT_TRUE(two) << error_of(two);
    ASSERT_EQ(two->size(), 2u);
    expect_eurusd((*two)[0], "EURUSD");
    EXPECT_EQ((*two)[1].symbol, "GBPUSD");

    struct Case {
        std::string payload;
        std::string error;
    } cases[] = {
        {"", "Invalid response: Response too short"},
        {hex("02 00 00"), "Invalid response: Response too short"},
        {with_count(2, a), "Invalid response: Failed to read symbol info"},
        {with_count(2, a + b.substr(0, 100)), "Invalid response: Failed to read symbol info"},
        {with_count(0xFFFFFFFF, a), "Invalid response: Failed to read symbol info"},
        {with_count(0, ""), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(decode_symbols(c.payload)), c.error) << c.payload.size() << " bytes";
    }
}

TEST(Counts, AndSymbolSelect) {
    EXPECT_EQ(*decode_count(hex("2A 00 00 00 FF")), 42u);
    EXPECT_EQ(*decode_count(hex("FF FF FF FF")), 0xFFFFFFFFu);
    EXPECT_EQ(error_of(decode_count(hex("2A 00 00"))), "Invalid response: Response too short");

    struct Case {
        std::string payload;
        std::optional<bool> selected;  // nullopt: "Response too short"
    } cases[] = {
        {"", true},
        {hex("01"), std::nullopt},
        {hex("01 00 00"), std::nullopt},
        {hex("00 00 00 00"), false},
        {hex("01 00 00 00"), true},
        {hex("00 00 00 80"), true},
        {hex("00 00 00 00 01"), false},
    };
    for (const auto& c : cases) {
        auto r = decode_symbol_select(c.payload);
        if (c.selected) {
            ASSERT_TRUE(r) << c.payload.size() << " bytes";
            EXPECT_EQ(*r, *c.selected) << c.payload.size() << " bytes";
        } else {
            EXPECT_EQ(error_of(r), "Invalid response: Response too short");
        }
    }
}

std::string tick_fixture(int64_t time) {
    std::string b = filled(60);
    poke<int64_t>(b, 0, time);
    poke<double>(b, 8, 1.1);
    poke<double>(b, 16, 1.2);
    poke<double>(b, 24, 1.15);
    poke<uint64_t>(b, 32, 7);
    poke<int64_t>(b, 40, time * 1000 + 123);
    poke<uint32_t>(b, 48, 6);
    poke<double>(b, 52, 7.5);
    return b;
}

TEST(Tick, RecordByOffset) {
    auto t = decode_tick(tick_fixture(1700000000));
    ASSERT_TRUE(t && t->has_value()) << error_of(t);
    const Tick& k = **t;
    EXPECT_EQ(k.time, 1700000000);
    EXPECT_EQ(k.bid, 1.1);
    EXPECT_EQ(k.ask, 1.2);
    EXPECT_EQ(k.last, 1.15);
    EXPECT_EQ(k.volume, 7u);
    EXPECT_EQ(k.time_msc, 1700000000123);
    EXPECT_EQ(k.flags, 6u);
    EXPECT_EQ(k.volume_real, 7.5);

    EXPECT_FALSE(decode_tick("")->has_value());
    EXPECT_EQ(error_of(decode_tick(tick_fixture(1).substr(0, 59))),
              "Invalid response: Failed to read tick info");
}

std::string rate_fixture(int64_t time) {
    std::string b = filled(60);
    poke<int64_t>(b, 0, time);
    poke<double>(b, 8, 1.0);
    poke<double>(b, 16, 2.0);
    poke<double>(b, 24, 0.5);
    poke<double>(b, 32, 1.5);
    poke<uint64_t>(b, 40, 1234);
    poke<int32_t>(b, 48, -3);
    poke<uint64_t>(b, 52, 99);
    return b;
}

TEST(Series, RatesByOffset) {
    auto r = decode_rates(with_count(1, rate_fixture(1700000000)));
    ASSERT_TRUE(r && r->size() == 1) << error_of(r);
    const Rate& x = (*r)[0];
    EXPECT_EQ(x.time, 1700000000);
    EXPECT_EQ(x.open, 1.0);
    EXPECT_EQ(x.high, 2.0);
    EXPECT_EQ(x.low, 0.5);
    EXPECT_EQ(x.close, 1.5);
    EXPECT_EQ(x.tick_volume, 1234u);
    EXPECT_EQ(x.spread, -3);
    EXPECT_EQ(x.real_volume, 99u);
}

// Rates and ticks share the lenient list rule: whole records present, never an error past the
// count, and no room reserved for an announced count the answer cannot hold.
TEST(Series, PartialAndEmptyLists) {
    std::string bars;
    for (int i = 0; i < 4; ++i) bars += rate_fixture(1000 + i);
    struct Case {
        const char* what;
        std::string payload;
        size_t records;
        std::string error;
    } cases[] = {
        {"too short", hex("05 00 00"), 0, "Invalid response: Response too short"},
        {"n = 0", with_count(0, ""), 0, ""},
        {"n = 0, bytes follow", with_count(0, bars), 0, ""},
        {"5 announced, 3.5 present", with_count(5, bars.substr(0, 210)), 3, ""},
        {"2 announced, 4 present", with_count(2, bars), 2, ""},
        {"4 exactly", with_count(4, bars), 4, ""},
        {"huge count, 1 present", with_count(0xFFFFFFFF, bars.substr(0, 60)), 1, ""},
    };
    for (const auto& c : cases) {
        auto rates = decode_rates(c.payload);
        auto ticks = decode_ticks(c.payload);
        EXPECT_EQ(error_of(rates), c.error) << c.what;
        EXPECT_EQ(error_of(ticks), c.error) << c.what;
        if (!c.error.empty()) continue;
        ASSERT_EQ(rates->size(), c.records) << c.what;
        ASSERT_EQ(ticks->size(), c.records) << c.what;
        for (size_t i = 0; i < c.records; ++i) EXPECT_EQ((*rates)[i].time, 1000 + int64_t(i));
    }
}

// The pieces form of the list answers: the same records and refusals as the whole-payload
// decoders, whatever sizes the payload arrives in, and every refusal before start().
template <typename Rec>
struct Collect final : ListReceiver<Rec> {
    bool start(size_t n) override {
        started = true;
        announced = n;
        return true;
    }
    bool records(std::span<const Rec> batch) override {
        got.insert(got.end(), batch.begin(), batch.end());
        return got.size() < give_up_after;
    }
    bool started = false;
    size_t announced = 0;
    size_t give_up_after = SIZE_MAX;
    std::vector<Rec> got;
};

// A source handing out `payload` in pieces of at most `step` bytes, failing after `fail_at`.
PayloadSource pieces(const std::string& payload, size_t step, size_t fail_at = SIZE_MAX) {
    auto at = std::make_shared<size_t>(0);
    return [&payload, step, fail_at, at](char* dst, size_t max) -> Mt5Result<size_t> {
        if (*at >= fail_at) return std::unexpected(Mt5Error::protocol("pipe broke"));
        const size_t n = std::min({max, step, payload.size() - *at});
        std::memcpy(dst, payload.data() + *at, n);
        *at += n;
        return n;
    };
}

TEST(Series, ReceivedInPiecesAsWhole) {
    std::string bars;
    for (int i = 0; i < 10000; ++i) bars += rate_fixture(1000 + i);  // more than one piece
    const std::string payloads[] = {
        hex("05 00 00"),
        with_count(0, ""),
        with_count(0, bars.substr(0, 120)),
        with_count(5, bars.substr(0, 210)),
        with_count(2, bars.substr(0, 240)),
        with_count(0xFFFFFFFF, bars.substr(0, 60)),
        with_count(10000, bars),
        with_count(9000, bars + "xyz"),
    };
    for (const std::string& p : payloads) {
        for (size_t step : {size_t{1}, size_t{7}, size_t{65536}}) {
            if (step == 1 && p.size() > 100000) continue;
            SCOPED_TRACE(std::to_string(p.size()) + " bytes by " + std::to_string(step));
            auto whole = decode_rates(p);
            Collect<Rate> to;
            auto got = receive_rates(p.size(), pieces(p, step), to);
            EXPECT_EQ(error_of(got), error_of(whole));
            EXPECT_EQ(to.started, whole.has_value());
            if (!whole) continue;
            EXPECT_EQ(to.announced, whole->size());
            ASSERT_EQ(to.got.size(), whole->size());
            for (size_t i = 0; i < whole->size(); ++i) {
                ASSERT_EQ(to.got[i].time, (*whole)[i].time);
                ASSERT_EQ(to.got[i].close, (*whole)[i].close);
            }
            Collect<Tick> ticks;
            EXPECT_EQ(error_of(receive_ticks(p.size(), pieces(p, step), ticks)),
                      error_of(decode_ticks(p)));
            EXPECT_EQ(ticks.got.size(), whole->size());
        }
    }
    // A source failing mid-answer, and a receiver giving up: an error after start().
    const std::string p = with_count(10000, bars);
    Collect<Rate> broken;
    EXPECT_EQ(error_of(receive_rates(p.size(), pieces(p, 65536, 300000), broken)),
              "Protocol error: pipe broke");
    EXPECT_TRUE(broken.started);
    EXPECT_LT(broken.got.size(), 10000u);
    Collect<Rate> quitter;
    quitter.give_up_after = 1;
    EXPECT_NE(error_of(receive_rates(p.size(), pieces(p, 65536), quitter)), "");
    EXPECT_TRUE(quitter.started);
}

TEST(Symbols, ReceivedInPiecesAsWhole) {
    const std::string a = symbol_fixture(u"EURUSD"), b = symbol_fixture(u"GBPUSD");
    const std::string payloads[] = {
        "", hex("02 00 00"), with_count(2, a), with_count(2, a + b.substr(0, 100)),
        with_count(0xFFFFFFFF, a), with_count(0, ""), with_count(2, a + b), with_count(1, a + b),
    };
    for (const std::string& p : payloads) {
        for (size_t step : {size_t{1}, size_t{1000}}) {
            SCOPED_TRACE(std::to_string(p.size()) + " bytes by " + std::to_string(step));
            auto whole = decode_symbols(p);
            Collect<SymbolInfo> to;
            EXPECT_EQ(error_of(receive_symbols(p.size(), pieces(p, step), to)), error_of(whole));
            EXPECT_EQ(to.started, whole.has_value());
            if (!whole) continue;
            ASSERT_EQ(to.got.size(), whole->size());
            for (size_t i = 0; i < whole->size(); ++i) EXPECT_EQ(to.got[i].symbol, (*whole)[i].symbol);
        }
    }
}

// ---- Orders, positions, deals, trade requests ------------------------------------------------

std::string order_fixture(int64_t ticket) {
    std::string b = filled(340);
    poke<int64_t>(b, 0, ticket);
    poke<int64_t>(b, 8, 1700000001);
    poke<uint32_t>(b, 48, 2);
    poke<uint32_t>(b, 56, 1);
    poke<uint32_t>(b, 60, 1);
    poke<int64_t>(b, 64, 777);
    poke<double>(b, 92, 0.2);
    poke<double>(b, 100, 0.1);
    poke<double>(b, 108, 1.05);
    poke<double>(b, 116, 1.0);
    poke<double>(b, 124, 1.1);
    poke<double>(b, 132, 1.06);
    poke_text(b, 148, u"EURUSD");
    poke_text(b, 212, u"limit buy");
    return b;
}

std::string position_fixture(int64_t ticket) {
    std::string b = filled(320);
    poke<int64_t>(b, 0, ticket);
    poke<int64_t>(b, 8, 1700000002);
    poke<uint32_t>(b, 40, 1);
    poke<int64_t>(b, 44, 778);
    poke<double>(b, 64, 0.3);
    poke<double>(b, 72, 1.07);
    poke<double>(b, 80, 1.08);
    poke<double>(b, 88, 1.02);
    poke<double>(b, 96, 1.06);
    poke<double>(b, 112, -0.5);
    poke<double>(b, 120, 3.25);
    poke_text(b, 128, u"GBPUSD");
    return b;
}

std::string deal_fixture(int64_t ticket) {
    std::string b = filled(300);
    poke<int64_t>(b, 0, ticket);
    poke<int64_t>(b, 8, 4001);
    poke<int64_t>(b, 16, 1700000003);
    poke<int64_t>(b, 24, 1700000003456);
    poke<uint32_t>(b, 32, 1);
    poke<uint32_t>(b, 36, 1);
    poke<int64_t>(b, 40, 779);
    poke<int64_t>(b, 48, 5001);
    poke<double>(b, 60, 0.4);
    poke<double>(b, 68, 1.09);
    poke<double>(b, 76, -0.7);
    poke<double>(b, 84, -0.1);
    poke<double>(b, 92, 12.5);
    poke<double>(b, 100, -0.05);
    poke_text(b, 108, u"XAUUSD");
    poke_text(b, 172, u"tp hit");
    return b;
}

TEST(Orders, RecordByOffset) {
    auto r = decode_orders(with_count(1, order_fixture(3001)));
    ASSERT_TRUE(r && r->size() == 1) << error_of(r);
    const TradeOrder& o = (*r)[0];
    EXPECT_EQ(o.ticket, 3001);
    EXPECT_EQ(o.time_setup, 1700000001);
    EXPECT_EQ(o.type, 2u);
    EXPECT_EQ(o.type_filling, 1u);
    EXPECT_EQ(o.state, 1u);
    EXPECT_EQ(o.magic, 777);
    EXPECT_EQ(o.volume_initial, 0.2);
    EXPECT_EQ(o.volume_current, 0.1);
    EXPECT_EQ(o.price_open, 1.05);
    EXPECT_EQ(o.sl, 1.0);
    EXPECT_EQ(o.tp, 1.1);
    EXPECT_EQ(o.price_current, 1.06);
    EXPECT_EQ(o.symbol, "EURUSD");
    EXPECT_EQ(o.comment, "limit buy");
}

TEST(Positions, RecordByOffset) {
    auto r = decode_positions(with_count(1, position_fixture(3002)));
    ASSERT_TRUE(r && r->size() == 1) << error_of(r);
    const TradePosition& p = (*r)[0];
    EXPECT_EQ(p.ticket, 3002);
    EXPECT_EQ(p.time, 1700000002);
    EXPECT_EQ(p.type, 1u);
    EXPECT_EQ(p.magic, 778);
    EXPECT_EQ(p.volume, 0.3);
    EXPECT_EQ(p.price_open, 1.07);
    EXPECT_EQ(p.sl, 1.08);
    EXPECT_EQ(p.tp, 1.02);
    EXPECT_EQ(p.price_current, 1.06);
    EXPECT_EQ(p.swap, -0.5);
    EXPECT_EQ(p.profit, 3.25);
    EXPECT_EQ(p.symbol, "GBPUSD");
}

TEST(Deals, RecordByOffset) {
    auto r = decode_deals(with_count(1, deal_fixture(3003)));
    ASSERT_TRUE(r && r->size() == 1) << error_of(r);
    const TradeDeal& d = (*r)[0];
    EXPECT_EQ(d.ticket, 3003);
    EXPECT_EQ(d.order, 4001);
    EXPECT_EQ(d.time, 1700000003);
    EXPECT_EQ(d.time_msc, 1700000003456);
    EXPECT_EQ(d.type, 1u);
    EXPECT_EQ(d.entry, 1u);
    EXPECT_EQ(d.magic, 779);
    EXPECT_EQ(d.position_id, 5001);
    EXPECT_EQ(d.volume, 0.4);
    EXPECT_EQ(d.price, 1.09);
    EXPECT_EQ(d.commission, -0.7);
    EXPECT_EQ(d.swap, -0.1);
    EXPECT_EQ(d.profit, 12.5);
    EXPECT_EQ(d.fee, -0.05);
    EXPECT_EQ(d.symbol, "XAUUSD");
    EXPECT_EQ(d.comment, "tp hit");
}

TEST(TradeLists, PartialRecordsAreDropped) {
    const std::string deals = deal_fixture(1) + deal_fixture(2) + deal_fixture(3);
    auto d = decode_deals(with_count(3, deals.substr(0, 750)));  // 2.5 deals
    ASSERT_TRUE(d);
    ASSERT_EQ(d->size(), 2u);
    EXPECT_EQ((*d)[1].ticket, 2);

    EXPECT_EQ(
        decode_orders(with_count(2, order_fixture(1) + order_fixture(2).substr(0, 339)))->size(),
        1u);
    EXPECT_EQ(decode_positions(with_count(0xFFFFFFFF, position_fixture(1)))->size(), 1u);
    EXPECT_EQ(decode_positions(with_count(0, ""))->size(), 0u);
    for (auto* payload : {"", "\x01\x00\x00"}) {
        const std::string p(payload, std::string_view(payload).size());
        EXPECT_EQ(error_of(decode_orders(p)), "Invalid response: Response too short");
        EXPECT_EQ(error_of(decode_positions(p)), "Invalid response: Response too short");
        EXPECT_EQ(error_of(decode_deals(p)), "Invalid response: Response too short");
    }
}

std::string order_send_fixture() {
    std::string b = filled(260);
    poke<uint32_t>(b, 0, 10009);
    poke<int64_t>(b, 4, 6001);
    poke<int64_t>(b, 12, 7001);
    poke<double>(b, 20, 0.1);
    poke<double>(b, 28, 1.0851);
    poke<double>(b, 36, 1.0850);
    poke<double>(b, 44, 1.0852);
    poke_text(b, 52, u"Request executed");
    poke<uint32_t>(b, 252, 42);
    poke<int32_t>(b, 256, -5);
    return b;
}

TEST(OrderSend, ResultByOffsetAndLength) {
    auto r = decode_order_send_result(order_send_fixture());
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->retcode, 10009u);
    EXPECT_EQ(r->deal, 6001);
    EXPECT_EQ(r->order, 7001);
    EXPECT_EQ(r->volume, 0.1);
    EXPECT_EQ(r->price, 1.0851);
    EXPECT_EQ(r->bid, 1.0850);
    EXPECT_EQ(r->ask, 1.0852);
    EXPECT_EQ(r->comment, "Request executed");
    EXPECT_EQ(r->request_id, 42u);
    EXPECT_EQ(r->retcode_external, -5);

    // A comment filling all 100 units has no NUL; request_id still comes from 252.
    std::string full = order_send_fixture();
    poke_text(full, 52, std::u16string(100, u'w'), false);
    auto f = decode_order_send_result(full);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->comment, std::string(100, 'w'));
    EXPECT_EQ(f->request_id, 42u);

    EXPECT_EQ(error_of(decode_order_send_result(order_send_fixture().substr(0, 259))),
              "Invalid response: order_send 应答过短: 259 字节（需 260）");
    EXPECT_EQ(error_of(decode_order_send_result("")),
              "Invalid response: order_send 应答过短: 0 字节（需 260）");
}

TEST(OrderCheck, ResultByOffsetAndLength) {
    std::string b = filled(252);
    poke<uint32_t>(b, 0, 0);
    poke<double>(b, 4, 1000.0);
    poke<double>(b, 12, 990.0);
    poke<double>(b, 20, -10.0);
    poke<double>(b, 28, 21.7);
    poke<double>(b, 36, 968.3);
    poke<double>(b, 44, 4562.2);
    poke_text(b, 52, u"Done");
    auto r = decode_order_check_result(b);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->retcode, 0u);
    EXPECT_EQ(r->balance, 1000.0);
    EXPECT_EQ(r->equity, 990.0);
    EXPECT_EQ(r->profit, -10.0);
    EXPECT_EQ(r->margin, 21.7);
    EXPECT_EQ(r->margin_free, 968.3);
    EXPECT_EQ(r->margin_level, 4562.2);
    EXPECT_EQ(r->comment, "Done");
    EXPECT_EQ(error_of(decode_order_check_result(b.substr(0, 251))),
              "Invalid response: order_check 应答过短: 251 字节（需 252）");
}

TEST(TradeRequest, EncodedByOffset) {
    TradeRequest q;
    q.action = 1;
    q.magic = -9;
    q.order = 8001;
    q.symbol = "EURUSD";
    q.volume = 0.1;
    q.price = 1.0852;
    q.stoplimit = 1.5;
    q.sl = 1.08;
    q.tp = 1.09;
    q.deviation = 20;
    q.type = 0;
    q.type_filling = 2;
    q.type_time = 1;
    q.expiration = 1700003600;
    q.comment = std::string(40, 'k');  // only 31 units fit
    q.position = 9001;
    q.position_by = 9002;

    std::string want(232, '\0');
    poke<uint32_t>(want, 0, 1);
    poke<int64_t>(want, 4, -9);
    poke<int64_t>(want, 12, 8001);
    poke_text(want, 20, u"EURUSD");
    poke<double>(want, 84, 0.1);
    poke<double>(want, 92, 1.0852);
    poke<double>(want, 100, 1.5);
    poke<double>(want, 108, 1.08);
    poke<double>(want, 116, 1.09);
    poke<uint64_t>(want, 124, 20);
    poke<uint32_t>(want, 132, 0);
    poke<uint32_t>(want, 136, 2);
    poke<uint32_t>(want, 140, 1);
    poke<int64_t>(want, 144, 1700003600);
    poke_text(want, 152, std::u16string(31, u'k'));
    poke<int64_t>(want, 216, 9001);
    poke<int64_t>(want, 224, 9002);
    EXPECT_EQ(encode_trade_request(q), want);

    auto back = decode_trade_request(want);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->comment, std::string(31, 'k'));
    EXPECT_EQ(back->position_by, 9002);
    EXPECT_FALSE(decode_trade_request(want.substr(0, 231)));
}

// ---- Encoders --------------------------------------------------------------------------------

TEST(Encoders, RequestPayloads) {
    EXPECT_EQ(encode_handshake_request(), hex("03 00 00 00 02 00 00 00 47 00 6F 00"));
    EXPECT_EQ(encode_copy_rates_from_pos_request("EURUSD", 16385, 0, 10),
              hex("06 00 00 00 45 00 55 00 52 00 55 00 53 00 44 00"
                  "01 40 00 00 00 00 00 00 0A 00 00 00"));
    EXPECT_EQ(encode_symbol_select_request("A", false), hex("01 00 00 00 41 00 00"));
    EXPECT_EQ(encode_copy_rates_range_request("A", 1, 2, 3),
              hex("01 00 00 00 41 00 01 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00"));
    EXPECT_EQ(encode_copy_ticks_from_request("A", 2, 5, 2),
              hex("01 00 00 00 41 00 02 00 00 00 00 00 00 00 05 00 00 00 02 00 00 00"));
    EXPECT_EQ(encode_copy_ticks_range_request("A", 2, 3, 2),
              hex("01 00 00 00 41 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 02 00 00 00"));
    EXPECT_EQ(encode_history_deals_request(1, -1),
              hex("01 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF"));
}

// The answer encoders write the layouts the decoders read (one definition each); here their
// sizes and a round trip of every record with distinct values.
TEST(Encoders, AnswersRoundTripThroughTheDecoders) {
    TerminalInfo ti;
    ti.build = 4410;
    ti.connected = ti.trade_allowed = true;
    ti.maxbars = 65000;
    ti.ping_last = 12;
    ti.retransmission = 0.5;
    ti.company = "MetaQuotes";
    ti.commondata_path = std::string(259, 'p');
    const std::string tia = encode_terminal_info_answer(ti);
    EXPECT_EQ(tia.size(), kTerminalInfoAnswerBytes);
    auto tib = decode_terminal_info(tia);
    ASSERT_TRUE(tib);
    EXPECT_EQ(tib->build, 4410);
    EXPECT_EQ(tib->maxbars, 65000);
    EXPECT_EQ(tib->company, "MetaQuotes");
    EXPECT_EQ(tib->name, "");
    EXPECT_EQ(tib->commondata_path, ti.commondata_path);

    AccountInfo ai;
    ai.login = 7;
    ai.limit_orders = -1;
    ai.margin_level = 3.5;
    ai.company = "Broker";
    const std::string aia = encode_account_info_answer(ai);
    EXPECT_EQ(aia.size(), kAccountInfoAnswerBytes);
    auto aib = decode_account_info(aia);
    ASSERT_TRUE(aib);
    EXPECT_EQ(aib->login, 7);
    EXPECT_EQ(aib->limit_orders, -1);
    EXPECT_EQ(aib->margin_level, 3.5);
    EXPECT_EQ(aib->company, "Broker");

    SymbolInfo si;
    si.symbol = "XAUUSD";
    si.volume_step = 0.01;
    const std::vector<SymbolInfo> syms{si, si};
    const std::string sa = encode_symbols_answer(syms);
    EXPECT_EQ(sa.size(), 4 + 2 * kSymbolRecordBytes);
    EXPECT_EQ(decode_symbols(sa)->at(1).symbol, "XAUUSD");
    EXPECT_EQ(encode_symbol_record(si).size(), kSymbolRecordBytes);

    Rate r{1, 2, 3, 4, 5, 6, -7, 8};
    const std::vector<Rate> rates{r};
    auto rb = decode_rates(encode_rates_answer(rates));
    ASSERT_TRUE(rb && rb->size() == 1);
    EXPECT_EQ(rb->at(0).spread, -7);
    EXPECT_EQ(rb->at(0).real_volume, 8u);

    Tick t{1, 2, 3, 4, 5, 6, 7, 8.5};
    EXPECT_EQ(encode_tick(t).size(), kTickBytes);
    EXPECT_EQ((*decode_tick(encode_tick(t)))->volume_real, 8.5);
    const std::vector<Tick> ticks{t, t, t};
    EXPECT_EQ(decode_ticks(encode_ticks_answer(ticks))->size(), 3u);

    TradeOrder o;
    o.comment = "c";
    o.price_current = 2.5;
    const std::vector<TradeOrder> orders{o};
    const std::string oa = encode_orders_answer(orders);
    EXPECT_EQ(oa.size(), 4 + kOrderBytes);
    EXPECT_EQ(decode_orders(oa)->at(0).price_current, 2.5);

    TradePosition p;
    p.symbol = "S";
    p.profit = -1.25;
    const std::vector<TradePosition> positions{p};
    const std::string pa = encode_positions_answer(positions);
    EXPECT_EQ(pa.size(), 4 + kPositionBytes);
    EXPECT_EQ(decode_positions(pa)->at(0).profit, -1.25);

    TradeDeal d;
    d.fee = -0.5;
    d.comment = std::string(32, 'x');  // a full 64-byte field
    const std::vector<TradeDeal> deals{d};
    const std::string da = encode_deals_answer(deals);
    EXPECT_EQ(da.size(), 4 + kDealBytes);
    EXPECT_EQ(decode_deals(da)->at(0).fee, -0.5);
    EXPECT_EQ(decode_deals(da)->at(0).comment, d.comment);

    OrderSendResult s;
    s.retcode = 10009;
    s.comment = std::string(150, 'q');  // cut to the field's 100 units
    s.retcode_external = -2;
    const std::string osa = encode_order_send_result(s);
    EXPECT_EQ(osa.size(), kOrderSendAnswerBytes);
    EXPECT_EQ(decode_order_send_result(osa)->comment, std::string(100, 'q'));
    EXPECT_EQ(decode_order_send_result(osa)->retcode_external, -2);

    OrderCheckResult c;
    c.margin_free = 9.5;
    c.comment = "Done";
    const std::string oca = encode_order_check_result(c);
    EXPECT_EQ(oca.size(), kOrderCheckAnswerBytes);
    EXPECT_EQ(decode_order_check_result(oca)->margin_free, 9.5);

    EXPECT_EQ(encode_count_answer(3), hex("03 00 00 00"));
    EXPECT_EQ(*decode_handshake_build(encode_handshake_answer(4410)), 4410);
    EXPECT_FALSE(decode_handshake_build(hex("01 02 03")));
}

}  // namespace
}  // namespace vg
