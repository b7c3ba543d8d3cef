// Writes the binary seeds of the fuzz corpora (terminal answers, journals, HTTP exchanges with
// terminal answers) with the project's own encoders, so that they match the layouts exactly.
//   fuzz_make_seeds <fuzz/corpus folder>
// The text seeds (JSON, common.ini, login files, plain HTTP requests) are kept by hand.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "pipeclient/client/encoders.h"
#include "platform/platform.h"

namespace {

using namespace vg;

std::string utf16le(std::string_view utf8, bool bom) {
    std::string out = bom ? std::string("\xFF\xFE") : std::string();
    for (char16_t u : platform::utf8_to_utf16(utf8)) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::string journal_line(std::string_view source, std::string_view message, int level = 0) {
    return "LK\t" + std::to_string(level) + "\t10:00:00.000\t" + std::string(source) + "\t" +
           std::string(message) + "\r\n";
}

void put(const std::string& dir, const std::string& name, std::string_view bytes) {
    (void)platform::create_dirs(dir);
    if (!platform::write_file(platform::path_join(dir, name), bytes)) {
        std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name.c_str());
    }
}

std::string frame(std::string_view payload) {
    std::string f;
    const auto n = static_cast<uint32_t>(payload.size() + 8);
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    f.append(8, '\0');
    f += payload;
    return f;
}

std::string post(std::string_view target, std::string_view body) {
    return "POST " + std::string(target) +
           " HTTP/1.1\r\nHost: 127.0.0.1:8768\r\nAuthorization: Bearer fuzz-token\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
        return 2;
    }
    const std::string root = argv[1];

    TerminalInfo term;
    term.connected = true;
    term.trade_allowed = true;
    term.build = 4410;
    term.company = "Vardlen Simulations";
    term.name = "Vardlen Simulator";
    term.language = "English";
    term.path = "C:\\sim";
    AccountInfo acc;
    acc.login = 5001234;
    acc.balance = 10000.5;
    acc.name = "Demo 交易员";
    acc.server = "VardlenSim-Demo";
    acc.currency = "USD";
    acc.company = "Vardlen";
    SymbolInfo sym;
    sym.symbol = "EURUSD";
    sym.digits = 5;
    sym.bid = 1.0851;
    sym.ask = 1.08512;
    sym.description = "Euro vs US Dollar";
    Tick tick;
    tick.time = 1710000000;
    tick.bid = 1.0851;
    tick.ask = 1.08512;
    tick.time_msc = 1710000000123;
    Rate rate;
    rate.time = 1710000000;
    rate.open = 1.08;
    rate.high = 1.09;
    rate.low = 1.07;
    rate.close = 1.085;
    TradeOrder order;
    order.ticket = 7;
    order.symbol = "EURUSD";
    TradePosition pos;
    pos.ticket = 8;
    pos.symbol = "XAUUSD";
    pos.volume = 0.1;
    TradeDeal deal;
    deal.ticket = 9;
    deal.symbol = "EURUSD";
    deal.comment = "开仓";
    OrderSendResult sent;
    sent.retcode = 10009;
    sent.comment = "Request executed";
    OrderCheckResult checked;
    checked.retcode = 0;
    checked.comment = "Done";

    const std::vector<std::pair<std::string, std::string>> answers = {
        {"terminal_info", encode_terminal_info_answer(term)},
        {"account_info", encode_account_info_answer(acc)},
        {"count", encode_count_answer(3)},
        {"symbol", encode_symbol_record(sym)},
        {"symbols", encode_symbols_answer(std::vector<SymbolInfo>{sym, sym})},
        {"tick", encode_tick(tick)},
        {"ticks", encode_ticks_answer(std::vector<Tick>{tick, tick})},
        {"rates", encode_rates_answer(std::vector<Rate>{rate, rate, rate})},
        {"orders", encode_orders_answer(std::vector<TradeOrder>{order})},
        {"positions", encode_positions_answer(std::vector<TradePosition>{pos})},
        {"deals", encode_deals_answer(std::vector<TradeDeal>{deal})},
        {"order_send", encode_order_send_result(sent)},
        {"order_check", encode_order_check_result(checked)},
    };
    for (const auto& [name, payload] : answers) put(root + "/decoders", name, payload);

    // Journals: UTF-16LE with a mark (as terminals write them), without one, and UTF-8.
    const std::string lines =
        journal_line("Terminal", "MetaTrader 5 x64 build 4410 started for Vardlen") +
        journal_line("Compiler", "full recompilation has been started") +
        journal_line("Compiler", "full recompilation has been finished: 12 file(s) compiled") +
        journal_line("LiveUpdate", "MetaTrader 5 x64 build 4410 is up to date") +
        journal_line("Network", "'5001234': authorized on VardlenSim-Demo through Access Point",
                     0) +
        journal_line("Network", "'5001234': no connection to VardlenSim-Demo", 2) +
        journal_line("Experts", "automated trading is enabled");
    put(root + "/termlog", "utf16_bom", utf16le(lines, true));
    put(root + "/termlog", "utf16_plain", utf16le(lines, false));
    put(root + "/termlog", "utf8", lines);

    // HTTP exchanges that reach the fake terminal: "P" answers are payloads the fake frames,
    // others raw frames.
    const std::string sep = "\n==\n";
    const std::string mark = "\n==answers==\n";
    auto rpc = [&](std::string_view method, std::string_view params) {
        return R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":)" +
               std::string(params) + "}";
    };
    const std::vector<std::pair<std::string, std::string>> exchanges = {
        {"account_info", post("/s1/", rpc("mt5.account_info", "{}")) + mark + "P" +
                             encode_account_info_answer(acc)},
        {"symbol_info", post("/s2", rpc("mt5.symbol_info", R"({"symbol":"EURUSD"})")) + mark + "P" +
                            encode_symbol_record(sym)},
        {"rates", post("/s1/", rpc("mt5.copy_rates_from_pos",
                                   R"({"symbol":"EURUSD","tf":"H1","count":3})")) +
                      mark + "P" + encode_rates_answer(std::vector<Rate>{rate, rate, rate})},
        {"sessions", post("/", rpc("bridge.sessions", "{}")) + mark + "P" +
                         encode_terminal_info_answer(term) + sep + frame("")},
        {"short_frame", post("/s1/", rpc("mt5.positions_total", "{}")) + mark +
                            std::string("\x07\x00\x00\x00", 4) + std::string(7, '\0')},
        {"absurd_length", post("/s1/", rpc("mt5.orders_total", "{}")) + mark +
                              std::string("\xFF\xFF\xFF\x7F", 4) + std::string(8, '\0')},
        {"keep_alive",
         post("/s1/", rpc("mt5.symbols_total", "{}")) +
             post("/s1/",
                  rpc("mt5.order_send",
                      R"({"request":{"action":1,"symbol":"EURUSD","volume":0.1,"type":0}})")) +
             mark + "P" + encode_count_answer(12) + sep + "P" + encode_order_send_result(sent)},
    };
    for (const auto& [name, bytes] : exchanges) put(root + "/http", name, bytes);
    return 0;
}
