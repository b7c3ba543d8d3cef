#include "sim/replay_file.h"

#include <array>
#include <charconv>
#include <chrono>
#include <fstream>
#include <vector>

#include "platform/platform.h"

namespace vg::sim {

namespace {

constexpr size_t kChunk = 64 * 1024;

enum class Encoding { Unknown, Utf8, Utf16le };

enum class Column { Date, Time, Bid, Ask, Last, Volume, Flags, Open, High, Low, Close, TickVol, Vol,
                    Spread };

struct ColumnName {
    std::string_view text;
    Column column;
};
constexpr std::array<ColumnName, 14> kColumns = {{
    {"<DATE>", Column::Date},     {"<TIME>", Column::Time},     {"<BID>", Column::Bid},
    {"<ASK>", Column::Ask},       {"<LAST>", Column::Last},     {"<VOLUME>", Column::Volume},
    {"<FLAGS>", Column::Flags},   {"<OPEN>", Column::Open},     {"<HIGH>", Column::High},
    {"<LOW>", Column::Low},       {"<CLOSE>", Column::Close},   {"<TICKVOL>", Column::TickVol},
    {"<VOL>", Column::Vol},       {"<SPREAD>", Column::Spread},
}};

constexpr std::array<Column, 7> kTickLayout = {Column::Date, Column::Time,   Column::Bid,
                                               Column::Ask,  Column::Last,   Column::Volume,
                                               Column::Flags};
constexpr std::array<Column, 9> kBarLayout = {Column::Date,    Column::Time, Column::Open,
                                              Column::High,    Column::Low,  Column::Close,
                                              Column::TickVol, Column::Vol,  Column::Spread};

std::string_view column_text(Column c) {
    for (const auto& n : kColumns)
        if (n.column == c) return n.text;
    return "?";
}

// One field of a row: its text and the 1-based character column where it starts.
struct Field {
    std::string_view text;
    uint32_t column = 0;
};

// Splits at TABs; columns count characters (UTF-8 lead bytes), not bytes.
void split_fields(std::string_view line, std::vector<Field>& out) {
    out.clear();
    uint32_t col = 1;
    size_t start = 0;
    uint32_t start_col = 1;
    for (size_t i = 0; i <= line.size(); ++i) {
        if (i == line.size() || line[i] == '\t') {
            out.push_back({line.substr(start, i - start), start_col});
            start = i + 1;
            start_col = col + 1;
        }
        if (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
    }
}

bool parse_digits(std::string_view s, int64_t& v) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string ReplayError::text() const {
    return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + message;
}

struct ReplayReader::Impl {
    std::string name;
    Pull pull;
    ReplayKind kind = ReplayKind::Ticks;
    std::vector<Column> layout;

    // Decoding.
    Encoding encoding = Encoding::Unknown;
    std::vector<char> raw;     // bytes pulled, not yet decoded
    size_t raw_pos = 0;
    bool raw_end = false;
    char16_t high_surrogate = 0;
    std::string text;          // decoded UTF-8, not yet split into lines
    size_t text_pos = 0;

    // Rows.
    uint64_t line_no = 0;
    std::string line;
    std::vector<Field> fields;
    std::optional<ReplayError> failed;
    int64_t last_time_msc = INT64_MIN;
    double bid = 0, ask = 0, last = 0;

    ReplayError error(uint32_t column, std::string message) const {
        return ReplayError{name, line_no, column, std::move(message)};
    }

    // Pulls and decodes one more piece into `text`; false at the end of the data.
    bool fill() {
        if (raw_end && raw_pos >= raw.size()) return false;
        if (!raw_end) {
            size_t keep = raw.size() - raw_pos;
            std::copy(raw.begin() + static_cast<ptrdiff_t>(raw_pos), raw.end(), raw.begin());
            raw.resize(keep + kChunk);
            size_t got = pull(raw.data() + keep, kChunk);
            raw.resize(keep + got);
            raw_pos = 0;
            if (got == 0) raw_end = true;
        }
        if (encoding == Encoding::Unknown) {
            if (raw.size() < 3 && !raw_end) return true;
            auto b = [&](size_t i) { return i < raw.size() ? static_cast<unsigned char>(raw[i]) : 0u; };
            if (b(0) == 0xFF && b(1) == 0xFE) {
                encoding = Encoding::Utf16le;
                raw_pos = 2;
            } else if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) {
                encoding = Encoding::Utf8;
                raw_pos = 3;
            } else if (raw.size() >= 2 && b(0) != 0 && b(1) == 0) {
                encoding = Encoding::Utf16le;  // no mark, but ASCII text in 16-bit units
            } else {
                encoding = Encoding::Utf8;
            }
        }
        if (text_pos > 0) {
            text.erase(0, text_pos);
            text_pos = 0;
        }
        if (encoding == Encoding::Utf8) {
            text.append(raw.data() + raw_pos, raw.size() - raw_pos);
            raw_pos = raw.size();
            return true;
        }
        size_t n = raw.size();
        for (; raw_pos + 1 < n; raw_pos += 2) {
            auto u = static_cast<char16_t>(static_cast<unsigned char>(raw[raw_pos]) |
                                           (static_cast<unsigned char>(raw[raw_pos + 1]) << 8));
            if (u < 0x80 && high_surrogate == 0) {
                text.push_back(static_cast<char>(u));
            } else if (u >= 0xD800 && u < 0xDC00) {
                if (high_surrogate != 0) platform::append_utf8(text, 0xFFFD);
                high_surrogate = u;
            } else if (u >= 0xDC00 && u < 0xE000 && high_surrogate != 0) {
                platform::append_utf8(
                    text, 0x10000 + ((char32_t{high_surrogate} - 0xD800) << 10) + (u - 0xDC00));
                high_surrogate = 0;
            } else {
                if (high_surrogate != 0) platform::append_utf8(text, 0xFFFD);
                high_surrogate = 0;
                platform::append_utf8(text, (u >= 0xDC00 && u < 0xE000) ? 0xFFFD : char32_t{u});
            }
        }
        if (raw_end && raw_pos < n) {  // an odd last byte
            platform::append_utf8(text, 0xFFFD);
            raw_pos = n;
        }
        return true;
    }

    // The next line without its end; false at the end of the data.
    bool next_line() {
        for (;;) {
            size_t nl = text.find('\n', text_pos);
            if (nl != std::string::npos) {
                line.assign(text, text_pos, nl - text_pos);
                text_pos = nl + 1;
                break;
            }
            if (!fill()) {
                if (text_pos >= text.size()) return false;
                line.assign(text, text_pos, std::string::npos);
                text_pos = text.size();
                break;
            }
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ++line_no;
        return true;
    }

    // The next non-blank line split into fields; false at the end.
    bool next_row() {
        while (next_line()) {
            if (platform::trim_ascii(line, " \t").empty()) continue;
            split_fields(line, fields);
            return true;
        }
        return false;
    }

    std::optional<ReplayError> read_header() {
        if (!next_row()) return ReplayError{name, 1, 1, "the file is empty: a header row is missing"};
        std::vector<Column> got;
        for (const Field& f : fields) {
            std::string_view t = platform::trim_ascii(f.text, " ");
            if (t.empty() && &f == &fields.back()) break;  // a trailing TAB
            bool known = false;
            for (const auto& n : kColumns)
                if (platform::equals_ascii_ci(t, n.text)) {
                    got.push_back(n.column);
                    known = true;
                    break;
                }
            if (!known)
                return error(f.column, "unknown column \"" + std::string(t) + "\" in the header");
        }
        auto matches = [&](auto const& want, bool without_time) {
            std::vector<Column> w(want.begin(), want.end());
            if (without_time) w.erase(w.begin() + 1);
            return got == w;
        };
        if (matches(kTickLayout, false)) {
            kind = ReplayKind::Ticks;
        } else if (matches(kBarLayout, false) || matches(kBarLayout, true)) {
            kind = ReplayKind::Bars;
        } else {
            size_t i = 0;
            const bool bars = got.size() > 2 && (got[2] == Column::Open || got[1] == Column::Open);
            std::vector<Column> want = bars ? std::vector<Column>(kBarLayout.begin(), kBarLayout.end())
                                            : std::vector<Column>(kTickLayout.begin(), kTickLayout.end());
            if (bars && got.size() > 1 && got[1] == Column::Open) want.erase(want.begin() + 1);
            while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
            uint32_t col = i < fields.size() ? fields[i].column
                                             : static_cast<uint32_t>(fields.back().column +
                                                                     fields.back().text.size());
            std::string msg = i < want.size()
                                  ? "the header needs " + std::string(column_text(want[i])) + " here"
                                  : "the header has a column too many";
            return error(col, msg + " (ticks: <DATE> <TIME> <BID> <ASK> <LAST> <VOLUME> <FLAGS>; "
                              "bars: <DATE> <TIME> <OPEN> <HIGH> <LOW> <CLOSE> <TICKVOL> <VOL> "
                              "<SPREAD>)");
        }
        layout = std::move(got);
        return std::nullopt;
    }

    // Checks the field count of a data row.
    std::optional<ReplayError> check_width() {
        size_t n = fields.size();
        while (n > layout.size() && platform::trim_ascii(fields[n - 1].text, " ").empty()) --n;
        if (n < layout.size()) {
            const Field& f = fields.back();
            return error(static_cast<uint32_t>(f.column + f.text.size()),
                         "the row ends before " + std::string(column_text(layout[n])));
        }
        if (n > layout.size())
            return error(fields[layout.size()].column, "the row has more columns than the header");
        return std::nullopt;
    }

    std::optional<ReplayError> parse_date(const Field& f, int64_t& days) {
        std::string_view s = platform::trim_ascii(f.text, " ");
        int64_t y = 0, m = 0, d = 0;
        if (s.size() != 10 || s[4] != '.' || s[7] != '.' || !parse_digits(s.substr(0, 4), y) ||
            !parse_digits(s.substr(5, 2), m) || !parse_digits(s.substr(8, 2), d))
            return error(f.column, "<DATE> \"" + std::string(s) + "\" is not YYYY.MM.DD");
        std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                        std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
        if (!ymd.ok()) return error(f.column, "<DATE> \"" + std::string(s) + "\" is no such day");
        days = std::chrono::sys_days(ymd).time_since_epoch().count();
        return std::nullopt;
    }

    std::optional<ReplayError> parse_time(const Field& f, int64_t& msc) {
        std::string_view s = platform::trim_ascii(f.text, " ");
        int64_t h = 0, mi = 0, se = 0, ms = 0;
        bool ok = (s.size() == 8 || s.size() == 12) && s[2] == ':' && s[5] == ':' &&
                  parse_digits(s.substr(0, 2), h) && parse_digits(s.substr(3, 2), mi) &&
                  parse_digits(s.substr(6, 2), se) &&
                  (s.size() == 8 || (s[8] == '.' && parse_digits(s.substr(9, 3), ms)));
        if (!ok) return error(f.column, "<TIME> \"" + std::string(s) + "\" is not HH:MM:SS[.mmm]");
        if (h > 23 || mi > 59 || se > 59)
            return error(f.column, "<TIME> \"" + std::string(s) + "\" is no time of day");
        msc = ((h * 60 + mi) * 60 + se) * 1000 + ms;
        return std::nullopt;
    }

    // A price; `present` false for an empty field when `may_be_empty`.
    std::optional<ReplayError> parse_price(const Field& f, Column c, bool may_be_empty, double& v,
                                           bool& present) {
        std::string_view s = platform::trim_ascii(f.text, " ");
        present = !s.empty();
        if (!present) {
            if (may_be_empty) return std::nullopt;
            return error(f.column, std::string(column_text(c)) + " is empty");
        }
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec != std::errc() || p != s.data() + s.size() || !(v >= 0) || v > 1e15)
            return error(f.column, std::string(column_text(c)) + " \"" + std::string(s) +
                                       "\" is not a price");
        return std::nullopt;
    }

    std::optional<ReplayError> parse_count(const Field& f, Column c, bool may_be_empty,
                                           int64_t& v) {
        std::string_view s = platform::trim_ascii(f.text, " ");
        v = 0;
        if (s.empty()) {
            if (may_be_empty) return std::nullopt;
            return error(f.column, std::string(column_text(c)) + " is empty");
        }
        if (!parse_digits(s, v))
            return error(f.column, std::string(column_text(c)) + " \"" + std::string(s) +
                                       "\" is not a whole number");
        return std::nullopt;
    }

    // The row's time from its date and time fields; checks the order of rows.
    std::optional<ReplayError> row_time(int64_t& msc) {
        int64_t days = 0, in_day = 0;
        if (auto e = parse_date(fields[0], days)) return e;
        if (layout.size() > 1 && layout[1] == Column::Time)
            if (auto e = parse_time(fields[1], in_day)) return e;
        msc = days * 86400000 + in_day;
        if (msc < last_time_msc)
            return error(fields[0].column, "the row is earlier than the row before it");
        last_time_msc = msc;
        return std::nullopt;
    }

    std::expected<bool, ReplayError> tick(ReplayTick& out) {
        for (;;) {
            if (!next_row()) return false;
            if (auto e = check_width()) return std::unexpected(*e);
            int64_t msc = 0;
            if (auto e = row_time(msc)) return std::unexpected(*e);
            double v[3] = {bid, ask, last};
            bool present[3] = {};
            const Column cols[3] = {Column::Bid, Column::Ask, Column::Last};
            for (int i = 0; i < 3; ++i)
                if (auto e = parse_price(fields[static_cast<size_t>(2 + i)], cols[i], true, v[i],
                                         present[i]))
                    return std::unexpected(*e);
            int64_t volume = 0, flags = 0;
            if (auto e = parse_count(fields[5], Column::Volume, true, volume))
                return std::unexpected(*e);
            if (auto e = parse_count(fields[6], Column::Flags, true, flags))
                return std::unexpected(*e);
            if (flags > 0xFFFFFFFF) return std::unexpected(error(fields[6].column, "<FLAGS> is too large"));
            bid = v[0];
            ask = v[1];
            last = v[2];
            if (bid <= 0 || ask <= 0) continue;  // no quote yet
            out.time_msc = msc;
            out.bid = bid;
            out.ask = ask;
            out.last = last;
            out.volume = static_cast<uint64_t>(volume);
            out.flags = fields[6].text.empty() || platform::trim_ascii(fields[6].text, " ").empty()
                            ? (present[0] ? 2u : 0u) | (present[1] ? 4u : 0u) |
                                  (present[2] ? 8u : 0u)
                            : static_cast<uint32_t>(flags);
            return true;
        }
    }

    std::expected<bool, ReplayError> bar(ReplayBar& out) {
        if (!next_row()) return false;
        if (auto e = check_width()) return std::unexpected(*e);
        int64_t msc = 0;
        if (auto e = row_time(msc)) return std::unexpected(*e);
        size_t at = layout[1] == Column::Time ? 2 : 1;
        double p[4] = {};
        bool present = false;
        const Column cols[4] = {Column::Open, Column::High, Column::Low, Column::Close};
        for (size_t i = 0; i < 4; ++i)
            if (auto e = parse_price(fields[at + i], cols[i], false, p[i], present))
                return std::unexpected(*e);
        if (p[1] < std::max({p[0], p[2], p[3]}))
            return std::unexpected(error(fields[at + 1].column,
                                         "<HIGH> is below the bar's open, low or close"));
        if (p[2] > std::min({p[0], p[1], p[3]}))
            return std::unexpected(error(fields[at + 2].column,
                                         "<LOW> is above the bar's open, high or close"));
        int64_t tv = 0, rv = 0, spread = 0;
        if (auto e = parse_count(fields[at + 4], Column::TickVol, true, tv)) return std::unexpected(*e);
        if (auto e = parse_count(fields[at + 5], Column::Vol, true, rv)) return std::unexpected(*e);
        if (auto e = parse_count(fields[at + 6], Column::Spread, true, spread))
            return std::unexpected(*e);
        if (spread > 1000000)
            return std::unexpected(error(fields[at + 6].column, "<SPREAD> is too large"));
        out.time = msc / 1000;
        out.open = p[0];
        out.high = p[1];
        out.low = p[2];
        out.close = p[3];
        out.tick_volume = static_cast<uint64_t>(tv);
        out.real_volume = static_cast<uint64_t>(rv);
        out.spread = static_cast<int32_t>(spread);
        return true;
    }
};

ReplayReader::ReplayReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReplayReader::ReplayReader(ReplayReader&&) noexcept = default;
ReplayReader& ReplayReader::operator=(ReplayReader&&) noexcept = default;
ReplayReader::~ReplayReader() = default;

std::expected<ReplayReader, ReplayError> ReplayReader::open(std::string name, Pull pull) {
    auto impl = std::make_unique<Impl>();
    impl->name = std::move(name);
    impl->pull = std::move(pull);
    if (auto e = impl->read_header()) return std::unexpected(*e);
    return ReplayReader(std::move(impl));
}

std::expected<ReplayReader, ReplayError> ReplayReader::open_file(const std::string& path) {
    auto in = std::make_shared<std::ifstream>(platform::to_fs_path(path), std::ios::binary);
    if (!*in) return std::unexpected(ReplayError{path, 0, 0, "cannot be opened"});
    return open(path, [in](char* buf, size_t n) -> size_t {
        in->read(buf, static_cast<std::streamsize>(n));
        return static_cast<size_t>(in->gcount());
    });
}

ReplayKind ReplayReader::kind() const { return impl_->kind; }
const std::string& ReplayReader::name() const { return impl_->name; }

std::expected<bool, ReplayError> ReplayReader::next_tick(ReplayTick& out) {
    if (impl_->failed) return std::unexpected(*impl_->failed);
    auto r = impl_->tick(out);
    if (!r) impl_->failed = r.error();
    return r;
}

std::expected<bool, ReplayError> ReplayReader::next_bar(ReplayBar& out) {
    if (impl_->failed) return std::unexpected(*impl_->failed);
    auto r = impl_->bar(out);
    if (!r) impl_->failed = r.error();
    return r;
}

}  // namespace vg::sim
