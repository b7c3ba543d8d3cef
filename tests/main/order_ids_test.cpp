// Client order ids: one send per id, the same answer again, refusals, waiting for a call in
// flight, and ids kept across a restart (a new store on the same file).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "main/order_ids.h"
#include "platform/platform.h"
#include "support/testutil.h"

namespace vg {
namespace {

using Step = ClientOrderIds::Step;

TEST(ClientOrderIds, IdsAndComments) {
    for (const char* ok : {"a", "A-b_9", "0123456789abcdef"}) EXPECT_TRUE(valid_client_order_id(ok)) << ok;
    for (const char* bad : {"", "0123456789abcdefg", "a b", "ä", "a.b", "a;b"}) {
        EXPECT_FALSE(valid_client_order_id(bad)) << bad;
    }
    EXPECT_EQ(stamped_comment("id1", ""), "id1");
    EXPECT_EQ(stamped_comment("id1", "grid"), "id1 grid");
    // 31 units in all: "0123456789abcdef" + " " leaves 14.
    EXPECT_EQ(stamped_comment("0123456789abcdef", "the rest is cut off here"), "0123456789abcdef the rest is cu");
    // "€" is one unit, "😀" two; neither is split.
    EXPECT_EQ(stamped_comment("0123456789abcdef", "€€€€€€€€€€€€€😀"), "0123456789abcdef €€€€€€€€€€€€€");
    EXPECT_EQ(stamped_comment("0123456789abcdef", "€€€€€€€€€€€€😀"), "0123456789abcdef €€€€€€€€€€€€😀");
}

TEST(ClientOrderIds, OneSendPerIdKeptAcrossARestart) {
    test::TempDir dir;
    const std::string file = platform::path_join(dir.path(), "_client_order_ids.json");
    {
        ClientOrderIds ids(file);
        EXPECT_EQ(ids.begin("a", "s\nreq1").step, Step::Send);
        ids.finish("a", json::Value(json::Object{{"retcode", 10009}}));
        auto again = ids.begin("a", "s\nreq1");
        ASSERT_EQ(again.step, Step::Answer);
        EXPECT_EQ(json::to_string(*again.answer), R"({"retcode":10009})");
        auto other = ids.begin("a", "s\nreq2");
        ASSERT_EQ(other.step, Step::Refuse);
        EXPECT_EQ(other.answer.error().code, kInvalidParams);
        // Refused before the terminal: the id is free again.
        EXPECT_EQ(ids.begin("b", "s\nreq1").step, Step::Send);
        ids.forget("b");
        EXPECT_EQ(ids.begin("b", "s\nreq2").step, Step::Send);
        ids.finish("b", std::unexpected(rpc_error(kServerError, "rejected")));
        EXPECT_EQ(ids.begin("c", "s\nreq1").step, Step::Send);
        ids.uncertain("c");
        EXPECT_EQ(ids.begin("d", "s\nreq1").step, Step::Send);  // in flight when "stopped"
    }
    ClientOrderIds restarted(file);
    auto a = restarted.begin("a", "s\nreq1");
    ASSERT_EQ(a.step, Step::Answer);
    EXPECT_EQ(json::to_string(*a.answer), R"({"retcode":10009})");
    auto b = restarted.begin("b", "s\nreq2");
    ASSERT_EQ(b.step, Step::Answer);
    EXPECT_EQ(b.answer.error().message, "rejected");
    EXPECT_EQ(restarted.begin("c", "s\nreq1").step, Step::Uncertain);
    EXPECT_EQ(restarted.begin("d", "s\nreq1").step, Step::Uncertain);
}

TEST(ClientOrderIds, ASecondCallWaitsForTheFirst) {
    ClientOrderIds ids("");
    ASSERT_EQ(ids.begin("a", "r").step, Step::Send);
    std::atomic<bool> answered{false};
    std::thread second([&] {
        auto b = ids.begin("a", "r");
        EXPECT_EQ(b.step, Step::Answer);
        answered = true;
    });
    // A different request is refused at once, also while the first is in flight.
    EXPECT_EQ(ids.begin("a", "other").step, Step::Refuse);
    EXPECT_FALSE(answered.load());
    ids.finish("a", json::Value(1));
    second.join();
    EXPECT_TRUE(answered.load());
}

}  // namespace
}  // namespace vg
