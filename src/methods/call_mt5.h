// The terminal-method layer: every mt5.* method, from JSON params to one Mt5Client operation
// and back to JSON. The parameters are read with params.h, the request of the two trade methods
// with trade_request.h, and the answers are built with record_json.h.
//
// Stateless: call_mt5 reads the params, calls the client once and builds the answer; it never
// retries and takes no lock (the caller holds the client exclusively for the call).
#pragma once

#include <string_view>
#include <vector>

#include "core/rpc_error.h"
#include "json/json.h"
#include "pipeclient/client/mt5_client.h"

namespace vg {

// How the four copy_rates_* and copy_ticks_* methods answer: the JSON object, or the records as
// a .npy file (methods/npy.h) held as the text of a Fragment that is not JSON: the caller sends
// it as the body. Every other method answers JSON either way.
enum class ArrayForm { Json, Npy };

// Where the answer of a list method goes when it is sent as it arrives. The list's text (or the
// .npy file) is made in pieces of about kAnswerPieceBytes; the stream frames it.
class AnswerStream {
  public:
    virtual ~AnswerStream() = default;
    // The call succeeds as far as it can be known before the first record: the answer starts.
    // `piece` is empty; the stream puts in it what comes before the list (for JSON, the
    // envelope up to the member `member` ("bars", "ticks", "symbols"); for a .npy file, nothing)
    // and the list's first piece is appended to it.
    virtual void begin(ArrayForm form, std::string_view member, std::string& piece) = 0;
    // `piece` is ready to go: it is sent (or queued) and handed back empty (it may be another
    // buffer). False: nobody takes the answer any more.
    virtual bool send(std::string& piece) = 0;
    // The list is complete, its last part in `piece`: the stream appends what follows it and
    // sends the rest. False as for send().
    virtual bool end(std::string& piece) = 0;
};

inline constexpr size_t kAnswerPieceBytes = 256 * 1024;

// Picks the method by exact name; -32601 msg::method_not_found_named when not one of the 18.
// With a stream, a method that streams_answer() answers through it: success is then a null
// result (the answer is in the stream), an error before begin() is answered as without a
// stream, and an error after it means the answer was cut short (the stream has the start).
RpcResult call_mt5(Mt5Client& client, std::string_view method, const json::Value& params,
                   ArrayForm form = ArrayForm::Json, AnswerStream* stream = nullptr);
// True for the methods whose answer can go through an AnswerStream in `form`.
bool streams_answer(std::string_view method, ArrayForm form);
// True for the methods whose answer ArrayForm changes.
bool answers_array(std::string_view method);
// The names call_mt5 accepts, in table order.
std::vector<std::string_view> mt5_method_names();

}  // namespace vg
