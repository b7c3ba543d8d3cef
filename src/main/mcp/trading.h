// The trading tools of /mcp, offered only where the operator opted in: preview_order (the
// terminal's check of a request, answered with a confirmation token bound to that exact
// request), place_order (only with a valid, unused token for the same request and a
// client_order_id), close_position (by ticket, all or part: the close-by-position form, never a
// new opposite position), cancel_order and modify_position (stop-loss, take-profit). Limits are
// checked before the terminal is asked; every call is written to the audit log.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "main/mcp/dispatch.h"

namespace vg::mcp {

struct TradeSettings {
    std::vector<std::string> sessions;  // VARDLEN_MCP_TRADE (comma-separated ids)
    bool any_session = false;           // VARDLEN_MCP_TRADE=*
    bool real = false;                  // VARDLEN_MCP_TRADE_REAL=1
    double max_volume = 0;              // VARDLEN_MCP_MAX_VOLUME; 0: no limit
    int max_orders_per_min = 0;         // VARDLEN_MCP_MAX_ORDERS_PER_MIN; 0: no limit
    std::vector<std::string> symbols;   // VARDLEN_MCP_SYMBOLS; empty: any
    int confirm_ttl_s = 60;             // VARDLEN_MCP_CONFIRM_TTL_S
    std::string audit_file;             // empty: no audit log

    bool enabled() const { return any_session || !sessions.empty(); }
};

// From the environment; a value that cannot be read is named in `warnings` and left at its
// default (trading then stays off or the limit stays as strict as the default).
TradeSettings read_trade_settings(std::vector<std::string>* warnings);

class Trading {
  public:
    Trading(TradeSettings settings, Dispatch dispatch)
        : settings_(std::move(settings)), dispatch_(std::move(dispatch)) {}

    // The trading tools' entries for tools/list, their input schemas taken from the reference's
    // trade request (`trade_request`: its resolved schema) and results (`check`, `send`).
    json::Array list(const json::Value& trade_request, const json::Value& check,
                     const json::Value& send, bool structured) const;
    static bool is_trading_tool(std::string_view name);

    // One trading tool call as a tools/call result (never a protocol error).
    json::Value call(std::string_view tool, json::Object args, bool structured);

  private:
    struct Outcome {
        bool failed = false;
        std::string text;
        json::Value structured;
        std::string token_use;  // for the audit log
        json::Value request;    // the trade request sent or checked, when there was one
    };
    Outcome run(std::string_view tool, json::Object& args, std::string& session);
    std::optional<std::string> admit(const std::optional<std::string>& given, std::string& session,
                                     std::string& mode);
    std::optional<std::string> within_limits(const json::Value& request) const;
    void audit(std::string_view tool, const std::string& session, const json::Object& args,
               const Outcome& o);

    TradeSettings settings_;
    Dispatch dispatch_;

    struct Token {
        std::string fingerprint;
        std::chrono::steady_clock::time_point expires;
        std::string used_by;  // the client_order_id of the place_order that used it
    };
    std::mutex mu_;
    std::map<std::string, Token, std::less<>> tokens_;
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>, std::less<>> sent_;
};

}  // namespace vg::mcp
