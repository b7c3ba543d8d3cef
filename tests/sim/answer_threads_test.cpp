// Answers made in pieces on one thread while others change the terminal: the market watch and
// the account. The ThreadSanitizer build runs this test.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "pipeclient/client/encoders.h"
#include "pipeclient/client/mt5_client.h"
#include "sim/journal.h"
#include "sim/settings.h"
#include "sim/sim_test_util.h"
#include "sim/terminal.h"

namespace vg::test {
namespace {

// Counts what it is handed.
struct Count final : sim::AnswerSink {
    size_t announced = 0, got = 0;
    bool begin(uint32_t, size_t size) override {
        announced = size;
        return true;
    }
    bool put(std::string_view bytes) override {
        got += bytes.size();
        return true;
    }
};

TEST(AnswerThreadsTest, PiecesAreMadeWhileOtherCallsChangeTheTerminal) {
    sim::SimSettings settings;
    ASSERT_FALSE(sim::apply_setting(settings, "now", std::string(kFixedNow)));
    ASSERT_FALSE(sim::apply_setting(settings, "extra_symbols", "20"));
    sim::Journal journal("");
    sim::Terminal terminal(settings, sim::TerminalConfig{}, journal);
    terminal.log_in(sim::Account{51234567, "demo1234", "VardlenSim-Demo", "Demo"});

    const std::string rates = encode_copy_rates_from_pos_request("EURUSD", kH1, 0, 3000);
    const std::string ticks =
        encode_copy_ticks_from_request("EURUSD", kFixedNowSeconds - 3600, 5000, 2);
    std::atomic<bool> done{false};
    std::vector<std::thread> changers;
    for (int k = 0; k < 2; ++k) {
        changers.emplace_back([&, k] {
            const std::string order = encode_trade_request(market_order("EURUSD", k, 0.1));
            for (bool on = false; !done.load(); on = !on) {
                terminal.answer(cmd::kSymbolSelect, encode_symbol_select_request("GBPUSD", on));
                terminal.answer(cmd::kOrderSend, order);
                terminal.answer(cmd::kPositionsGet, "");
            }
        });
    }
    for (int round = 0; round < 10; ++round) {
        for (auto [command, request] : {std::pair{cmd::kSymbolsGet, std::string_view()},
                                        std::pair{cmd::kCopyRatesFromPos, std::string_view(rates)},
                                        std::pair{cmd::kCopyTicksFrom, std::string_view(ticks)}}) {
            Count sink;
            EXPECT_EQ(terminal.answer_in_pieces(command, request, sink), std::optional<bool>(true));
            EXPECT_EQ(sink.got, sink.announced);
        }
    }
    done = true;
    for (std::thread& t : changers) t.join();
}

}  // namespace
}  // namespace vg::test
