// The event poller against a fake terminal that misbehaves in the middle of a round: every tick
// still reaches the stream, in order, each once. Also run under ThreadSanitizer.
#include "main/events/event_hub.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace vg
