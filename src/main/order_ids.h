// Client order ids: mt5.order_send's optional `client_order_id` makes a send idempotent for 24
// hours. The first call with an id sends; a later call with the same id and the same request
// (and session) answers the first call's result and sends nothing, one with another request is
// refused (-32602), and one made while the first is in flight waits for it. The ids are kept in
// a file under term_root ("_client_order_ids.json"; names beginning with "_" are never a
// session's), so a restart of the service keeps them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/rpc_error.h"
#include "json/json.h"

namespace vg {

// 1 to 16 ASCII letters, digits, '-' or '_'.
bool valid_client_order_id(std::string_view id);

// The comment a send carries for `id`: the id, then a space and the caller's comment, cut so
// that the whole fits the terminal's 31 UTF-16 units (a character is never split).
std::string stamped_comment(std::string_view id, std::string_view comment);

class ClientOrderIds {
  public:
    // `file`: where the ids are kept (read now; empty: kept in memory only).
    explicit ClientOrderIds(std::string file);

    enum class Step {
        Send,       // nothing known: the caller sends, then calls finish, forget or uncertain
        Answer,     // `answer` is the first call's result
        Refuse,     // `answer` is the -32602 refusal
        Uncertain,  // an earlier send's outcome is unknown: look for the id before answering
    };
    struct Begin {
        Step step = Step::Send;
        RpcResult answer;
    };
    // Waits while a call with this id is in flight.
    Begin begin(const std::string& id, const std::string& fingerprint);
    // The outcome of the send begin() allowed: kept for 24 hours.
    void finish(const std::string& id, const RpcResult& result);
    // Nothing was sent (refused before the terminal was asked): the id is free again.
    void forget(const std::string& id);
    // The send may or may not have reached the terminal.
    void uncertain(const std::string& id);

  private:
    enum class State { InFlight, Done, Uncertain };
    struct Entry {
        std::string fingerprint;
        State state = State::InFlight;
        std::string result;  // the answer's JSON: {"result": ...} or {"error": ...}
        int64_t at = 0;      // seconds since 1970 (the system clock), for the 24 hours
    };
    void save_locked();
    void expire_locked(int64_t now);

    std::string file_;
    std::mutex mu_;
    std::condition_variable done_;
    std::map<std::string, Entry, std::less<>> ids_;
};

}  // namespace vg
