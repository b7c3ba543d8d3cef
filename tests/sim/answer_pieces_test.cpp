// The large answers made in pieces (rates, ticks, symbols): the same status and bytes as the
// whole answer for every kind of request, handed over in pieces of the pipe's buffer size, and
// the same frames on the pipe.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pipeclient/client/codec.h"
#include "pipeclient/client/encoders.h"
#include "pipeclient/client/mt5_client.h"
#include "platform/platform.h"
#include "sim/journal.h"
#include "sim/replay_feed.h"
#include "sim/settings.h"
#include "sim/sim_test_util.h"
#include "sim/terminal.h"
#include "support/sim_fixture.h"
#include "support/testutil.h"

namespace vg::test {
namespace {

// Seconds into a minute, so that the forming minute holds only some of its ticks.
constexpr std::string_view kNow = "2025-03-12T14:30:17";
constexpr int64_t kNowSeconds = kFixedNowSeconds + 17;
constexpr int64_t kMonday = 1741564800;  // 2025-03-10 00:00, three days before kNow
constexpr int64_t kSaturday = 1741392000;
constexpr int64_t kFebruary = 1738540800;  // 2025-02-03 00:00: 100,000 ticks before kNow
constexpr std::string_view kExtraSymbols = "100";

sim::SimSettings settings_with(std::vector<std::pair<std::string, std::string>> more) {
    sim::SimSettings s;
    more.insert(more.begin(),
                {{"now", std::string(kNow)}, {"extra_symbols", std::string(kExtraSymbols)}});
    for (const auto& [k, v] : more) {
        auto bad = sim::apply_setting(s, k, v);
        EXPECT_FALSE(bad) << *bad;
    }
    return s;
}

// A terminal in process, with the market it answers from.
struct InProcess {
    explicit InProcess(sim::SimSettings s, sim::ReplayFeed* replay = nullptr)
        : settings(std::move(s)) {
        sim::TerminalConfig cfg;
        cfg.replay = replay;
        terminal = std::make_unique<sim::Terminal>(settings, cfg, journal);
    }
    sim::SimSettings settings;
    sim::Journal journal{""};
    std::unique_ptr<sim::Terminal> terminal;
};

// Keeps what it is handed; refuses the piece after `refuse_after` pieces.
struct Collect final : sim::AnswerSink {
    bool begun = false;
    uint32_t status = 0;
    size_t announced = 0;
    std::string payload;
    std::vector<size_t> pieces;
    size_t refuse_after = std::numeric_limits<size_t>::max();

    bool begin(uint32_t s, size_t size) override {
        EXPECT_FALSE(begun) << "begun twice";
        begun = true;
        status = s;
        announced = size;
        return true;
    }
    bool put(std::string_view bytes) override {
        EXPECT_TRUE(begun) << "a piece before begin";
        if (pieces.size() >= refuse_after) return false;
        pieces.push_back(bytes.size());
        payload.append(bytes);
        return true;
    }
};

std::string rates_pos(std::string_view sym, uint32_t tf, int32_t start, int32_t count) {
    return encode_copy_rates_from_pos_request(sym, tf, start, count);
}
std::string rates_range(std::string_view sym, uint32_t tf, int64_t from, int64_t to) {
    return encode_copy_rates_range_request(sym, tf, from, to);
}
std::string ticks_from(std::string_view sym, int64_t from, int32_t count) {
    return encode_copy_ticks_from_request(sym, from, count, 2);
}
std::string ticks_range(std::string_view sym, int64_t from, int64_t to) {
    return encode_copy_ticks_range_request(sym, from, to, 2);
}

struct Case {
    const char* what;
    uint32_t command;
    std::string request;
    size_t min_records;  // at least this many records in the answer: the case is not vacuous
};

// The whole answer and the one made in pieces agree, and the pieces fit the pipe's buffer.
void expect_same_answer(sim::Terminal& terminal, const Case& c) {
    SCOPED_TRACE(c.what);
    const sim::Answer whole = terminal.answer(c.command, c.request);
    Collect sink;
    const std::optional<bool> done = terminal.answer_in_pieces(c.command, c.request, sink);
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(*done);
    EXPECT_EQ(sink.status, whole.status);
    EXPECT_EQ(sink.announced, whole.payload.size());
    ASSERT_EQ(sink.payload.size(), whole.payload.size());
    EXPECT_TRUE(sink.payload == whole.payload) << "the bytes differ";
    ASSERT_GE(whole.payload.size(), 4u);
    Reader r(whole.payload);
    EXPECT_GE(r.read_u32(), c.min_records);

    ASSERT_FALSE(sink.pieces.empty());
    EXPECT_LE(sink.pieces[0], sim::kAnswerPiece - sim::kAnswerHeadBytes);
    for (size_t i = 1; i < sink.pieces.size(); ++i) EXPECT_LE(sink.pieces[i], sim::kAnswerPiece);
    if (whole.payload.size() > 4 * sim::kAnswerPiece) {
        EXPECT_GT(sink.pieces.size(), 4u);
    }
}

TEST(AnswerPiecesTest, SyntheticMarketAnswersEqualTheWholeAnswers) {
    InProcess sim(settings_with({}));
    const Case cases[] = {
        {"100,000 H1 bars", cmd::kCopyRatesFromPos, rates_pos("EURUSD", kH1, 0, 100000), 100000},
        {"across maxbars", cmd::kCopyRatesFromPos, rates_pos("EURUSD", kH1, 99990, 100), 10},
        {"beyond maxbars", cmd::kCopyRatesFromPos, rates_pos("EURUSD", kH1, 100000, 10), 0},
        {"negative count", cmd::kCopyRatesFromPos, rates_pos("EURUSD", kH1, 0, -1), 0},
        {"negative start", cmd::kCopyRatesFromPos, rates_pos("EURUSD", kH1, -5, 10), 0},
        {"not a timeframe", cmd::kCopyRatesFromPos, rates_pos("EURUSD", 7, 0, 10), 0},
        {"M1 with the forming bar", cmd::kCopyRatesFromPos, rates_pos("EURUSD", kM1, 0, 3000),
         3000},
        {"every W1 bar", cmd::kCopyRatesFromPos, rates_pos("EURUSD", kW1, 0, 100000), 1000},
        {"every MN1 bar of an index", cmd::kCopyRatesFromPos, rates_pos("US500", kMN1, 0, 1000),
         200},
        {"unknown symbol, bars", cmd::kCopyRatesFromPos, rates_pos("NOSUCH", kH1, 0, 10), 0},
        {"a week of M5", cmd::kCopyRatesRange, rates_range("EURUSD", kM5, kMonday, kNowSeconds),
         600},
        {"every D1 bar", cmd::kCopyRatesRange, rates_range("EURUSD", kD1, 0, kNowSeconds + 86400),
         5000},
        {"M1 range cut at maxbars", cmd::kCopyRatesRange,
         rates_range("EURUSD", kM1, 0, kNowSeconds), 100000},
        {"range from after to", cmd::kCopyRatesRange, rates_range("EURUSD", kH1, kNowSeconds, 0),
         0},
        {"a weekend of H4", cmd::kCopyRatesRange,
         rates_range("EURUSD", kH4, kSaturday, kMonday - 1), 0},
        {"unknown symbol, range", cmd::kCopyRatesRange, rates_range("NOSUCH", kH1, 0, kNowSeconds),
         0},
        {"100,000 ticks", cmd::kCopyTicksFrom, ticks_from("EURUSD", kFebruary, 100000), 100000},
        {"ticks from mid-minute", cmd::kCopyTicksFrom, ticks_from("EURUSD", kMonday + 90, 5000),
         5000},
        {"ticks up to now", cmd::kCopyTicksFrom, ticks_from("EURUSD", kNowSeconds - 600, 1000000),
         100},
        {"ticks from before the history", cmd::kCopyTicksFrom, ticks_from("EURUSD", 0, 1000), 1000},
        {"ticks from the future", cmd::kCopyTicksFrom, ticks_from("EURUSD", kNowSeconds + 3600, 10),
         0},
        {"no ticks asked", cmd::kCopyTicksFrom, ticks_from("EURUSD", kMonday, 0), 0},
        {"negative tick count", cmd::kCopyTicksFrom, ticks_from("EURUSD", kMonday, -3), 0},
        {"unknown symbol, ticks", cmd::kCopyTicksFrom, ticks_from("NOSUCH", kMonday, 10), 0},
        {"ticks within a minute", cmd::kCopyTicksRange,
         ticks_range("EURUSD", kMonday + 3610, kMonday + 3640), 1},
        {"ticks across a weekend", cmd::kCopyTicksRange,
         ticks_range("EURUSD", kSaturday - 3 * 3600, kMonday + 3600), 1000},
        {"ticks range beyond now", cmd::kCopyTicksRange,
         ticks_range("EURUSD", kNowSeconds - 120, kNowSeconds + 86400), 10},
        {"ticks range from after to", cmd::kCopyTicksRange,
         ticks_range("EURUSD", kNowSeconds, kMonday), 0},
        {"unknown symbol, tick range", cmd::kCopyTicksRange,
         ticks_range("NOSUCH", kMonday, kNowSeconds), 0},
        {"symbols", cmd::kSymbolsGet, "", 100},
    };
    for (const Case& c : cases) expect_same_answer(*sim.terminal, c);
}

TEST(AnswerPiecesTest, MalformedRequestsGetTheSameEmptyListAndStatus) {
    InProcess sim(settings_with({}));
    for (uint32_t command : {cmd::kCopyRatesFromPos, cmd::kCopyRatesRange, cmd::kCopyTicksFrom,
                             cmd::kCopyTicksRange}) {
        const std::string cut = rates_pos("EURUSD", kH1, 0, 10).substr(0, 9);
        expect_same_answer(*sim.terminal, {"truncated", command, cut, 0});
        Collect sink;
        ASSERT_TRUE(sim.terminal->answer_in_pieces(command, cut, sink).value_or(false));
        EXPECT_EQ(sink.status, sim::kStatusBadRequest);
    }
}

TEST(AnswerPiecesTest, RatedTicksAnswersEqualTheWholeAnswers) {
    // A tick rate reads minutes by position instead of drawing them whole.
    InProcess sim(settings_with({{"tick_rate", "50"}}));
    const Case cases[] = {
        {"ticks from mid-minute", cmd::kCopyTicksFrom, ticks_from("EURUSD", kMonday + 90, 20000),
         20000},
        {"ticks up to now", cmd::kCopyTicksFrom, ticks_from("EURUSD", kNowSeconds - 60, 100000),
         3000},
        {"ticks within a minute", cmd::kCopyTicksRange,
         ticks_range("EURUSD", kMonday + 3610, kMonday + 3640), 1000},
        {"M1 with the forming bar", cmd::kCopyRatesFromPos, rates_pos("EURUSD", kM1, 0, 100), 100},
    };
    for (const Case& c : cases) expect_same_answer(*sim.terminal, c);
}

TEST(AnswerPiecesTest, ReplayAnswersEqualTheWholeAnswers) {
    TempDir dir;
    std::string rows =
        "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\r\n";
    for (int m = 0; m < 30; ++m) {
        char line[128];
        std::snprintf(line, sizeof line,
                      "2025.03.12\t00:%02d:00\t1.08500\t1.08530\t1.08490\t1.08510\t%d\t0\t12\r\n",
                      m, 4 + m);
        rows += line;
    }
    ASSERT_TRUE(platform::write_file(dir / "EURUSD.M1.csv", rows));
    auto feed = sim::ReplayFeed::open(dir.path(), sim::make_catalogue(0));
    ASSERT_TRUE(feed) << feed.error();
    InProcess sim(settings_with({}), feed->get());
    sim.terminal->replay_until((kFixedNowSeconds - 14 * 3600 - 30 * 60 + 20 * 60) * 1000);

    const int64_t day = kFixedNowSeconds - 14 * 3600 - 30 * 60;  // 2025-03-12 00:00
    const Case cases[] = {
        {"replayed M1 bars", cmd::kCopyRatesFromPos, rates_pos("EURUSD", kM1, 0, 100), 20},
        {"replayed M5 range", cmd::kCopyRatesRange, rates_range("EURUSD", kM5, day, day + 3600), 4},
        {"replayed ticks", cmd::kCopyTicksFrom, ticks_from("EURUSD", day, 1000), 50},
        {"replayed tick range", cmd::kCopyTicksRange, ticks_range("EURUSD", day + 60, day + 300),
         10},
        {"replayed unknown symbol", cmd::kCopyTicksFrom, ticks_from("NOSUCH", day, 10), 0},
    };
    for (const Case& c : cases) expect_same_answer(*sim.terminal, c);
}

TEST(AnswerPiecesTest, ARefusedPieceStopsTheMakingAndOtherCommandsAreNotMadeInPieces) {
    InProcess sim(settings_with({}));
    Collect refusing;
    refusing.refuse_after = 1;
    EXPECT_EQ(sim.terminal->answer_in_pieces(cmd::kCopyRatesFromPos,
                                             rates_pos("EURUSD", kH1, 0, 100000), refusing),
              std::optional<bool>(false));
    EXPECT_EQ(refusing.pieces.size(), 1u);

    Collect untouched;
    EXPECT_EQ(sim.terminal->answer_in_pieces(cmd::kTerminalInfo, "", untouched), std::nullopt);
    EXPECT_FALSE(untouched.begun);
}

// ---- On the pipe -------------------------------------------------------------------------

std::string request_frame(uint32_t command, std::string_view payload) {
    Writer w;
    w.put_u32(static_cast<uint32_t>(4 + payload.size()));
    w.put_u32(command);
    w.put_bytes(payload);
    return w.take();
}

std::string whole_frame(uint32_t command, const sim::Answer& a) {
    Writer w;
    w.put_u32(static_cast<uint32_t>(8 + a.payload.size()));
    w.put_u32(command);
    w.put_u32(a.status);
    w.put_bytes(a.payload);
    return w.take();
}

// A failsafe against a silent simulator, not a bound on how long an answer takes.
constexpr uint32_t kPipeLimitMs = 60000;

bool read_exactly(platform::Pipe& pipe, std::string& out, size_t n) {
    const size_t have = out.size();
    out.resize(have + n);
    for (size_t got = 0; got < n;) {
        auto r = platform::pipe_read(pipe, out.data() + have + got, n - got, kPipeLimitMs);
        if (!r) {
            out.resize(have + got);
            return false;
        }
        got += *r;
    }
    return true;
}

// The answer frame to one request, read raw.
std::string exchange(platform::Pipe& pipe, uint32_t command, std::string_view payload) {
    const std::string req = request_frame(command, payload);
    EXPECT_TRUE(platform::pipe_write(pipe, req.data(), req.size(), kPipeLimitMs));
    std::string frame;
    if (!read_exactly(pipe, frame, 4)) return frame;
    Reader r(frame);
    read_exactly(pipe, frame, r.read_u32());
    return frame;
}

class AnswerPiecesPipeTest : public ::testing::Test {
  protected:
    void start(std::vector<std::string> switches) {
        switches.insert(switches.begin(), {"/portable", "--sim-now=" + std::string(kNow),
                                           "--sim-extra-symbols=" + std::string(kExtraSymbols)});
        sim_ = std::make_unique<SimProcess>(install_sim(dir_.path()), std::move(switches));
        ASSERT_TRUE(sim_->started()) << sim_->error();
    }
    // A connection of its own; an instance of the pipe may be busy for a moment (Windows).
    platform::Pipe open() {
        std::optional<platform::Pipe> pipe;
        EXPECT_TRUE(wait_until([&] {
            platform::wait_named_pipe(sim_->pipe(), 1000);
            auto p = platform::open_pipe(sim_->pipe());
            if (p) pipe = std::move(*p);
            return p.has_value();
        }));
        return pipe ? std::move(*pipe) : platform::Pipe();
    }

    TempDir dir_;
    std::unique_ptr<SimProcess> sim_;
    InProcess local_{settings_with({})};
};

TEST_F(AnswerPiecesPipeTest, FramesOnThePipeEqualTheWholeAnswers) {
    start({});
    platform::Pipe pipe = open();
    const Case cases[] = {
        {"100,000 H1 bars", cmd::kCopyRatesFromPos, rates_pos("EURUSD", kH1, 0, 100000), 0},
        {"100,000 ticks", cmd::kCopyTicksFrom, ticks_from("EURUSD", kFebruary, 100000), 0},
        {"symbols", cmd::kSymbolsGet, "", 0},
        {"unknown symbol", cmd::kCopyRatesRange, rates_range("NOSUCH", kH1, 0, kNowSeconds), 0},
        {"no ticks", cmd::kCopyTicksRange, ticks_range("EURUSD", kSaturday, kSaturday + 60), 0},
        {"a small answer after them", cmd::kCopyRatesFromPos, rates_pos("EURUSD", kM5, 0, 3), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string want =
            whole_frame(c.command, local_.terminal->answer(c.command, c.request));
        const std::string got = exchange(pipe, c.command, c.request);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the bytes differ";
    }
}

TEST_F(AnswerPiecesPipeTest, CloseMidSendsTheFirstHalfOfALargeAnswer) {
    start({"--sim-close-mid=copy_rates_from_pos"});
    platform::Pipe pipe = open();
    const std::string request = rates_pos("EURUSD", kH1, 0, 100000);
    const std::string whole = whole_frame(cmd::kCopyRatesFromPos,
                                          local_.terminal->answer(cmd::kCopyRatesFromPos, request));
    const std::string req = request_frame(cmd::kCopyRatesFromPos, request);
    ASSERT_TRUE(platform::pipe_write(pipe, req.data(), req.size(), kPipeLimitMs));
    std::string got;
    EXPECT_FALSE(read_exactly(pipe, got, whole.size()));  // the pipe closes first
    EXPECT_EQ(got.size(), whole.size() / 2);
    EXPECT_TRUE(got == whole.substr(0, got.size())) << "the bytes differ";

    platform::Pipe again = open();  // the simulator goes on serving; an empty list: 16 bytes
    EXPECT_EQ(exchange(again, cmd::kCopyRatesRange, rates_range("EURUSD", kH1, 0, 1)).size(), 16u);
}

TEST_F(AnswerPiecesPipeTest, AReaderGoneMidAnswerLeavesTheSimulatorServing) {
    start({});
    {
        platform::Pipe pipe = open();
        const std::string req =
            request_frame(cmd::kCopyTicksFrom, ticks_from("EURUSD", kFebruary, 100000));
        ASSERT_TRUE(platform::pipe_write(pipe, req.data(), req.size(), kPipeLimitMs));
        std::string first;
        ASSERT_TRUE(read_exactly(pipe, first, 1000));
    }  // closed with most of the answer unread
    platform::Pipe pipe = open();
    const std::string got = exchange(pipe, cmd::kSymbolsGet, "");
    const std::string want =
        whole_frame(cmd::kSymbolsGet, local_.terminal->answer(cmd::kSymbolsGet, ""));
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(sim_->running());
}

}  // namespace
}  // namespace vg::test
