#include "pipeclient/client/mt5_client.h"

#include "pipeclient/client/codec.h"
#include "pipeclient/client/decoders.h"
#include "pipeclient/client/encoders.h"
#include "platform/buffers.h"

namespace vg {

namespace {

// An answer decoded with `decode`; its buffer goes back to the cache.
template <typename Decode>
auto decoded(Mt5Result<std::string> answer, Decode decode) -> decltype(decode(std::string_view{})) {
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto out = decode(*answer);
    platform::give_buffer(std::move(*answer));
    return out;
}

// Sends one request and decodes its answer with `decode`. Without a connection nothing is sent
// (send() fails with NotInitialized).
template <typename Decode>
auto call(Mt5Client& c, uint32_t command, std::string_view payload, Decode decode)
    -> decltype(decode(std::string_view{})) {
    return decoded(c.send(command, payload), decode);
}

// Sends one request and hands its list answer to `receive` piece by piece. An answer not read to
// its end (the receiver gave up, or the answer was malformed) is given up with the connection.
template <typename Receive, typename Rec>
Mt5Result<void> call_list(std::optional<NamedPipeClient>& pipe, uint32_t command,
                          std::string_view payload, Receive receive, ListReceiver<Rec>& to) {
    if (!pipe) return std::unexpected(Mt5Error::not_initialized());
    if (auto asked = pipe->ask(command, payload); !asked) return asked;
    auto size = pipe->begin_answer();
    if (!size) return std::unexpected(std::move(size.error()));
    NamedPipeClient& p = *pipe;
    auto got = receive(*size, [&p](char* dst, size_t max) { return p.read_payload(dst, max); }, to);
    p.abandon();
    return got;
}

}  // namespace

Mt5Result<void> Mt5Client::symbols_get(ListReceiver<SymbolInfo>& to) {
    return call_list(pipe_, cmd::kSymbolsGet, {}, receive_symbols, to);
}

Mt5Result<void> Mt5Client::copy_rates_from_pos(std::string_view symbol, uint32_t timeframe,
                                               int32_t start_pos, int32_t count,
                                               ListReceiver<Rate>& to) {
    return call_list(pipe_, cmd::kCopyRatesFromPos,
                     encode_copy_rates_from_pos_request(symbol, timeframe, start_pos, count),
                     receive_rates, to);
}

Mt5Result<void> Mt5Client::copy_rates_range(std::string_view symbol, uint32_t timeframe,
                                            int64_t date_from, int64_t date_to,
                                            ListReceiver<Rate>& to) {
    return call_list(pipe_, cmd::kCopyRatesRange,
                     encode_copy_rates_range_request(symbol, timeframe, date_from, date_to),
                     receive_rates, to);
}

Mt5Result<void> Mt5Client::copy_ticks_from(std::string_view symbol, int64_t date_from,
                                           int32_t count, int32_t flags, ListReceiver<Tick>& to) {
    return call_list(pipe_, cmd::kCopyTicksFrom,
                     encode_copy_ticks_from_request(symbol, date_from, count, flags),
                     receive_ticks, to);
}

Mt5Result<void> Mt5Client::copy_ticks_range(std::string_view symbol, int64_t date_from,
                                            int64_t date_to, int32_t flags,
                                            ListReceiver<Tick>& to) {
    return call_list(pipe_, cmd::kCopyTicksRange,
                     encode_copy_ticks_range_request(symbol, date_from, date_to, flags),
                     receive_ticks, to);
}

Mt5Result<void> Mt5Client::initialize(std::string_view pipe_path) {
    auto opened = NamedPipeClient::open(pipe_path);
    if (!opened) return std::unexpected(std::move(opened.error()));
    pipe_.reset();  // the old connection is closed before the new one takes its place
    pipe_.emplace(std::move(*opened));
    auto answer = pipe_->send(cmd::kHandshake, encode_handshake_request());
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto b = decode_handshake_build(*answer)) build_ = *b;
    return {};
}

bool Mt5Client::pipe_broken() const { return pipe_.has_value() && pipe_->is_broken(); }

Mt5Result<std::string> Mt5Client::send(uint32_t command, std::string_view payload) {
    if (!pipe_) return std::unexpected(Mt5Error::not_initialized());
    return pipe_->send(command, payload);
}

Mt5Result<TerminalInfo> Mt5Client::terminal_info() {
    return call(*this, cmd::kTerminalInfo, {}, decode_terminal_info);
}

Mt5Result<AccountInfo> Mt5Client::account_info() {
    return call(*this, cmd::kAccountInfo, {}, decode_account_info);
}

Mt5Result<uint32_t> Mt5Client::symbols_total() {
    return call(*this, cmd::kSymbolsTotal, {}, decode_count);
}

Mt5Result<std::vector<SymbolInfo>> Mt5Client::symbols_get() {
    return call(*this, cmd::kSymbolsGet, {}, decode_symbols);
}

Mt5Result<std::optional<SymbolInfo>> Mt5Client::symbol_info(std::string_view symbol) {
    return call(*this, cmd::kSymbolInfo, encode_string(symbol), decode_symbol_info);
}

Mt5Result<bool> Mt5Client::symbol_select(std::string_view symbol, bool enable) {
    return call(*this, cmd::kSymbolSelect, encode_symbol_select_request(symbol, enable),
                decode_symbol_select);
}

Mt5Result<std::optional<Tick>> Mt5Client::symbol_info_tick(std::string_view symbol) {
    return call(*this, cmd::kSymbolInfoTick, encode_string(symbol), decode_tick);
}

Mt5Result<std::vector<Rate>> Mt5Client::copy_rates_from_pos(std::string_view symbol,
                                                            uint32_t timeframe, int32_t start_pos,
                                                            int32_t count) {
    return call(*this, cmd::kCopyRatesFromPos,
                encode_copy_rates_from_pos_request(symbol, timeframe, start_pos, count),
                decode_rates);
}

Mt5Result<std::vector<Rate>> Mt5Client::copy_rates_range(std::string_view symbol,
                                                         uint32_t timeframe, int64_t date_from,
                                                         int64_t date_to) {
    return call(*this, cmd::kCopyRatesRange,
                encode_copy_rates_range_request(symbol, timeframe, date_from, date_to),
                decode_rates);
}

Mt5Result<std::vector<Tick>> Mt5Client::copy_ticks_from(std::string_view symbol, int64_t date_from,
                                                        int32_t count, int32_t flags) {
    return call(*this, cmd::kCopyTicksFrom,
                encode_copy_ticks_from_request(symbol, date_from, count, flags), decode_ticks);
}

Mt5Result<void> Mt5Client::ask_symbol_info_tick(std::string_view symbol) {
    if (!pipe_) return std::unexpected(Mt5Error::not_initialized());
    return pipe_->ask(cmd::kSymbolInfoTick, encode_string(symbol));
}

Mt5Result<std::optional<Tick>> Mt5Client::symbol_info_tick_answer() {
    if (!pipe_) return std::unexpected(Mt5Error::not_initialized());
    return decoded(pipe_->answer(), decode_tick);
}

Mt5Result<void> Mt5Client::ask_copy_ticks_range(std::string_view symbol, int64_t date_from,
                                                int64_t date_to, int32_t flags) {
    if (!pipe_) return std::unexpected(Mt5Error::not_initialized());
    return pipe_->ask(cmd::kCopyTicksRange,
                      encode_copy_ticks_range_request(symbol, date_from, date_to, flags));
}

Mt5Result<std::vector<Tick>> Mt5Client::copy_ticks_range_answer() {
    if (!pipe_) return std::unexpected(Mt5Error::not_initialized());
    return decoded(pipe_->answer(), decode_ticks);
}

bool Mt5Client::answer_ready() { return pipe_ && pipe_->answer_ready(); }

Mt5Result<std::vector<Tick>> Mt5Client::copy_ticks_range(std::string_view symbol, int64_t date_from,
                                                         int64_t date_to, int32_t flags) {
    return call(*this, cmd::kCopyTicksRange,
                encode_copy_ticks_range_request(symbol, date_from, date_to, flags), decode_ticks);
}

Mt5Result<uint32_t> Mt5Client::orders_total() {
    return call(*this, cmd::kOrdersTotal, {}, decode_count);
}

Mt5Result<std::vector<TradeOrder>> Mt5Client::orders_get(std::optional<std::string_view> symbol) {
    return call(*this, cmd::kOrdersGet, symbol ? encode_string(*symbol) : std::string(),
                decode_orders);
}

Mt5Result<uint32_t> Mt5Client::positions_total() {
    return call(*this, cmd::kPositionsTotal, {}, decode_count);
}

Mt5Result<std::vector<TradePosition>> Mt5Client::positions_get(
    std::optional<std::string_view> symbol) {
    return call(*this, cmd::kPositionsGet, symbol ? encode_string(*symbol) : std::string(),
                decode_positions);
}

Mt5Result<std::vector<TradeDeal>> Mt5Client::history_deals_get(int64_t date_from, int64_t date_to) {
    return call(*this, cmd::kHistoryDealsGet, encode_history_deals_request(date_from, date_to),
                decode_deals);
}

Mt5Result<OrderCheckResult> Mt5Client::order_check(const TradeRequest& request) {
    return call(*this, cmd::kOrderCheck, encode_trade_request(request), decode_order_check_result);
}

Mt5Result<OrderSendResult> Mt5Client::order_send(const TradeRequest& request) {
    return call(*this, cmd::kOrderSend, encode_trade_request(request), decode_order_send_result);
}

}  // namespace vg
