// Wire codec (text forms, Reader, Writer) and the client error texts.
#include "pipeclient/client/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "pipeclient/client/sim_replay.h"
#include "pipeclient/errors.h"
#include "pipeclient/wire_fixtures.h"

namespace vg {
namespace {

using namespace std::literals;
using test::hex;
using test::poke_text;

// U+1D11E MUSICAL SYMBOL G CLEF: the surrogate pair D834 DD1E.
constexpr std::string_view kClef = "\xF0\x9D\x84\x9E";

TEST(CountedText, Encodings) {
    struct Case {
        std::string_view text;
        std::string bytes;
    } cases[] = {
        {"", hex("00 00 00 00")},
        {"EURUSD", hex("06 00 00 00 45 00 55 00 52 00 55 00 53 00 44 00")},
        {"\xE2\x82\xAC", hex("01 00 00 00 AC 20")},  // U+20AC: one unit
        {kClef, hex("02 00 00 00 34 D8 1E DD")},     // a surrogate pair: two units
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_string(c.text), c.bytes) << c.text;
        Reader r(c.bytes);
        EXPECT_EQ(r.read_counted_text(), c.text);
        EXPECT_FALSE(r.failed());
        EXPECT_EQ(r.pos(), c.bytes.size());
    }
}

TEST(CountedText, ReadRefusesACountBeyondThePayload) {
    const std::string bytes = hex("03 00 00 00 41 00 42 00");  // announces 3 units, carries 2
    Reader r(bytes);
    EXPECT_EQ(r.read_counted_text(), "");
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.pos(), 0u);
}

TEST(FixedStringWritten, CutsAt31UnitsAndAlwaysEndsInNul) {
    const std::string forty(40, 'X');
    const std::string f = encode_fixed_string(forty);
    ASSERT_EQ(f.size(), 64u);
    for (size_t i = 0; i < 31; ++i) EXPECT_EQ(f.substr(2 * i, 2), hex("58 00")) << "unit " << i;
    EXPECT_EQ(f.substr(62, 2), hex("00 00"));

    EXPECT_EQ(encode_fixed_string("EURUSD"),
              hex("45 00 55 00 52 00 55 00 53 00 44 00") + std::string(52, '\0'));
    EXPECT_EQ(encode_fixed_string(""), std::string(64, '\0'));

    // A pair straddling the cut keeps its first half only.
    const std::string g = encode_fixed_string(std::string(30, 'a') + std::string(kClef));
    EXPECT_EQ(g.substr(60, 4), hex("34 D8 00 00"));
}

TEST(Reader, ScalarsAreLittleEndianAndUnaligned) {
    // One byte of padding first, so every field starts at an odd offset.
    const std::string bytes =
        hex("FF"                         // pad
            "02"                         // bool: any non-zero byte is true
            "34 12"                      // u16
            "FE FF FF FF"                // i32 -2 / u32 0xFFFFFFFE
            "88 77 66 55 44 33 22 11"    // u64
            "FF FF FF FF FF FF FF FF"    // i64 -1
            "00 00 00 00 00 00 F8 3F");  // f64 1.5
    Reader r(bytes);
    r.skip(1);
    EXPECT_TRUE(r.read_bool());
    EXPECT_EQ(r.read_u16(), 0x1234);
    EXPECT_EQ(r.read_i32(), -2);
    EXPECT_EQ(r.read_u64(), 0x1122334455667788ull);
    EXPECT_EQ(r.read_i64(), -1);
    EXPECT_EQ(r.read_f64(), 1.5);
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.pos(), bytes.size());

    const std::string u32_bytes = hex("FE FF FF FF");
    Reader u(u32_bytes);
    EXPECT_EQ(u.read_u32(), 0xFFFFFFFEu);
}

TEST(Reader, FailureIsStickyAndDoesNotMove) {
    const std::string bytes = hex("01 00 00 00 02 00");
    Reader r(bytes);
    EXPECT_EQ(r.read_u32(), 1u);
    EXPECT_EQ(r.read_u32(), 0u);  // 2 bytes left: does not fit
    EXPECT_TRUE(r.failed());
    EXPECT_EQ(r.pos(), 4u);
    // These would fit, but the flag is sticky.
    EXPECT_EQ(r.read_u16(), 0u);
    EXPECT_FALSE(r.read_bool());
    EXPECT_EQ(r.read_fixed_string(2), "");
    EXPECT_EQ(r.pos(), 4u);

    Reader empty("");
    EXPECT_EQ(empty.read_u8(), 0u);
    EXPECT_TRUE(empty.failed());

    // A read that exactly fills the payload succeeds.
    const std::string eight = hex("01 02 03 04 05 06 07 08");
    Reader exact(eight);
    exact.read_f64();
    EXPECT_FALSE(exact.failed());
}

TEST(Reader, FixedFields) {
    struct Case {
        const char* what;
        std::u16string_view units;  // written at offset 0 of an 8-byte field, no terminator
        std::string expected;
    } cases[] = {
        {"NUL ends the text", u"AB\0D"sv, "AB"},
        {"no NUL: all N/2 units", u"ABCD"sv, "ABCD"},
        {"empty", u"\0BCD"sv, ""},
        {"lone high surrogate", u"A\xD800-"sv, "A\xEF\xBF\xBD-"},
        {"lone low surrogate", u"\xDC00zz"sv, "\xEF\xBF\xBDzz"},
        {"high surrogate at the field's end", u"ABC\xD834"sv, "ABC\xEF\xBF\xBD"},
        {"pair", u"\xD834\xDD1E"sv, std::string(kClef)},
    };
    for (const auto& c : cases) {
        std::string field(8, '\0');
        poke_text(field, 0, c.units, false);
        const std::string payload = field + "tail";
        Reader r(payload);
        EXPECT_EQ(r.read_fixed_string(8), c.expected) << c.what;
        EXPECT_EQ(r.pos(), 8u) << c.what;
        EXPECT_FALSE(r.failed()) << c.what;
    }
    const std::string seven(7, 'A');
    Reader short_field(seven);
    EXPECT_EQ(short_field.read_fixed_string(8), "");
    EXPECT_TRUE(short_field.failed());
}

TEST(ReadStringAtOffset, RunsToNulOrTheLastWholeUnit) {
    std::string payload(10, '\0');
    poke_text(payload, 1, u"HI", true);  // odd offset; 'H' 'I' NUL at 1..6
    payload[7] = 'Z';                    // "Z" unit spans 7..8, byte 9 is zero
    struct Case {
        size_t offset;
        std::string expected;
    } cases[] = {
        {1, "HI"},   // an odd offset
        {7, "Z"},    // 7..8 then one byte left: stops
        {8, ""},     // unit 00 00 at 8..9 is a NUL
        {9, ""},     // one byte left
        {10, ""},    // at the end
        {1000, ""},  // beyond it
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_string_at_offset(payload, c.offset), c.expected) << "offset " << c.offset;
    }
    // Without a NUL the text runs to the end of the payload.
    std::string open(2, '\0');
    poke_text(open, 0, u"Q", false);
    EXPECT_EQ(read_string_at_offset(open + "R", 0), "Q");
}

TEST(LongFixedString, HundredUnitsWithoutNul) {
    std::string payload(300, '\0');
    poke_text(payload, 52, std::u16string(100, u'c'), false);
    poke_text(payload, 252, u"zz", false);  // right after the field: not part of the text
    EXPECT_EQ(decode_fixed_string(payload, 52), std::string(100, 'c'));
    poke_text(payload, 52, u"ok", true);
    EXPECT_EQ(decode_fixed_string(payload, 52), "ok");
}

TEST(Writer, FieldsRoundTripThroughReader) {
    Writer w;
    w.put_u8(7);
    w.put_bool(true);
    w.put_u16(0xBEEF);
    w.put_i32(std::numeric_limits<int32_t>::min());
    w.put_u32(0xFFFFFFFF);
    w.put_i64(std::numeric_limits<int64_t>::min());
    w.put_u64(0xFFFFFFFFFFFFFFFFull);
    w.put_f64(-0.0);
    w.put_fixed_text("abcd", 8);    // exactly N/2 units: no NUL
    w.put_fixed_text("abcdef", 8);  // cut to N/2 units
    w.put_counted_text("EURUSD");
    EXPECT_EQ(w.size(), 1 + 1 + 2 + 4 + 4 + 8 + 8 + 8 + 8 + 8 + 16u);

    Reader r(w.data());
    EXPECT_EQ(r.read_u8(), 7);
    EXPECT_TRUE(r.read_bool());
    EXPECT_EQ(r.read_u16(), 0xBEEF);
    EXPECT_EQ(r.read_i32(), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(r.read_u32(), 0xFFFFFFFFu);
    EXPECT_EQ(r.read_i64(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(r.read_u64(), 0xFFFFFFFFFFFFFFFFull);
    const double z = r.read_f64();
    EXPECT_TRUE(z == 0.0 && std::signbit(z));
    EXPECT_EQ(r.read_fixed_string(8), "abcd");
    EXPECT_EQ(r.read_fixed_string(8), "abcd");
    EXPECT_EQ(r.read_counted_text(), "EURUSD");
    EXPECT_FALSE(r.failed());
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(Mt5Error, DisplayTexts) {
    const platform::OsError os{2, {}};
    struct Case {
        Mt5Error e;
        std::string text;
    } cases[] = {
        {Mt5Error::io(os), "IO error: " + platform::os_error_text(os)},
        {Mt5Error::connection_failed("x"), "Connection failed: x"},
        {Mt5Error::protocol("x"), "Protocol error: x"},
        {Mt5Error::invalid_response("Response too short"), "Invalid response: Response too short"},
        {Mt5Error::not_initialized(), "MT5 not initialized"},
        {Mt5Error::unknown_symbol("XAUEUR"), "Unknown symbol: XAUEUR"},
        {Mt5Error::command_failed(170, "boom"), "Command failed: cmd=170, error=boom"},
        {Mt5Error::not_supported("x"), "Not supported: x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
    // The I/O text ends in the code, whatever the system's message is.
    const std::string io = Mt5Error::io(os).display();
    EXPECT_EQ(io.substr(io.size() - 13), " (os error 2)");
}

TEST(Mt5Error, ConvertsToOneRpcErrorShape) {
    const RpcError e = mt5_err(Mt5Error::invalid_response("Payload too small: 7 bytes"));
    EXPECT_EQ(e.code, -32000);
    EXPECT_EQ(e.message, "MetaTrader5 调用失败");
    ASSERT_TRUE(e.data.has_value());
    EXPECT_EQ(json::to_string(*e.data),
              R"({"mt5_code":-1,"mt5_desc":"Invalid response: Payload too small: 7 bytes"})");
    // The kind shows only in the text: the code is -1 for every kind.
    const RpcError n = mt5_err(Mt5Error::not_initialized());
    EXPECT_EQ(json::to_string(*n.data), R"({"mt5_code":-1,"mt5_desc":"MT5 not initialized"})");
}

// The simulator's replay answer carries the account at the new time, or nothing after the error
// text: both forms read back as written.
TEST(SimReplayAnswer, AccountFiguresAreOptionalAndTrailing) {
    SimReplayAnswer with;
    with.replaying = true;
    with.now_msc = 1741600000123;
    with.error = "EURUSD.M1.csv:7:3: bad price";
    with.balance = 10000.5;
    with.equity = 9990.25;
    SimReplayAnswer without = with;
    without.balance.reset();
    without.equity.reset();
    for (const SimReplayAnswer& a : {with, without}) {
        const auto back = decode_sim_replay_answer(encode_sim_replay_answer(a));
        ASSERT_TRUE(back) << a.error;
        EXPECT_EQ(back->now_msc, a.now_msc);
        EXPECT_EQ(back->error, a.error);
        EXPECT_EQ(back->balance, a.balance);
        EXPECT_EQ(back->equity, a.equity);
    }
    // Cut inside the figures: unreadable, not half an account.
    std::string cut = encode_sim_replay_answer(with);
    cut.resize(cut.size() - 4);
    EXPECT_FALSE(decode_sim_replay_answer(cut));
}

}  // namespace
}  // namespace vg
