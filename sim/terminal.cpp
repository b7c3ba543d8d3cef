#include "sim/terminal.h"

#include <chrono>
#include <limits>

#include "pipeclient/client/codec.h"
#include "pipeclient/client/decoders.h"
#include "pipeclient/client/encoders.h"
#include "pipeclient/client/mt5_client.h"
#include "pipeclient/client/sim_replay.h"
#include "platform/platform.h"
#include "sim/calendar.h"

namespace vg::sim {

namespace {

constexpr int32_t kAccountTradeModeDemo = 0;
constexpr int32_t kAccountTradeModeReal = 2;
constexpr int32_t kMarginModeRetailHedging = 2;
constexpr uint16_t kPingMicroseconds = 2310;

// Seconds to milliseconds, saturating instead of overflowing.
int64_t to_msc(int64_t s) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
    if (s > kMax) return std::numeric_limits<int64_t>::max();
    if (s < -kMax) return std::numeric_limits<int64_t>::min();
    return s * 1000;
}

Answer bad(std::string payload) { return {kStatusBadRequest, std::move(payload)}; }

// "'<login>': <what>", built by appending: g++ 12 reports a chain of + on these as -Wrestrict.
std::string network_line(int64_t login, std::string_view what) {
    std::string line(1, '\'');
    line += std::to_string(login);
    line += "': ";
    line += what;
    return line;
}

std::vector<SymbolSpec> catalogue(const SimSettings& settings) {
    std::vector<SymbolSpec> all = make_catalogue(settings.extra_symbols);
    if (settings.always_open) {
        for (SymbolSpec& s : all) s.session = SessionKind::Crypto;
    }
    return all;
}

}  // namespace

Terminal::Terminal(const SimSettings& settings, TerminalConfig config, Journal& journal)
    : settings_(settings),
      config_(std::move(config)),
      journal_(journal),
      market_(config_.replay ? config_.replay->specs() : catalogue(settings), settings.seed,
              settings.tick_rate, config_.replay),
      trade_allowed_(config_.trade_allowed),
      engine_(market_,
              TradeConfig{settings.balance, settings.leverage, 200, settings.market_closed,
                          settings.slippage_points}),
      replay_(config_.replay) {
    visible_.resize(market_.size());
    for (size_t i = 0; i < market_.size(); ++i) visible_[i] = market_.spec(i).visible;
    engine_.set_event_sink([this](const std::string& line) { journal_.info("Trades", line); });
    if ((settings.keep_account || replay_) && !config_.exe_dir.empty())
        account_path_ = platform::path_join(config_.exe_dir, std::string(kAccountFile));
    if (replay_) replay_speed(settings.replay_speed);
}

void Terminal::persist_locked() {
    if (account_path_.empty() || !account_ || engine_.revision() == persisted_revision_) return;
    const int64_t clock = replay_ ? replay_->now_msc() : 0;
    auto r = platform::replace_file(account_path_, account_path_ + ".tmp",
                                    engine_.save_state(clock));
    if (r) {
        persisted_revision_ = engine_.revision();
        persist_failed_ = false;
    } else if (!persist_failed_) {
        persist_failed_ = true;
        journal_.error("Terminal", "cannot keep the account in " + account_path_ + ": " +
                                       platform::os_error_text(r.error().error));
    }
}

Terminal::~Terminal() {
    runner_.request_stop();
    if (runner_.joinable()) runner_.join();
}

template <class More>
void Terminal::replay_apply(More more) {
    Tick tick;
    while (more()) {
        auto sym = replay_->step(&tick);
        if (!sym) break;
        engine_.on_tick(*sym, tick, tick.time_msc);
    }
}

ReplayPosition Terminal::position_locked() const {
    ReplayPosition p;
    p.now_msc = replay_->now_msc();
    p.error = replay_->failed();
    p.end = !p.error && replay_->at_end();
    return p;
}

ReplayPosition Terminal::replay_until(int64_t target_msc) {
    std::lock_guard lock(mu_);
    replay_apply([&] {
        auto next = replay_->next_msc();
        return next && *next <= target_msc;
    });
    if (!replay_->failed() && target_msc > replay_->now_msc()) {
        replay_->move_clock(target_msc);
        engine_.update(target_msc);
    }
    persist_locked();
    return position_locked();
}

ReplayPosition Terminal::replay_steps(uint64_t n) {
    std::lock_guard lock(mu_);
    // The feed applies ticks in runs, stopping after one that reaches an order, stop or
    // expiry so that the account acts on it before the next (the account reads the feed).
    for (uint64_t left = n; left > 0;) {
        std::optional<int64_t> reached;
        const uint64_t got = replay_->step_many(left, [&](size_t sym, const Tick& t) {
            if (!engine_.reaches(sym, t, t.time_msc)) return true;
            reached = t.time_msc;
            return false;
        });
        if (reached) engine_.update(*reached);
        else if (got < left) break;  // the end of the data, or an error
        left -= got;
    }
    persist_locked();
    return position_locked();
}

ReplayPosition Terminal::replay_position() const {
    std::lock_guard lock(mu_);
    return position_locked();
}

void Terminal::replay_speed(double speed) {
    std::lock_guard switching(speed_mu_);
    if (runner_.joinable()) {
        runner_.request_stop();
        runner_.join();
        runner_ = std::jthread();
    }
    {
        std::lock_guard lock(pace_mu_);
        speed_ = speed;
        pace_from_msc_ = replay_->now_msc();
        pace_from_ = std::chrono::steady_clock::now();
    }
    if (speed == kReplayMax) {
        runner_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (replay_steps(4096).end || replay_->failed()) break;
            }
        });
    }
}

Answer Terminal::replay_answer(std::string_view payload) {
    auto req = decode_sim_replay_request(payload);
    SimReplayAnswer a;
    if (!replay_) return {req ? kStatusOk : kStatusBadRequest, encode_sim_replay_answer(a)};
    ReplayPosition p;
    if (!req) {
        p = replay_position();
    } else {
        switch (req->mode) {
            case SimReplayRequest::Mode::Until:
                p = replay_until(req->until_msc);
                break;
            case SimReplayRequest::Mode::Steps:
                p = replay_steps(req->steps);
                break;
            case SimReplayRequest::Mode::Speed:
                if (req->speed == kReplayMax || (req->speed >= 0 && req->speed <= 1e6))
                    replay_speed(req->speed);
                p = replay_position();
                break;
            case SimReplayRequest::Mode::Query:
                p = replay_position();
                break;
        }
    }
    a.replaying = true;
    a.now_msc = p.now_msc;
    a.end = p.end;
    if (p.error) a.error = p.error->text();
    // The account where the clock now stands, so that a stepping caller needs no second call.
    if (const AccountInfo acc = account_info(); acc.login != 0) {
        a.balance = acc.balance;
        a.equity = acc.equity;
    }
    return {req ? kStatusOk : kStatusBadRequest, encode_sim_replay_answer(a)};
}

void Terminal::replay_catch_up() {
    int64_t target = 0;
    {
        std::lock_guard lock(pace_mu_);
        if (speed_ <= 0) return;
        auto real = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                             pace_from_)
                        .count();
        target = pace_from_msc_ + static_cast<int64_t>(real * speed_);
    }
    replay_until(target);
}

int64_t Terminal::now_msc() const {
    if (replay_) return replay_->now_msc();
    if (settings_.fixed_now) return to_msc(*settings_.fixed_now);
    auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    return wall + settings_.utc_offset_hours * 3600 * 1000;
}

void Terminal::log_in(const Account& account) {
    int64_t now_s = floor_div(now_msc(), 1000);
    std::lock_guard lock(mu_);
    account_ = account;
    connected_ = !settings_.never_connected;
    // The deposit is dated a week before the login day, so that it is history by now.
    engine_.open_account(account.login, (floor_div(now_s, 86400) - 7) * 86400);
    if (account_path_.empty()) return;
    int64_t clock = 0;
    auto saved = platform::read_file(account_path_);
    if (saved && engine_.load_state(*saved, account.login, &clock)) {
        // A replay goes on from where the kept account was; its ticks up to there are history.
        if (replay_ && clock > replay_->now_msc()) {
            while (auto next = replay_->next_msc()) {
                if (*next > clock || !replay_->step()) break;
            }
            replay_->move_clock(clock);
        }
        persisted_revision_ = engine_.revision();
    } else {
        persist_locked();
    }
}

TradeGate Terminal::gate() const { return TradeGate{connected_now(), trade_allowed_}; }

bool Terminal::connected_now() const {
    bool lost = link_lost_ && (!link_back_at_ || std::chrono::steady_clock::now() < *link_back_at_);
    return account_.has_value() && connected_ && !lost;
}

void Terminal::end_link_loss() {
    link_lost_ = false;
    link_back_at_.reset();
    if (account_ && connected_) {
        journal_.info("Network", network_line(account_->login,
                                              "authorized on " + account_->server +
                                                  " through Access Point EU 1 (ping: 2.31 ms)"));
    }
}

void Terminal::drop_connection(std::optional<std::chrono::milliseconds> for_how_long) {
    std::lock_guard lock(mu_);
    bool was_connected = connected_now();
    link_lost_ = true;
    link_back_at_.reset();
    if (for_how_long) link_back_at_ = std::chrono::steady_clock::now() + *for_how_long;
    if (was_connected) {
        journal_.info("Network",
                      network_line(account_->login, "connection to " + account_->server + " lost"));
    }
}

void Terminal::restore_connection() {
    std::lock_guard lock(mu_);
    if (link_lost_) end_link_loss();
}

void Terminal::check_connection() {
    std::lock_guard lock(mu_);
    if (link_lost_ && link_back_at_ && std::chrono::steady_clock::now() >= *link_back_at_)
        end_link_loss();
}

void Terminal::set_trade_allowed(bool allowed) {
    std::lock_guard lock(mu_);
    if (allowed == trade_allowed_) return;
    trade_allowed_ = allowed;
    journal_.info("Terminal",
                  allowed ? "algorithmic trading is enabled" : "algorithmic trading is disabled");
}

TerminalInfo Terminal::terminal_info() const {
    TerminalInfo t;
    t.company = std::string(kCompany);
    t.name = std::string(kProductName);
    t.language = "English";
    t.path = config_.exe_dir;
    t.data_path = config_.exe_dir;
    t.commondata_path = config_.commondata_path;
    t.build = kBuild;
    t.maxbars = kMaxBars;
    std::lock_guard lock(mu_);
    t.connected = connected_now();
    t.ping_last = t.connected ? kPingMicroseconds : 0;
    t.retransmission = 0;
    t.dlls_allowed = config_.dlls_allowed;
    t.trade_allowed = trade_allowed_;
    t.tradeapi_disabled = false;
    return t;
}

AccountInfo Terminal::account_info() {
    int64_t now = now_msc();
    std::lock_guard lock(mu_);
    AccountInfo a;
    if (!account_) return a;
    engine_.update(now);
    AccountFigures f = engine_.figures(now);
    a.login = account_->login;
    bool live = account_->server.find("Live") != std::string::npos;
    a.trade_mode = live ? kAccountTradeModeReal : kAccountTradeModeDemo;
    a.leverage = engine_.config().leverage;
    a.limit_orders = engine_.config().limit_orders;
    a.margin_mode = kMarginModeRetailHedging;
    a.currency_digits = 2;
    a.trade_allowed = true;
    a.trade_expert = true;
    a.fifo_close = false;
    a.balance = f.balance;
    a.profit = f.profit;
    a.equity = f.equity;
    a.margin = f.margin;
    a.margin_free = f.margin_free;
    a.margin_level = f.margin_level;
    a.name = account_->name;
    a.server = account_->server;
    a.currency = "USD";
    a.company = std::string(kCompany);
    return a;
}

SymbolInfo Terminal::symbol_info(size_t sym, bool visible) const {
    const SymbolSpec& s = market_.spec(sym);
    int64_t now = now_msc();
    SymbolInfo out;
    out.symbol = s.name;
    out.description = s.description;
    out.currency_base = s.currency_base;
    out.currency_profit = s.currency_profit;
    out.currency_margin = s.currency_margin;
    out.visible = visible;
    out.digits = s.digits;
    out.trade_fill_flags = s.fill_flags;
    if (auto t = market_.last_tick(sym, now)) {
        out.bid = t->bid;
        out.ask = t->ask;
    }
    out.point = s.point();
    out.trade_tick_size = s.point();
    out.trade_tick_value = s.point() * s.contract_size * engine_.usd_rate(s.currency_profit, now);
    out.trade_contract_size = s.contract_size;
    out.volume_min = s.volume_min;
    out.volume_max = s.volume_max;
    out.volume_step = s.volume_step;
    return out;
}

Answer Terminal::symbols_answer() {
    std::vector<bool> visible;
    {
        std::lock_guard lock(mu_);
        visible = visible_;
    }
    std::vector<SymbolInfo> all;
    all.reserve(market_.size());
    for (size_t i = 0; i < market_.size(); ++i) all.push_back(symbol_info(i, visible[i]));
    return {kStatusOk, encode_symbols_answer(all)};
}

Series<SymbolInfo> Terminal::symbol_series() {
    std::vector<bool> visible;
    {
        std::lock_guard lock(mu_);
        visible = visible_;
    }
    Series<SymbolInfo> s;
    s.size = market_.size();
    s.make = [this, visible = std::move(visible)](size_t batch,
                                                  const SeriesTake<SymbolInfo>& take) {
        std::vector<SymbolInfo> out;
        out.reserve(std::min(batch, visible.size()));
        for (size_t i = 0; i < visible.size(); ++i) {
            out.push_back(symbol_info(i, visible[i]));
            if (out.size() == batch) {
                if (!take(out)) return;
                out.clear();
            }
        }
        if (!out.empty()) take(out);
    };
    return s;
}

Terminal::SeriesCall Terminal::read_series_call(uint32_t command, std::string_view payload) const {
    Reader r(payload);
    SeriesCall c;
    std::string symbol = r.read_counted_text();
    c.now_msc = now_msc();
    switch (command) {
        case cmd::kCopyRatesFromPos:
            c.timeframe = r.read_u32();
            c.start = r.read_i32();
            c.count = r.read_i32();
            break;
        case cmd::kCopyRatesRange:
            c.timeframe = r.read_u32();
            c.from = r.read_i64();
            c.to = r.read_i64();
            break;
        case cmd::kCopyTicksFrom:
            c.from = to_msc(r.read_i64());
            c.count = r.read_i32();
            (void)r.read_i32();  // flags: the simulator's ticks all carry bid and ask
            break;
        default: {  // cmd::kCopyTicksRange
            c.from = to_msc(r.read_i64());
            // `to` names a whole second: its ticks up to .999 belong to the range.
            c.to = to_msc(r.read_i64());
            if (c.to <= std::numeric_limits<int64_t>::max() - 999) c.to += 999;
            (void)r.read_i32();
            break;
        }
    }
    if (r.failed()) {
        c.status = kStatusBadRequest;
        return c;
    }
    c.sym = market_.find(symbol);
    return c;
}

Answer Terminal::series_answer(uint32_t command, std::string_view payload) {
    const SeriesCall c = read_series_call(command, payload);
    const bool rates = command == cmd::kCopyRatesFromPos || command == cmd::kCopyRatesRange;
    if (!c.sym) return {c.status, rates ? encode_rates_answer({}) : encode_ticks_answer({})};
    switch (command) {
        case cmd::kCopyRatesFromPos:
            return {kStatusOk, encode_rates_answer(market_.rates_from_pos(
                                   *c.sym, c.timeframe, c.start, c.count, c.now_msc, kMaxBars))};
        case cmd::kCopyRatesRange:
            return {kStatusOk, encode_rates_answer(market_.rates_range(*c.sym, c.timeframe, c.from,
                                                                       c.to, c.now_msc, kMaxBars))};
        case cmd::kCopyTicksFrom:
            return {kStatusOk,
                    encode_ticks_answer(market_.ticks_from(*c.sym, c.from, c.count, c.now_msc))};
        default:
            return {kStatusOk,
                    encode_ticks_answer(market_.ticks_range(*c.sym, c.from, c.to, c.now_msc))};
    }
}

namespace {

// The list answer u32 count, records; handed to the sink in pieces as the records are made.
template <class R, class Put>
bool put_list(AnswerSink& sink, uint32_t status, const Series<R>& series, size_t record_bytes,
              Put put) {
    if (!sink.begin(status, 4 + series.size * record_bytes)) return false;
    Writer w(kAnswerPiece);
    w.put_u32(static_cast<uint32_t>(series.size));
    size_t room = kAnswerPiece - kAnswerHeadBytes;
    size_t made = 0;
    bool delivered = true;
    if (series.size > 0) {
        series.make(std::max<size_t>(1, kAnswerPiece / record_bytes),
                    [&](std::span<const R> batch) {
                        for (const R& rec : batch) {
                            if (made == series.size) {
                                ++made;  // more records than announced
                                return false;
                            }
                            if (w.size() + record_bytes > room) {
                                delivered = sink.put(w.data());
                                if (!delivered) return false;
                                w.clear();
                                room = kAnswerPiece;
                            }
                            put(w, rec);
                            ++made;
                        }
                        return true;
                    });
    }
    return delivered && made == series.size && sink.put(w.data());
}

}  // namespace

std::optional<bool> Terminal::answer_in_pieces(uint32_t command, std::string_view payload,
                                               AnswerSink& sink) {
    switch (command) {
        case cmd::kSymbolsGet:
        case cmd::kCopyRatesFromPos:
        case cmd::kCopyRatesRange:
        case cmd::kCopyTicksFrom:
        case cmd::kCopyTicksRange:
            break;
        default:
            return std::nullopt;
    }
    // As answer(), with the account kept before the answer: no answer changes it.
    if (replay_) replay_catch_up();
    if (!account_path_.empty()) {
        std::lock_guard lock(mu_);
        persist_locked();
    }
    if (command == cmd::kSymbolsGet)
        return put_list(sink, kStatusOk, symbol_series(), kSymbolRecordBytes, put_symbol_record);

    const SeriesCall c = read_series_call(command, payload);
    switch (command) {
        case cmd::kCopyRatesFromPos:
        case cmd::kCopyRatesRange: {
            Series<Rate> s;
            if (c.sym && command == cmd::kCopyRatesFromPos)
                s = market_.rates_from_pos_series(*c.sym, c.timeframe, c.start, c.count, c.now_msc,
                                                  kMaxBars);
            else if (c.sym)
                s = market_.rates_range_series(*c.sym, c.timeframe, c.from, c.to, c.now_msc,
                                               kMaxBars);
            return put_list(sink, c.status, s, kRateBytes, put_rate);
        }
        default: {
            Series<Tick> s;
            if (c.sym && command == cmd::kCopyTicksFrom)
                s = market_.ticks_from_series(*c.sym, c.from, c.count, c.now_msc);
            else if (c.sym)
                s = market_.ticks_range_series(*c.sym, c.from, c.to, c.now_msc);
            return put_list(sink, c.status, s, kTickBytes, put_tick);
        }
    }
}

Answer Terminal::answer(uint32_t command, std::string_view payload) {
    if (replay_) replay_catch_up();
    Answer a = answer_now(command, payload);
    if (!account_path_.empty()) {
        std::lock_guard lock(mu_);
        persist_locked();
    }
    return a;
}

Answer Terminal::answer_now(uint32_t command, std::string_view payload) {
    switch (command) {
        case cmd::kHandshake:
            return {kStatusOk, encode_handshake_answer(kBuild)};
        case cmd::kSimReplay:
            return replay_answer(payload);
        case cmd::kTerminalInfo:
            return {kStatusOk, encode_terminal_info_answer(terminal_info())};
        case cmd::kAccountInfo:
            return {kStatusOk, encode_account_info_answer(account_info())};
        case cmd::kSymbolsTotal:
            return {kStatusOk, encode_count_answer(static_cast<uint32_t>(market_.size()))};
        case cmd::kSymbolsGet:
            return symbols_answer();
        case cmd::kSymbolInfo:
        case cmd::kSymbolInfoTick: {
            Reader r(payload);
            std::string symbol = r.read_counted_text();
            if (r.failed()) return bad("");
            auto sym = market_.find(symbol);
            if (!sym) return {kStatusOk, ""};
            if (command == cmd::kSymbolInfoTick) {
                auto t = market_.last_tick(*sym, now_msc());
                return {kStatusOk, t ? encode_tick(*t) : std::string()};
            }
            bool visible;
            {
                std::lock_guard lock(mu_);
                visible = visible_[*sym];
            }
            return {kStatusOk, encode_symbol_record(symbol_info(*sym, visible))};
        }
        case cmd::kSymbolSelect: {
            Reader r(payload);
            std::string symbol = r.read_counted_text();
            if (r.failed()) return bad(encode_count_answer(0));
            bool enable = r.remaining() == 0 ? true : r.read_bool();
            auto sym = market_.find(symbol);
            if (!sym) return {kStatusOk, encode_count_answer(0)};
            std::lock_guard lock(mu_);
            // A symbol with open positions or pending orders stays in the market watch.
            if (!enable && engine_.has_exposure(symbol)) return {kStatusOk, encode_count_answer(0)};
            visible_[*sym] = enable;
            return {kStatusOk, encode_count_answer(1)};
        }
        case cmd::kCopyRatesFromPos:
        case cmd::kCopyRatesRange:
        case cmd::kCopyTicksFrom:
        case cmd::kCopyTicksRange:
            return series_answer(command, payload);
        case cmd::kPositionsTotal:
        case cmd::kOrdersTotal: {
            int64_t now = now_msc();
            std::lock_guard lock(mu_);
            engine_.update(now);
            uint32_t n = command == cmd::kPositionsTotal ? engine_.positions_total()
                                                         : engine_.orders_total();
            return {kStatusOk, encode_count_answer(n)};
        }
        case cmd::kPositionsGet:
        case cmd::kOrdersGet: {
            std::optional<std::string> symbol;
            if (!payload.empty()) {
                Reader r(payload);
                symbol = r.read_counted_text();
                if (r.failed()) {
                    return bad(command == cmd::kPositionsGet ? encode_positions_answer({})
                                                             : encode_orders_answer({}));
                }
            }
            int64_t now = now_msc();
            std::lock_guard lock(mu_);
            engine_.update(now);
            if (command == cmd::kPositionsGet)
                return {kStatusOk, encode_positions_answer(engine_.positions(symbol, now))};
            return {kStatusOk, encode_orders_answer(engine_.orders(symbol, now))};
        }
        case cmd::kHistoryDealsGet: {
            Reader r(payload);
            int64_t from = r.read_i64(), to = r.read_i64();
            if (r.failed()) return bad(encode_deals_answer({}));
            int64_t now = now_msc();
            std::lock_guard lock(mu_);
            engine_.update(now);
            return {kStatusOk, encode_deals_answer(engine_.deals(from, to))};
        }
        case cmd::kOrderCheck:
        case cmd::kOrderSend: {
            std::optional<TradeRequest> req = decode_trade_request(payload);
            int64_t now = now_msc();
            std::lock_guard lock(mu_);
            if (!req) {
                if (command == cmd::kOrderCheck) {
                    OrderCheckResult res;
                    res.retcode = retcode::kInvalid;
                    res.comment = std::string(retcode_comment(res.retcode));
                    return bad(encode_order_check_result(res));
                }
                OrderSendResult res;
                res.retcode = retcode::kInvalid;
                res.comment = std::string(retcode_comment(res.retcode));
                return bad(encode_order_send_result(res));
            }
            if (command == cmd::kOrderCheck)
                return {kStatusOk, encode_order_check_result(engine_.check(*req, gate(), now))};
            return {kStatusOk, encode_order_send_result(engine_.send(*req, gate(), now))};
        }
        default:
            return {kStatusUnknownCommand, ""};
    }
}

}  // namespace vg::sim
