#include "main/report/report_method.h"

#include <utility>

#include "core/messages.h"
#include "main/report/replay_report.h"
#include "methods/params.h"
#include "pipeclient/errors.h"

namespace vg {

namespace {

constexpr int64_t kDefaultPoints = 2000, kMaxPoints = 100000;
constexpr int64_t kAllDeals = 32503680000;  // 3000-01-01, later than any replay's deal

// The length of one bar of an intraday or daily timeframe, in milliseconds; 0 for W1 and MN1,
// whose bars are not of one length.
int64_t bar_ms(uint32_t code) {
    if (code < 0x4000) return int64_t{code} * 60000;
    if (code < 0x8000) return int64_t{code & 0xFF} * 3600000;
    return 0;
}

}  // namespace

void sample_replay_equity(Mt5Client& client, const std::string& id, int64_t now_msc) {
    auto account = client.account_info();
    if (!account) return;
    replay_ledger().add(id, EquitySample{now_msc, account->balance, account->equity});
}

void sample_replay_equity(const std::string& id, int64_t now_msc, double balance, double equity) {
    replay_ledger().add(id, EquitySample{now_msc, balance, equity});
}

bool replay_unsampled(const std::string& id) { return !replay_ledger().has(id); }

void forget_replay(const std::string& id) { replay_ledger().forget(id); }

RpcResult bridge_replay_report(SessionRegistry& registry, const json::Value& params) {
    auto id = str_param(params, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    const std::string tf_name = opt_str_param(params, "timeframe").value_or("M1");
    auto code = tf_const(tf_name);
    const int64_t bar = code ? bar_ms(*code) : 0;
    if (bar == 0) {
        return std::unexpected(rpc_error(kInvalidParams, say<msg::report_timeframe_bad>()));
    }
    int64_t points = kDefaultPoints;
    if (const json::Value* p = params.find("max_points")) {
        const bool ok = (p->is_int() && p->as_int() >= 2 && p->as_int() <= kMaxPoints) ||
                        (p->is_uint() && p->as_uint() >= 2 && p->as_uint() <= kMaxPoints);
        if (!ok) {
            return std::unexpected(rpc_error(kInvalidParams, say<msg::report_max_points_bad>()));
        }
        points = p->is_int() ? p->as_int() : static_cast<int64_t>(p->as_uint());
    }
    auto pool = registry.route(*id);
    if (!pool) return std::unexpected(std::move(pool.error()));
    auto track = replay_ledger().track(*id);
    if (!track) {
        return std::unexpected(rpc_error(kServerError, say<msg::report_no_record>(*id)));
    }
    std::vector<TradeDeal> deals;
    {
        auto lease = (*pool)->checkout();
        if (!lease) return std::unexpected(mt5_err(std::move(lease.error())));
        auto got = lease->client().history_deals_get(0, kAllDeals);
        if (!got) return std::unexpected(mt5_err(std::move(got.error())));
        deals = std::move(*got);
    }
    json::Object out = build_report(deals, *track, bar, static_cast<size_t>(points));
    out["id"] = *id;
    out["timeframe"] = tf_name;
    return out;
}

}  // namespace vg
