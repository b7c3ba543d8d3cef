// The event poller against fake terminals: one that misbehaves in the middle of a round (every
// tick still reaches the stream, in order, each once), one that hangs while a session ends, and
// one with trades. Also run under ThreadSanitizer.
#include "main/events/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "json/json.h"
#include "pipeclient/client/codec.h"
#include "pipeclient/client/encoders.h"
#include "pipeclient/client/mt5_client.h"
#include "support/fake_terminal.h"
#include "support/testutil.h"

namespace vg {
namespace {

using test::FakeReply;
using test::FakeTerminal;

constexpr int64_t kBaseMsc = 1'700'000'000'000;
constexpr size_t kTicks = 60;  // per symbol

// Symbols S1, S2, ... whose ticks come to light a few at a time: each request for a symbol's
// last tick shows one more of every symbol, each history request two more. Tick i of a symbol is at
// kBaseMsc + (i / 2) * 10, so ticks share their millisecond in pairs, and a pair may be split over
// two polls. The history requests named in `faults` are answered by closing the connection, or with
// half an answer and then closing it.
class RevealingTerminal {
  public:
    enum class Fault { Close, HalfAnswer };

    RevealingTerminal(size_t symbols, std::map<size_t, Fault> faults)
        : symbols_(symbols),
          faults_(std::move(faults)),
          term_(test::with_handshake(5000, [this](uint32_t cmd, std::string_view payload) {
              return answer(cmd, payload);
          })) {}

    const std::string& path() const { return term_.path(); }
    bool ok() const { return term_.ok(); }

    static Tick tick(size_t i, double shift) {
        Tick t;
        t.time_msc = kBaseMsc + static_cast<int64_t>(i / 2) * 10;
        t.time = t.time_msc / 1000;
        t.bid = shift + static_cast<double>(i) / 1e4;
        t.ask = t.bid + 1e-4;
        t.flags = 6;
        return t;
    }
    static std::string name(size_t i) { return "S" + std::to_string(i + 1); }
    static double shift_of(std::string_view symbol) {
        return std::stod(std::string(symbol.substr(1)));
    }

  private:
    FakeReply answer(uint32_t cmd, std::string_view payload) {
        Reader r(payload);
        if (cmd == cmd::kAccountInfo) return FakeReply(encode_account_info_answer(AccountInfo{}));
        const std::string symbol = r.read_counted_text();
        if (symbol.size() < 2 || symbol[0] != 'S' || shift_of(symbol) < 1 ||
            shift_of(symbol) > static_cast<double>(symbols_)) {
            return FakeReply("");
        }
        std::lock_guard lock(mu_);
        if (cmd == cmd::kSymbolInfo) {
            SymbolInfo s;
            s.symbol = symbol;
            return FakeReply(encode_symbol_record(s));
        }
        if (cmd == cmd::kSymbolInfoTick) {
            // The first ask of each symbol is the poller's baseline: nothing has happened yet.
            if (begun_.insert(symbol).second) return FakeReply("");
            shown_ = std::min(kTicks, shown_ + 1);
            return FakeReply(encode_tick(tick(shown_ - 1, shift_of(symbol))));
        }
        if (cmd != cmd::kCopyTicksRange) return FakeReply("");
        const int64_t from_ms = r.read_i64() * 1000;
        const int64_t to_ms = r.read_i64() * 1000 + 999;
        const size_t request = ++history_requests_;
        std::vector<Tick> list;
        for (size_t i = 0; i < shown_; ++i) {
            Tick t = tick(i, shift_of(symbol));
            if (t.time_msc >= from_ms && t.time_msc <= to_ms) list.push_back(t);
        }
        shown_ = std::min(kTicks, shown_ + 2);
        auto fault = faults_.find(request);
        if (fault == faults_.end()) return FakeReply(encode_ticks_answer(list));
        if (fault->second == Fault::Close) return FakeReply::close();
        const std::string whole = encode_ticks_answer(list);
        return FakeReply::close_after(whole, 8 + whole.size() / 2);
    }

    const size_t symbols_;
    const std::map<size_t, Fault> faults_;
    std::mutex mu_;
    size_t shown_ = 0;  // ticks of each symbol the terminal has now; guarded by mu_, as are
    size_t history_requests_ = 0;  // the members below
    std::set<std::string> begun_;
    FakeTerminal term_;
};

// Reads the stream until every tick of `symbols` symbols arrived (or a long wait ends); returns
// the ticks per symbol in arrival order, as (time_msc, bid).
std::map<std::string, std::vector<std::pair<int64_t, double>>> read_ticks(EventStream& s,
                                                                          size_t symbols) {
    std::map<std::string, std::vector<std::pair<int64_t, double>>> got;
    std::string text;
    auto all_in = [&] {
        text += s.take([] {});
        for (size_t end; (end = text.find("\n\n")) != std::string::npos; text.erase(0, end + 2)) {
            const std::string ev = text.substr(0, end);
            if (!ev.starts_with("event: ticks\n")) continue;
            auto v = json::parse(ev.substr(ev.find("data: ") + 6));
            if (!v) continue;
            got[v->find("symbol")->as_string()].emplace_back(
                static_cast<int64_t>(v->find("time_msc")->to_double()),
                v->find("bid")->to_double());
        }
        for (size_t i = 0; i < symbols; ++i) {
            if (got[RevealingTerminal::name(i)].size() < kTicks) return false;
        }
        return true;
    };
    test::wait_until(all_in, std::chrono::seconds(30));
    return got;
}

TEST(EventHub, ConnectionsBreakingMidRoundLoseNoTick) {
    using Fault = RevealingTerminal::Fault;
    // Two symbols are polled on one connection, ten on two.
    const struct Case {
        const char* what;
        size_t symbols;
        std::map<size_t, Fault> faults;
    } cases[] = {
        {"no fault", 2, {}},
        {"a connection closes instead of answering", 2, {{3, Fault::Close}, {8, Fault::Close}}},
        {"an answer is cut off", 2, {{4, Fault::HalfAnswer}, {5, Fault::Close}}},
        {"two connections, no fault", 10, {}},
        {"two connections, faults", 10, {{5, Fault::Close}, {14, Fault::HalfAnswer}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RevealingTerminal term(c.symbols, c.faults);
        ASSERT_TRUE(term.ok());
        Mt5Client client;
        ASSERT_TRUE(client.initialize(term.path()));
        SessionRegistry registry;
        ASSERT_FALSE(registry.register_attached("s1", "", term.path(), std::move(client)));
        EventHub hub(registry, EventSettings{});
        std::string topics;
        for (size_t i = 0; i < c.symbols; ++i)
            topics += (i ? "," : "") + RevealingTerminal::name(i);
        StreamOpening opened = hub.open("/s1/?ticks=" + topics, "");
        ASSERT_TRUE(opened.stream) << opened.answer;

        auto got = read_ticks(*opened.stream, c.symbols);
        for (size_t n = 0; n < c.symbols; ++n) {
            const std::string symbol = RevealingTerminal::name(n);
            std::vector<std::pair<int64_t, double>> want;
            for (size_t i = 0; i < kTicks; ++i) {
                Tick t = RevealingTerminal::tick(i, RevealingTerminal::shift_of(symbol));
                want.emplace_back(t.time_msc, t.bid);
            }
            EXPECT_EQ(got[symbol], want) << symbol;
        }
        opened.stream->close();
    }
}

// A terminal with an account, and with orders, positions and deals as a test sets them; it
// records where each deals request starts, and can be told to hang.
class TradesTerminal {
  public:
    TradesTerminal()
        : term_(test::with_handshake(5000, [this](uint32_t cmd, std::string_view payload) {
              return answer(cmd, payload);
          })) {}
    ~TradesTerminal() { term_.stop(); }

    const std::string& path() const { return term_.path(); }
    bool ok() const { return term_.ok(); }
    size_t hanging() const { return term_.hanging(); }
    void stop() { term_.stop(); }

    void hang() { hang_ = true; }
    void set(std::vector<TradePosition> positions, std::vector<TradeDeal> deals) {
        std::lock_guard lock(mu_);
        positions_ = std::move(positions);
        deals_ = std::move(deals);
    }
    std::vector<int64_t> deals_asked_from() const {
        std::lock_guard lock(mu_);
        return deals_from_;
    }

  private:
    FakeReply answer(uint32_t cmd, std::string_view payload) {
        if (hang_) return FakeReply::hang();
        std::lock_guard lock(mu_);
        if (cmd == cmd::kAccountInfo) {
            AccountInfo a;
            a.balance = 1000;
            return FakeReply(encode_account_info_answer(a));
        }
        if (cmd == cmd::kOrdersGet) return FakeReply(encode_orders_answer({}));
        if (cmd == cmd::kPositionsGet) return FakeReply(encode_positions_answer(positions_));
        if (cmd == cmd::kHistoryDealsGet) {
            Reader r(payload);
            const int64_t from = r.read_i64();
            deals_from_.push_back(from);
            std::vector<TradeDeal> out;
            for (const TradeDeal& d : deals_) {
                if (d.time >= from) out.push_back(d);
            }
            return FakeReply(encode_deals_answer(out));
        }
        return FakeReply("");
    }

    std::atomic<bool> hang_{false};
    mutable std::mutex mu_;
    std::vector<TradePosition> positions_;  // guarded by mu_, as are the members below
    std::vector<TradeDeal> deals_;
    std::vector<int64_t> deals_from_;
    FakeTerminal term_;
};

// The events of `s` until `name` arrives (or a long wait ends); the last is `name`'s, if any.
std::vector<std::string> events_until(EventStream& s, std::string_view name) {
    std::vector<std::string> got;
    std::string text;
    test::wait_until(
        [&] {
            text += s.take([] {});
            for (size_t end; (end = text.find("\n\n")) != std::string::npos;
                 text.erase(0, end + 2)) {
                got.push_back(text.substr(0, end));
                if (got.back().starts_with("event: " + std::string(name) + "\n")) return true;
            }
            return false;
        },
        std::chrono::seconds(30));
    return got;
}

uint64_t id_of(std::string_view event) {
    const size_t at = event.find("\nid: ");
    return at == std::string_view::npos ? 0 : std::stoull(std::string(event.substr(at + 5)));
}

struct TradesSession {
    TradesTerminal term;
    SessionRegistry registry;
    bool attached() {
        Mt5Client client;
        return term.ok() && client.initialize(term.path()) &&
               !registry.register_attached("s1", "", term.path(), std::move(client));
    }
};

// Ending a session whose terminal hangs in the middle of the poller's exchange: the streams get
// "end" at once, the poller is left to finish on its own, and the hub waits for it only when
// it is destroyed.
TEST(EventHub, EndingASessionWaitsForNoHungPoller) {
    TradesSession s;
    ASSERT_TRUE(s.attached());
    auto hub = std::make_unique<EventHub>(s.registry, EventSettings{});
    StreamOpening opened = hub->open("/s1/?account", "");
    ASSERT_TRUE(opened.stream) << opened.answer;
    ASSERT_FALSE(events_until(*opened.stream, "account").empty());
    s.term.hang();
    ASSERT_TRUE(test::wait_until([&] { return s.term.hanging() > 0; }, std::chrono::seconds(30)));

    const auto t0 = std::chrono::steady_clock::now();
    hub->end_session("s1", "shutdown");
    // Far below the pipe time-out (60 s unless set): nothing waited for the read.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    auto got = events_until(*opened.stream, "end");
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().starts_with("event: end\n")) << got.back();
    EXPECT_TRUE(opened.stream->ended());
    EXPECT_EQ(hub->open_streams(), 0u);
    s.term.stop();  // the poller's read fails; the hub's destructor joins it
    hub.reset();
}

// Ids never repeat: a new feed of the session (after an end, or in another hub, as in another
// run) starts above every id before, and an id the feed did not hand out gets "reset".
TEST(EventHub, IdsNeverRepeatAcrossFeeds) {
    TradesSession s;
    ASSERT_TRUE(s.attached());
    uint64_t last = 0;
    std::vector<uint64_t> firsts;
    for (int run = 0; run < 2; ++run) {
        EventHub hub(s.registry, EventSettings{});
        for (int feed = 0; feed < 2; ++feed) {
            StreamOpening opened = hub.open("/s1/?account", "");
            ASSERT_TRUE(opened.stream) << opened.answer;
            auto got = events_until(*opened.stream, "account");
            ASSERT_FALSE(got.empty());
            const uint64_t first = id_of(got.back());
            EXPECT_GT(first, last + 1) << "run " << run << ", feed " << feed;
            EXPECT_LT(first, uint64_t{1} << 53);
            firsts.push_back(first);
            hub.end_session("s1", "shutdown");
            got = events_until(*opened.stream, "end");
            ASSERT_FALSE(got.empty());
            last = id_of(got.back());
        }
        // The first feed's id, in a feed that has handed out more events than that id's
        // distance from its own first id: not resumed, reset.
        StreamOpening resumed = hub.open("/s1/?account", std::to_string(firsts.front()));
        ASSERT_TRUE(resumed.stream) << resumed.answer;
        auto got = events_until(*resumed.stream, "reset");
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got.front().starts_with("event: reset\n")) << got.front();
        resumed.stream->close();
    }
}

TEST(EventHub, LastEventIdIsDecimalDigitsThatFit) {
    const struct {
        std::string_view text;
        std::optional<uint64_t> id;
    } cases[] = {
        {"0", 0},
        {"1736000000000000", 1736000000000000},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_event_id(c.text), c.id) << c.text;
}

// The trades topic asks for deals from a day before the server's time, not since 1970: at the
// latest UTC less a time zone's offset, and no later than the newest position. A position that
// comes later from before that window (a terminal's clock far behind) widens it, so that its
// deal still arrives, while older deals found that way are not events.
TEST(EventHub, TradesAskDealsFromADayBeforeTheServerTime) {
    constexpr int64_t kDay = 86400;
    const int64_t utc = static_cast<int64_t>(utc_seconds());
    auto position = [](int64_t ticket, int64_t time) {
        TradePosition p;
        p.ticket = ticket;
        p.time = time;
        return p;
    };
    auto deal = [](int64_t ticket, int64_t time, int64_t position_id) {
        TradeDeal d;
        d.ticket = ticket;
        d.time = time;
        d.position_id = position_id;
        return d;
    };
    const TradePosition open_position = position(7, utc - 30 * kDay);
    const TradeDeal old_deal = deal(70, open_position.time, 7);
    const struct Case {
        const char* what;
        std::vector<TradePosition> positions;
        int64_t latest_from, earliest_from;
    } cases[] = {
        {"no position: UTC less 14 hours and a day", {}, utc - 14 * 3600 - kDay,
         utc - 14 * 3600 - kDay - 60},
        {"a month-old position: a day before it", {open_position}, open_position.time - kDay,
         open_position.time - kDay},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TradesSession s;
        s.term.set(c.positions, {old_deal});
        ASSERT_TRUE(s.attached());
        EventHub hub(s.registry, EventSettings{});
        StreamOpening opened = hub.open("/s1/?trades", "");
        ASSERT_TRUE(opened.stream) << opened.answer;
        const std::vector<int64_t> asked = s.term.deals_asked_from();
        ASSERT_FALSE(asked.empty());
        EXPECT_LE(asked.front(), c.latest_from);
        EXPECT_GE(asked.front(), c.earliest_from);

        // A position a year old appears, with its deal.
        const TradePosition late = position(8, utc - 365 * kDay);
        const TradeDeal late_deal = deal(80, late.time, late.ticket);
        std::vector<TradePosition> now = c.positions;
        now.push_back(late);
        s.term.set(now, {old_deal, late_deal});
        auto got = events_until(*opened.stream, "trades");
        ASSERT_FALSE(got.empty());
        EXPECT_NE(got.back().find(R"("deal":{)"), std::string::npos) << got.back();
        EXPECT_NE(got.back().find(R"("ticket":80)"), std::string::npos) << got.back();
        opened.stream->close();
    }
}

}  // namespace
}  // namespace vg
