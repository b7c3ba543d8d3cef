// The replay file reader: the terminal's export format in its encodings, and its errors.
#include "sim/replay_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "support/testutil.h"

namespace vg::sim {
namespace {

constexpr std::string_view kTickHeader = "<DATE>\t<TIME>\t<BID>\t<ASK>\t<LAST>\t<VOLUME>\t<FLAGS>";
constexpr std::string_view kBarHeader =
    "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>";

// 2025-03-12 00:00:00 in seconds.
constexpr int64_t kDay = 1741737600;

std::string utf16le(std::string_view utf8, bool bom) {
    std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
    for (char16_t u : platform::utf8_to_utf16(utf8)) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

// Hands out `bytes` in pieces of `piece` bytes, to cross every boundary.
ReplayReader::Pull pieces(std::string bytes, size_t piece) {
    auto pos = std::make_shared<size_t>(0);
    return [bytes = std::move(bytes), piece, pos](char* buf, size_t n) {
        size_t k = std::min({n, piece, bytes.size() - *pos});
        std::memcpy(buf, bytes.data() + *pos, k);
        *pos += k;
        return k;
    };
}

std::vector<ReplayTick> all_ticks(ReplayReader& r) {
    std::vector<ReplayTick> out;
    ReplayTick t;
    for (;;) {
        auto got = r.next_tick(t);
        EXPECT_TRUE(got) << got.error().text();
        if (!got || !*got) return out;
        out.push_back(t);
    }
}

TEST(ReplayFileTest, TicksInEveryEncodingAndLineEnd) {
    std::string body = std::string(kTickHeader) +
                       "\n2025.03.12\t00:00:00.250\t1.08512\t1.08527\t\t\t6\n"
                       "2025.03.12\t00:00:01.000\t\t1.08530\t\t\t4\n"
                       "\n"
                       "2025.03.12\t00:00:01.500\t1.08500\t\t1.085\t3\t\n";
    std::string crlf;
    for (char c : body) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    struct Case {
        std::string label, bytes;
    };
    const Case cases[] = {
        {"utf8 lf", body},
        {"utf8 crlf", crlf},
        {"utf8 bom", "\xEF\xBB\xBF" + crlf},
        {"utf16 bom", utf16le(crlf, true)},
        {"utf16 no bom", utf16le(body, false)},
        {"no final line end", body.substr(0, body.size() - 1)},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1}, size_t{3}, size_t{100000}}) {
            SCOPED_TRACE(c.label + " piece " + std::to_string(piece));
            auto r = ReplayReader::open("EURUSD.ticks.csv", pieces(c.bytes, piece));
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->kind(), ReplayKind::Ticks);
            auto ticks = all_ticks(*r);
            ASSERT_EQ(ticks.size(), 3u);
            EXPECT_EQ(ticks[0].time_msc, kDay * 1000 + 250);
            EXPECT_DOUBLE_EQ(ticks[0].bid, 1.08512);
            EXPECT_DOUBLE_EQ(ticks[0].ask, 1.08527);
            EXPECT_EQ(ticks[0].flags, 6u);
            // An empty price is the one before.
            EXPECT_DOUBLE_EQ(ticks[1].bid, 1.08512);
            EXPECT_DOUBLE_EQ(ticks[1].ask, 1.08530);
            EXPECT_DOUBLE_EQ(ticks[2].ask, 1.08530);
            EXPECT_DOUBLE_EQ(ticks[2].last, 1.085);
            EXPECT_EQ(ticks[2].volume, 3u);
            EXPECT_EQ(ticks[2].flags, 2u | 8u);  // empty flags: the prices the row gave
        }
    }
}

TEST(ReplayFileTest, TicksBeforeAFullQuoteAreSkipped) {
    std::string body = std::string(kTickHeader) +
                       "\n2025.03.12\t00:00:00\t\t1.1\t\t\t4\n"
                       "2025.03.12\t00:00:01\t1.0\t\t\t\t2\n";
    auto r = ReplayReader::open("X.ticks.csv", pieces(body, 7));
    ASSERT_TRUE(r);
    auto ticks = all_ticks(*r);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].time_msc, (kDay + 1) * 1000);
    EXPECT_DOUBLE_EQ(ticks[0].ask, 1.1);
}

TEST(ReplayFileTest, BarsWithAndWithoutTime) {
    struct Case {
        std::string label, bytes;
        int64_t second_time;
    };
    const Case cases[] = {
        {"M1", std::string(kBarHeader) +
                   "\r\n2025.03.12\t00:00:00\t1.08500\t1.08530\t1.08490\t1.08510\t57\t0\t12\r\n"
                   "2025.03.12\t00:01:00\t1.08510\t1.08520\t1.08505\t1.08515\t40\t0\t11\r\n",
         kDay + 60},
        {"D1 without time",
         utf16le("<DATE>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\r\n"
                 "2025.03.12\t1.08500\t1.08530\t1.08490\t1.08510\t57\t0\t12\r\n"
                 "2025.03.13\t1.08510\t1.08520\t1.08505\t1.08515\t40\t0\t11\r\n",
                 true),
         kDay + 86400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto r = ReplayReader::open("EURUSD.M1.csv", pieces(c.bytes, 5));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->kind(), ReplayKind::Bars);
        ReplayBar b;
        ASSERT_TRUE(r->next_bar(b).value());
        EXPECT_EQ(b.time, kDay);
        EXPECT_DOUBLE_EQ(b.open, 1.085);
        EXPECT_DOUBLE_EQ(b.high, 1.0853);
        EXPECT_DOUBLE_EQ(b.low, 1.0849);
        EXPECT_DOUBLE_EQ(b.close, 1.0851);
        EXPECT_EQ(b.tick_volume, 57u);
        EXPECT_EQ(b.spread, 12);
        ASSERT_TRUE(r->next_bar(b).value());
        EXPECT_EQ(b.time, c.second_time);
        EXPECT_FALSE(r->next_bar(b).value());
        EXPECT_FALSE(r->next_bar(b).value());
    }
}

TEST(ReplayFileTest, ErrorsNameLineAndColumn) {
    const std::string bars = std::string(kBarHeader) + "\n";
    const std::string ticks = std::string(kTickHeader) + "\n";
    struct Case {
        std::string bytes;
        uint64_t line;
        uint32_t column;
        std::string_view says;
    };
    const Case cases[] = {
        {"", 1, 1, "header row is missing"},
        {"<DATE>\t<TIME>\t<BID>\t<ASK>\t<LAST>\t<VOLUME>", 1, 42, "<FLAGS>"},
        {"<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\t<BID>", 1, 68,
         "too many"},
        {"<DATE>\t<TIME>\t<PRICE>", 1, 15, "unknown column \"<PRICE>\""},
        {"<DATE>\t<TIME>\t<ASK>\t<BID>\t<LAST>\t<VOLUME>\t<FLAGS>", 1, 15, "needs <BID>"},
        {bars + "2025.03.12\t00:00:00\t1.1\t1.2\t1.0\t1.1\t5\t0", 2, 40, "before <SPREAD>"},
        {bars + "2025.03.12\t00:00:00\t1.1\t1.2\t1.0\t1.1\t5\t0\t1\t9", 2, 43, "more columns"},
        {bars + "2025-03-12\t00:00:00\t1.1\t1.2\t1.0\t1.1\t5\t0\t1", 2, 1, "YYYY.MM.DD"},
        {bars + "2025.02.30\t00:00:00\t1.1\t1.2\t1.0\t1.1\t5\t0\t1", 2, 1, "no such day"},
        {bars + "2025.03.12\t24:00:00\t1.1\t1.2\t1.0\t1.1\t5\t0\t1", 2, 12, "no time of day"},
        {bars + "2025.03.12\t0:00\t1.1\t1.2\t1.0\t1.1\t5\t0\t1", 2, 12, "HH:MM:SS"},
        {bars + "2025.03.12\t00:00:00\t1,1\t1.2\t1.0\t1.1\t5\t0\t1", 2, 21, "<OPEN> \"1,1\""},
        {bars + "2025.03.12\t00:00:00\t1.1\t\t1.0\t1.1\t5\t0\t1", 2, 25, "<HIGH> is empty"},
        {bars + "2025.03.12\t00:00:00\t1.1\t1.05\t1.0\t1.1\t5\t0\t1", 2, 25, "<HIGH> is below"},
        {bars + "2025.03.12\t00:00:00\t1.1\t1.2\t1.0\t1.1\t-5\t0\t1", 2, 37, "<TICKVOL>"},
        {bars + "2025.03.12\t00:01:00\t1.1\t1.2\t1.0\t1.1\t5\t0\t1\n"
                "2025.03.12\t00:00:00\t1.1\t1.2\t1.0\t1.1\t5\t0\t1",
         3, 1, "earlier"},
        {ticks + "\r\n\r\n2025.03.12\t00:00:00\t1.1\t1.2\tx\t\t", 4, 29, "<LAST> \"x\""},
        {ticks + "2025.03.12\t00:00:00\t-1\t1.2\t\t\t", 2, 21, "<BID> \"-1\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        for (bool wide : {false, true}) {
            auto r = ReplayReader::open("F.csv", pieces(wide ? utf16le(c.bytes, true) : c.bytes, 4));
            ReplayError e;
            if (r) {
                ReplayTick t;
                ReplayBar b;
                auto got = r->kind() == ReplayKind::Ticks ? r->next_tick(t) : r->next_bar(b);
                while (got && *got)
                    got = r->kind() == ReplayKind::Ticks ? r->next_tick(t) : r->next_bar(b);
                ASSERT_FALSE(got);
                e = got.error();
                // The reader stays at its error.
                auto again = r->kind() == ReplayKind::Ticks ? r->next_tick(t) : r->next_bar(b);
                ASSERT_FALSE(again);
                EXPECT_EQ(again.error().line, e.line);
            } else {
                e = r.error();
            }
            EXPECT_EQ(e.file, "F.csv");
            EXPECT_EQ(e.line, c.line);
            EXPECT_EQ(e.column, c.column);
            EXPECT_NE(e.message.find(c.says), std::string::npos) << e.text();
            EXPECT_EQ(e.text().rfind("F.csv:" + std::to_string(c.line) + ":" +
                                         std::to_string(c.column) + ": ",
                                     0),
                      0u);
        }
    }
}

TEST(ReplayFileTest, ReadsAFileFromDisk) {
    test::TempDir dir;
    std::string path = platform::path_join(dir.path(), "EURUSD.ticks.csv");
    std::string body = std::string(kTickHeader) + "\r\n";
    for (int i = 0; i < 20000; ++i)
        body += "2025.03.12\t00:00:" + std::string(i < 10000 ? "00" : "01") + ".000\t1.1\t1.2\t\t\t6\r\n";
    ASSERT_TRUE(platform::write_file(path, utf16le(body, true)));
    auto r = ReplayReader::open_file(path);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(all_ticks(*r).size(), 20000u);
    auto missing = ReplayReader::open_file(path + ".none");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("cannot be opened"), std::string::npos);
}

}  // namespace
}  // namespace vg::sim
