// The agent tools: each one a method of the method reference (docs/openrpc.json, built in),
// whose parameters and result become the tool's input and output schemas, called through the
// same in-process dispatch as a JSON-RPC call. The table in tools.cpp names the methods;
// nothing about their parameters or results is written twice.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rpc_error.h"
#include "json/json.h"
#include "main/mcp/dispatch.h"
#include "main/mcp/trading.h"

namespace vg::mcp {




// Rows a `bars` or `ticks` answer holds at most.
inline constexpr size_t kMaxRows = 5000;

// Which methods of the reference the tools call, tool by tool (for the test against
// docs/openrpc.json and for docs/agents.md).
struct ToolMethods {
    std::string_view tool;
    std::vector<std::string_view> methods;
};
std::vector<ToolMethods> tool_methods();

class Tools {
  public:
    // `reference`: the method reference's text (docs/openrpc.json). The schemas are derived once
    // here; a reference that lacks a method the table names is an error (the text says which).
    // The trading tools are listed only when `trade` enables them (trading.h).
    static std::expected<Tools, std::string> create(std::string_view reference, Dispatch dispatch,
                                                    TradeSettings trade = {});

    // The tools/list result ({"tools": [...]}), written once. `structured`: with output schemas
    // (protocol 2025-06-18 and later).
    const std::string& list_text(bool structured) const {
        return structured ? list_structured_ : list_plain_;
    }

    // A tools/call result. An unknown tool is a protocol error (-32602); everything the tool
    // itself refuses or fails with is a result with isError true.
    RpcResult call(const json::Value& params, bool structured);

  private:
    struct Tool {
        std::string name;
        std::vector<std::string> methods;  // [0] by count; [1] by range, when there is one
        json::Value input_schema;
        int kind = 0;
    };
    Tools() = default;
    json::Value run(const Tool& tool, const std::optional<std::string>& session,
                    json::Object& args, bool& failed, std::string& text);
    std::string account_mode(const std::optional<std::string>& session);

    Dispatch dispatch_;
    std::vector<Tool> tools_;
    std::shared_ptr<Trading> trading_;
    std::string list_structured_;
    std::string list_plain_;

    // The account mode (demo or real) per session argument, read again after a few seconds.
    struct Mode {
        std::string mode;
        std::chrono::steady_clock::time_point at;
    };
    std::unique_ptr<std::mutex> mu_ = std::make_unique<std::mutex>();
    std::map<std::string, Mode, std::less<>> modes_;
};

}  // namespace vg::mcp
