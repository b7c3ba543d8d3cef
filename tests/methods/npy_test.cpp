// The .npy writer: the exact header numpy reads, the record layout, and non-finite prices.
// (That numpy itself reads the files is checked by the Python client's tests.)

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "methods/npy.h"

namespace vg {
namespace {

template <typename T>
T at(const std::string& s, size_t offset) {
    T v;
    std::memcpy(&v, s.data() + offset, sizeof v);
    return v;
}

// The header's dictionary (without the padding) and where the records start.
std::pair<std::string, size_t> header_of(const std::string& file) {
    EXPECT_EQ(file.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8));
    const size_t start = 10 + at<uint16_t>(file, 8);
    EXPECT_EQ(start % 64, 0u);
    EXPECT_EQ(file[start - 1], '\n');
    std::string dict = file.substr(10, start - 11);
    dict.erase(dict.find_last_not_of(' ') + 1);
    return {dict, start};
}

TEST(Npy, HeaderNamesTheClientsDtypeAndTheCount) {
    const std::vector<Rate> rates(3);
    auto [dict, start] = header_of(rates_npy(rates));
    EXPECT_EQ(dict,
              "{'descr': [('time', '<i8'), ('open', '<f8'), ('high', '<f8'), ('low', '<f8'), "
              "('close', '<f8'), ('tick_volume', '<u8'), ('spread', '<i4'), "
              "('real_volume', '<u8')], 'fortran_order': False, 'shape': (3,), }");
    EXPECT_EQ(rates_npy(rates).size(), start + 3 * 60);

    auto [tdict, tstart] = header_of(ticks_npy(std::vector<Tick>{}));
    EXPECT_EQ(tdict,
              "{'descr': [('time', '<i8'), ('bid', '<f8'), ('ask', '<f8'), ('last', '<f8'), "
              "('volume', '<u8'), ('time_msc', '<i8'), ('flags', '<u4'), "
              "('volume_real', '<f8')], 'fortran_order': False, 'shape': (0,), }");
    EXPECT_EQ(ticks_npy(std::vector<Tick>{}).size(), tstart);
}

TEST(Npy, RecordsArePackedInFieldOrderAndNonFinitePricesAreNaN) {
    Rate r;
    r.time = -5;
    r.open = std::numeric_limits<double>::infinity();
    r.high = 1.5;
    r.low = std::numeric_limits<double>::quiet_NaN();
    r.close = 1.25;
    r.tick_volume = 1ull << 40;
    r.spread = -7;
    r.real_volume = 9;
    const std::vector<Rate> rates{Rate{}, r};
    const std::string file = rates_npy(rates);
    const size_t p = header_of(file).second + 60;
    EXPECT_EQ(at<int64_t>(file, p), -5);
    EXPECT_TRUE(std::isnan(at<double>(file, p + 8)));
    EXPECT_EQ(at<double>(file, p + 16), 1.5);
    EXPECT_TRUE(std::isnan(at<double>(file, p + 24)));
    EXPECT_EQ(at<double>(file, p + 32), 1.25);
    EXPECT_EQ(at<uint64_t>(file, p + 40), 1ull << 40);
    EXPECT_EQ(at<int32_t>(file, p + 48), -7);
    EXPECT_EQ(at<uint64_t>(file, p + 52), 9u);

    Tick t;
    t.time_msc = 1234567;
    t.flags = 6;
    t.volume_real = -std::numeric_limits<double>::infinity();
    const std::string tf = ticks_npy(std::vector<Tick>{t});
    const size_t q = header_of(tf).second;
    EXPECT_EQ(at<int64_t>(tf, q + 40), 1234567);
    EXPECT_EQ(at<uint32_t>(tf, q + 48), 6u);
    EXPECT_TRUE(std::isnan(at<double>(tf, q + 52)));
}

}  // namespace
}  // namespace vg
