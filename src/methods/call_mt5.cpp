// The mt5.* method table: each method reads its params in order (the first failure ends the
// call before the terminal is asked), calls one client operation and builds the answer.

#include "methods/call_mt5.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "core/messages.h"
#include "methods/npy.h"
#include "methods/params.h"
#include "methods/record_json.h"
#include "methods/trade_request.h"
#include "platform/buffers.h"
#include "platform/run_together.h"

namespace vg {

namespace {

using Handler = RpcResult (*)(Mt5Client&, const json::Value&);

// Tick series are always asked for with flags 2 (all ticks).
constexpr int32_t kTickFlags = 2;

// 32-bit client arguments keep the low 32 bits of the 64-bit parameter (two's complement).
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// An object with the single member `key` holding a list written as text.
json::Value wrap(std::string_view key, json::Fragment list) {
    json::Object o;
    o.emplace(std::string(key), json::Value(std::move(list)));
    return json::Value(std::move(o));
}

// A client error through mt5_err, or `build` of the result.
template <typename T, typename Build>
RpcResult answer(Mt5Result<T>&& r, Build&& build) {
    if (!r) return std::unexpected(mt5_err(std::move(r.error())));
    return build(*r);
}

RpcResult account_info(Mt5Client& c, const json::Value&) {
    return answer(c.account_info(), [](const AccountInfo& a) { return account_json(a); });
}

RpcResult terminal_info(Mt5Client& c, const json::Value&) {
    return answer(c.terminal_info(), [](const TerminalInfo& t) { return terminal_json(t); });
}

RpcResult symbols_total(Mt5Client& c, const json::Value&) {
    return answer(c.symbols_total(), [](uint32_t n) { return json::Value(n); });
}

RpcResult symbols_get(Mt5Client& c, const json::Value&) {
    return answer(c.symbols_get(), [](const std::vector<SymbolInfo>& l) {
        return wrap("symbols", symbols_text(l));
    });
}

RpcResult symbol_info(Mt5Client& c, const json::Value& params) {
    auto symbol = str_param(params, "symbol");
    if (!symbol) return std::unexpected(std::move(symbol.error()));
    auto r = c.symbol_info(*symbol);
    if (!r) return std::unexpected(mt5_err(std::move(r.error())));
    if (!r->has_value()) return std::unexpected(rpc_error(kUnknownSession, say<msg::unknown_symbol>(*symbol)));
    return symbol_json(**r);
}

RpcResult symbol_select(Mt5Client& c, const json::Value& params) {
    auto symbol = str_param(params, "symbol");
    if (!symbol) return std::unexpected(std::move(symbol.error()));
    const bool enable = bool_param(params, "enable");
    return answer(c.symbol_select(*symbol, enable), [](bool ok) {
        json::Object o;
        o.emplace("ok", json::Value(ok));
        return json::Value(std::move(o));
    });
}

RpcResult symbol_info_tick(Mt5Client& c, const json::Value& params) {
    auto symbol = str_param(params, "symbol");
    if (!symbol) return std::unexpected(std::move(symbol.error()));
    auto r = c.symbol_info_tick(*symbol);
    if (!r) return std::unexpected(mt5_err(std::move(r.error())));
    if (!r->has_value()) {
        return std::unexpected(rpc_error(kUnknownSession, say<msg::no_tick>(*symbol)));
    }
    return tick_json(**r);
}

// `symbol`, then `tf` as a timeframe code.
std::expected<std::pair<std::string, uint32_t>, RpcError> symbol_and_tf(const json::Value& params) {
    auto symbol = str_param(params, "symbol");
    if (!symbol) return std::unexpected(std::move(symbol.error()));
    auto tf = str_param(params, "tf");
    if (!tf) return std::unexpected(std::move(tf.error()));
    auto code = tf_const(*tf);
    if (!code) return std::unexpected(std::move(code.error()));
    return std::pair{std::move(*symbol), *code};
}

// The copy methods are written once per answer form.
template <ArrayForm F>
json::Value bars(const std::vector<Rate>& l) {
    if constexpr (F == ArrayForm::Npy) {
        return json::Value(json::Fragment{rates_npy(l)});
    } else {
        return wrap("bars", rates_text(l));
    }
}
template <ArrayForm F>
json::Value ticks(const std::vector<Tick>& l) {
    if constexpr (F == ArrayForm::Npy) {
        return json::Value(json::Fragment{ticks_npy(l)});
    } else {
        return wrap("ticks", ticks_text(l));
    }
}

// The copy methods read their parameters in order, once for both answer forms: `go` gets the
// client call bound to them, `call(client)` for the whole list or `call(client, receiver)` for
// the list as it arrives.
struct WithRatesFromPos {
    template <typename Go>
    RpcResult operator()(const json::Value& params, Go go) const {
        auto st = symbol_and_tf(params);
        if (!st) return std::unexpected(std::move(st.error()));
        const int32_t start_pos = low32(int_param(params, "start_pos", 0));
        const int32_t count = low32(int_param(params, "count", 10));
        return go([&](Mt5Client& c, auto&... to) {
            return c.copy_rates_from_pos(st->first, st->second, start_pos, count, to...);
        });
    }
};

struct WithRatesRange {
    template <typename Go>
    RpcResult operator()(const json::Value& params, Go go) const {
        auto st = symbol_and_tf(params);
        if (!st) return std::unexpected(std::move(st.error()));
        const int64_t from = int_param(params, "from_server_s", 0);
        const int64_t to = int_param(params, "to_server_s", 0);
        return go([&](Mt5Client& c, auto&... r) {
            return c.copy_rates_range(st->first, st->second, from, to, r...);
        });
    }
};

struct WithTicksFrom {
    template <typename Go>
    RpcResult operator()(const json::Value& params, Go go) const {
        auto symbol = str_param(params, "symbol");
        if (!symbol) return std::unexpected(std::move(symbol.error()));
        const int64_t from = int_param(params, "from_server_s", 0);
        const int32_t count = low32(int_param(params, "count", 1000));
        return go([&](Mt5Client& c, auto&... to) {
            return c.copy_ticks_from(*symbol, from, count, kTickFlags, to...);
        });
    }
};

struct WithTicksRange {
    template <typename Go>
    RpcResult operator()(const json::Value& params, Go go) const {
        auto symbol = str_param(params, "symbol");
        if (!symbol) return std::unexpected(std::move(symbol.error()));
        const int64_t from = int_param(params, "from_server_s", 0);
        const int64_t to = int_param(params, "to_server_s", 0);
        return go([&](Mt5Client& c, auto&... r) {
            return c.copy_ticks_range(*symbol, from, to, kTickFlags, r...);
        });
    }
};

// The whole form of a copy method.
template <ArrayForm F, typename With>
RpcResult copy_whole(Mt5Client& c, const json::Value& params) {
    return With{}(params, [&](auto call) {
        return answer(call(c), [](const auto& list) {
            if constexpr (std::is_same_v<std::decay_t<decltype(list)>, std::vector<Rate>>) {
                return bars<F>(list);
            } else {
                return ticks<F>(list);
            }
        });
    });
}

// A list answer written into an AnswerStream as its records arrive.
template <typename Rec>
class StreamedList final : public ListReceiver<Rec> {
  public:
    StreamedList(AnswerStream& out, ArrayForm form, std::string_view member)
        : out_(out), form_(form), member_(member) {}

    ~StreamedList() override {
        platform::give_piece(std::move(piece_));
        for (std::string& text : parts_) platform::give_piece(std::move(text));
    }

    bool start(size_t count) override {
        piece_ = platform::take_piece();
        out_.begin(form_, member_, piece_);
        if constexpr (!std::is_same_v<Rec, SymbolInfo>) {
            if (form_ == ArrayForm::Npy) {
                append_npy_header(piece_, static_cast<const Rec*>(nullptr), count);
                return true;
            }
        }
        piece_ += '[';
        return true;
    }

    bool records(std::span<const Rec> batch) override {
        if constexpr (!std::is_same_v<Rec, SymbolInfo>) {
            if (form_ == ArrayForm::Json && batch.size() >= 2 * kMinPart) return in_parts(batch);
        }
        // A batch is about a piece of the terminal's answer; its JSON is larger, so it is cut
        // into pieces of about kAnswerPieceBytes.
        constexpr size_t kStep = 256;
        for (size_t i = 0; i < batch.size(); i += kStep) {
            const auto part = batch.subspan(i, std::min(kStep, batch.size() - i));
            if constexpr (std::is_same_v<Rec, SymbolInfo>) {
                append_list_items(piece_, part, first_);
            } else if (form_ == ArrayForm::Npy) {
                append_npy_records(piece_, part);
            } else {
                append_list_items(piece_, part, first_);
            }
            if (piece_.size() >= kAnswerPieceBytes) {
                if (!out_.send(piece_)) return false;
                if (piece_.capacity() < platform::kPieceBytes) piece_ = platform::take_piece();
            }
        }
        return true;
    }

    // After the last record.
    bool finish() {
        if (form_ == ArrayForm::Json) piece_ += ']';
        return out_.end(piece_);
    }

  private:
    // Writing the JSON of bars and ticks costs more than the terminal takes to make them, so a
    // large batch is written in parts on kept helper threads at once, then sent in order.
    static constexpr size_t kMinPart = 1024;
    static constexpr size_t kMaxParts = 4;

    bool in_parts(std::span<const Rec> batch) {
        const size_t parts = std::min(kMaxParts, batch.size() / kMinPart);
        const size_t per = (batch.size() + parts - 1) / parts;
        parts_.resize(parts);
        std::atomic<size_t> next{0};
        const bool first = first_;
        run_together(parts, [&] {
            const size_t i = next++;
            std::string& text = parts_[i];
            if (text.capacity() < platform::kPieceBytes) {
                platform::give_piece(std::move(text));
                text = platform::take_piece();
            }
            bool none_yet = first && i == 0;
            const size_t from = std::min(batch.size(), i * per);
            append_list_items(text, batch.subspan(from, std::min(per, batch.size() - from)),
                              none_yet);
        });
        first_ = false;
        // The text before this batch goes first, then each part as a piece of its own.
        if (!piece_.empty() && !out_.send(piece_)) return false;
        if (piece_.capacity() < platform::kPieceBytes) piece_ = platform::take_piece();
        for (std::string& text : parts_) {
            if (!out_.send(text)) return false;
        }
        return true;
    }

    AnswerStream& out_;
    ArrayForm form_;
    std::string_view member_;
    std::string piece_;
    std::vector<std::string> parts_;
    bool first_ = true;
};

// Runs `receive` (one streamed client call) into `out`; the answer is a null result.
template <typename Rec, typename Receive>
RpcResult streamed(AnswerStream& out, ArrayForm form, std::string_view member, Receive receive) {
    StreamedList<Rec> list(out, form, member);
    Mt5Result<void> r = receive(list);
    if (!r) return std::unexpected(mt5_err(std::move(r.error())));
    if (!list.finish()) {
        return std::unexpected(mt5_err(Mt5Error::protocol("The answer was given up")));
    }
    return json::Value(nullptr);
}

RpcResult symbols_get_streamed(Mt5Client& c, const json::Value&, ArrayForm form,
                               AnswerStream& out) {
    return streamed<SymbolInfo>(out, form, "symbols",
                                [&](ListReceiver<SymbolInfo>& to) { return c.symbols_get(to); });
}

// The streamed form of a copy method: `With` reads its parameters as the whole form does.
template <typename Rec, typename With>
RpcResult copy_streamed(Mt5Client& c, const json::Value& params, ArrayForm form,
                        AnswerStream& out) {
    constexpr std::string_view member = std::is_same_v<Rec, Rate> ? "bars" : "ticks";
    return With{}(params, [&](auto call) {
        return streamed<Rec>(out, form, member, [&](ListReceiver<Rec>& to) { return call(c, to); });
    });
}

RpcResult orders_total(Mt5Client& c, const json::Value&) {
    return answer(c.orders_total(), [](uint32_t n) { return json::Value(n); });
}

RpcResult orders_get(Mt5Client& c, const json::Value& params) {
    const std::optional<std::string> symbol = opt_str_param(params, "symbol");
    return answer(c.orders_get(symbol ? std::optional<std::string_view>(*symbol) : std::nullopt),
                  [](const std::vector<TradeOrder>& l) { return wrap("orders", orders_text(l)); });
}

RpcResult positions_total(Mt5Client& c, const json::Value&) {
    return answer(c.positions_total(), [](uint32_t n) { return json::Value(n); });
}

RpcResult positions_get(Mt5Client& c, const json::Value& params) {
    const std::optional<std::string> symbol = opt_str_param(params, "symbol");
    return answer(
        c.positions_get(symbol ? std::optional<std::string_view>(*symbol) : std::nullopt),
        [](const std::vector<TradePosition>& l) { return wrap("positions", positions_text(l)); });
}

RpcResult history_deals_get(Mt5Client& c, const json::Value& params) {
    const int64_t from = int_param(params, "from_server_s", 0);
    const int64_t to = int_param(params, "to_server_s", 0);
    return answer(c.history_deals_get(from, to),
                  [](const std::vector<TradeDeal>& l) { return wrap("deals", deals_text(l)); });
}

// `request` is required; any value present (even null) goes on to the member checks.
std::expected<TradeRequest, RpcError> request_param(const json::Value& params) {
    const json::Value* request = params.find("request");
    if (request == nullptr) return std::unexpected(rpc_error(kInvalidParams, say<msg::missing_request>()));
    return trade_request_from_json(*request);
}

RpcResult order_check(Mt5Client& c, const json::Value& params) {
    auto req = request_param(params);
    if (!req) return std::unexpected(std::move(req.error()));
    return answer(c.order_check(*req),
                  [](const OrderCheckResult& r) { return check_result_json(r); });
}

RpcResult order_send(Mt5Client& c, const json::Value& params) {
    auto req = request_param(params);
    if (!req) return std::unexpected(std::move(req.error()));
    return answer(c.order_send(*req), [](const OrderSendResult& r) { return send_result_json(r); });
}

struct Method {
    std::string_view name;
    Handler handler;
};

constexpr std::array<Method, 18> kMethods = {{
    {"mt5.account_info", account_info},
    {"mt5.terminal_info", terminal_info},
    {"mt5.symbols_total", symbols_total},
    {"mt5.symbols_get", symbols_get},
    {"mt5.symbol_info", symbol_info},
    {"mt5.symbol_select", symbol_select},
    {"mt5.symbol_info_tick", symbol_info_tick},
    {"mt5.copy_rates_from_pos", copy_whole<ArrayForm::Json, WithRatesFromPos>},
    {"mt5.copy_rates_range", copy_whole<ArrayForm::Json, WithRatesRange>},
    {"mt5.copy_ticks_from", copy_whole<ArrayForm::Json, WithTicksFrom>},
    {"mt5.copy_ticks_range", copy_whole<ArrayForm::Json, WithTicksRange>},
    {"mt5.orders_total", orders_total},
    {"mt5.orders_get", orders_get},
    {"mt5.positions_total", positions_total},
    {"mt5.positions_get", positions_get},
    {"mt5.history_deals_get", history_deals_get},
    {"mt5.order_check", order_check},
    {"mt5.order_send", order_send},
}};

constexpr std::array<Method, 4> kNpyMethods = {{
    {"mt5.copy_rates_from_pos", copy_whole<ArrayForm::Npy, WithRatesFromPos>},
    {"mt5.copy_rates_range", copy_whole<ArrayForm::Npy, WithRatesRange>},
    {"mt5.copy_ticks_from", copy_whole<ArrayForm::Npy, WithTicksFrom>},
    {"mt5.copy_ticks_range", copy_whole<ArrayForm::Npy, WithTicksRange>},
}};

using StreamedHandler = RpcResult (*)(Mt5Client&, const json::Value&, ArrayForm, AnswerStream&);

struct StreamedMethod {
    std::string_view name;
    StreamedHandler handler;
    bool npy;  // also answers as a .npy file
};

constexpr std::array<StreamedMethod, 5> kStreamedMethods = {{
    {"mt5.symbols_get", symbols_get_streamed, false},
    {"mt5.copy_rates_from_pos", copy_streamed<Rate, WithRatesFromPos>, true},
    {"mt5.copy_rates_range", copy_streamed<Rate, WithRatesRange>, true},
    {"mt5.copy_ticks_from", copy_streamed<Tick, WithTicksFrom>, true},
    {"mt5.copy_ticks_range", copy_streamed<Tick, WithTicksRange>, true},
}};

const StreamedMethod* streamed_method(std::string_view method, ArrayForm form) {
    for (const StreamedMethod& m : kStreamedMethods) {
        if (m.name == method && (form == ArrayForm::Json || m.npy)) return &m;
    }
    return nullptr;
}

}  // namespace

bool streams_answer(std::string_view method, ArrayForm form) {
    return streamed_method(method, form) != nullptr;
}

RpcResult call_mt5(Mt5Client& client, std::string_view method, const json::Value& params,
                   ArrayForm form, AnswerStream* stream) {
    if (stream) {
        if (const StreamedMethod* m = streamed_method(method, form)) {
            return m->handler(client, params, form, *stream);
        }
    }
    if (form == ArrayForm::Npy) {
        for (const Method& m : kNpyMethods) {
            if (m.name == method) return m.handler(client, params);
        }
    }
    for (const Method& m : kMethods) {
        if (m.name == method) return m.handler(client, params);
    }
    return std::unexpected(rpc_error(kMethodNotFound, say<msg::method_not_found_named>(method)));
}

bool answers_array(std::string_view method) {
    for (const Method& m : kNpyMethods) {
        if (m.name == method) return true;
    }
    return false;
}

std::vector<std::string_view> mt5_method_names() {
    std::vector<std::string_view> names;
    for (const Method& m : kMethods) names.push_back(m.name);
    return names;
}

}  // namespace vg
