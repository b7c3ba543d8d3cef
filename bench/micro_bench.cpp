// Micro-benchmarks (Google Benchmark, native): the codec and the JSON writers on the list sizes
// of the large answers.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json/json.h"
#include "methods/record_json.h"
#include "pipeclient/client/decoders.h"
#include "pipeclient/client/encoders.h"
#include "tochars_floor.h"

namespace {

std::vector<vg::Rate> make_rates(size_t n) {
    std::vector<vg::Rate> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double p = 1.03 + static_cast<double>(i % 977) * 1e-5;
        v[i] = vg::Rate{1600000000 + static_cast<int64_t>(i) * 3600, p, p + 0.00123, p - 0.00077,
                        p + 0.00031, 1200 + i % 300, 7, 0};
    }
    return v;
}

std::vector<vg::Tick> make_ticks(size_t n) {
    std::vector<vg::Tick> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double b = 1.03 + static_cast<double>(i % 977) * 1e-5;
        const int64_t ms = 1738540800000 + static_cast<int64_t>(i) * 250;
        v[i] = vg::Tick{ms / 1000, b, b + 0.00012, 0, 0, ms, 6, 0};
    }
    return v;
}

void BM_DecodeRates(benchmark::State& state) {
    const std::string payload = vg::encode_rates_answer(make_rates(state.range(0)));
    for (auto _ : state) {
        auto r = vg::decode_rates(payload);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeRates)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_RatesText(benchmark::State& state) {
    const auto rates = make_rates(state.range(0));
    for (auto _ : state) {
        auto f = vg::rates_text(rates);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_RatesText)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ToCharsRatesFloor(benchmark::State& state) {
    const auto rates = make_rates(state.range(0));
    std::vector<char> buf(rates.size() * 256);
    for (auto _ : state) benchmark::DoNotOptimize(vg::bench::tochars_rates(rates, buf.data()));
}
BENCHMARK(BM_ToCharsRatesFloor)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TicksText(benchmark::State& state) {
    const auto ticks = make_ticks(state.range(0));
    for (auto _ : state) {
        auto f = vg::ticks_text(ticks);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_TicksText)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_WriteDouble(benchmark::State& state) {
    std::string out;
    double d = 1.03512;
    for (auto _ : state) {
        out.clear();
        vg::json::write_double(out, d);
        d += 1e-5;
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_WriteDouble);

void BM_ParseSmallCall(benchmark::State& state) {
    const std::string body =
        R"({"jsonrpc":"2.0","id":7,"method":"mt5.symbol_info_tick","params":{"symbol":"EURUSD"}})";
    for (auto _ : state) {
        auto v = vg::json::parse(body);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ParseSmallCall);

}  // namespace

BENCHMARK_MAIN();
