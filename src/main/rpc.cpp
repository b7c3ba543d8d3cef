#include "main/rpc.h"

#include <chrono>
#include <utility>

#include "core/messages.h"
#include "main/http/accept.h"
#include "main/metrics.h"
#include "main/router.h"
#include "methods/npy.h"
#include "platform/platform.h"

namespace vg {

namespace {

// What a successful answer whose result is an object of one list member `key` holds before the
// list: byte for byte what write_success writes there.
void append_list_head(std::string& out, const json::Value& id, std::string_view key) {
    out += R"({"id":)";
    json::write(out, id);
    out += R"(,"jsonrpc":"2.0","result":{)";
    json::write_string(out, key);
    out += ':';
}

// The answer of a list method is an object whose only member holds the list already written as
// text, and that text is nearly all of the answer. It becomes the answer in place: the envelope's
// head is inserted before it and the closing braces appended, byte for byte what write_success
// writes, without a second buffer of the answer's size. False (and `result` untouched) for any
// other shape.
bool take_list_answer(std::string& out, const json::Value& id, json::Value& result) {
    if (!result.is_object() || result.as_object().size() != 1) return false;
    auto& [key, member] = *result.as_object().begin();
    if (member.kind() != json::Value::Kind::Fragment) return false;
    std::string head;
    append_list_head(head, id, key);
    std::string& text = member.as_fragment().text;
    text.reserve(head.size() + text.size() + 2);
    text.insert(0, head);
    text += "}}";
    out = std::move(text);
    return true;
}

// A list answer framed as the whole answer would be: the envelope's head before the list and
// its closing braces after it (take_list_answer's bytes), or a bare .npy file.
class EnvelopeStream final : public AnswerStream {
  public:
    EnvelopeStream(BodyWriter& out, const json::Value& id) : out_(out), id_(id) {}

    void begin(ArrayForm form, std::string_view member, std::string& piece) override {
        began_ = true;
        form_ = form;
        out_.start(form == ArrayForm::Npy ? kNpyMediaType : "application/json; charset=utf-8");
        if (form == ArrayForm::Json) append_list_head(piece, id_, member);
    }
    bool send(std::string& piece) override { return out_.write(piece); }
    bool end(std::string& piece) override {
        if (form_ == ArrayForm::Json) piece += "}}";
        if (!out_.write(piece)) return false;
        out_.finish();
        return true;
    }
    bool began() const { return began_; }

  private:
    BodyWriter& out_;
    const json::Value& id_;
    ArrayForm form_ = ArrayForm::Json;
    bool began_ = false;
};

// handle_rpc's work; with ArrayForm::Npy a successful array call leaves the .npy file in `out`
// and sets `binary`. With a body writer, a list answer is streamed on it (`streamed` is set when
// nothing is left to answer).
std::string answer_call(Services& services, std::string_view target, std::string_view body,
                        ArrayForm form, bool& binary, BodyWriter* writer = nullptr,
                        bool* streamed = nullptr) {
    std::string out;
    auto call = json::parse(body);
    if (!call) {
        write_error(out, json::Value(),
                    rpc_error(kParseError, say<msg::parse_error>(call.error().to_string())));
        return out;
    }

    // Only "id", "method" and "params" are read; "jsonrpc" and anything else is ignored.
    json::Value id;
    std::string method;
    json::Value params = json::Object{};
    if (call->is_object()) {
        json::Object& members = call->as_object();
        if (auto it = members.find("id"); it != members.end()) id = std::move(it->second);
        if (auto it = members.find("method"); it != members.end() && it->second.is_string()) {
            method = it->second.as_string();
        }
        if (auto it = members.find("params"); it != members.end()) params = std::move(it->second);
    }

    const auto began = std::chrono::steady_clock::now();
    std::optional<std::string> session = session_id_from_target(target);
    if (session) session = services.registry.path_id(*session);
    if (form == ArrayForm::Npy && !answers_array(method)) form = ArrayForm::Json;
    std::optional<EnvelopeStream> stream;
    if (writer && streams_answer(method, form)) stream.emplace(*writer, id);
    RpcResult result = dispatch(services, session, method, params, form, stream ? &*stream : nullptr);
    // Every call is counted; a name dispatch does not know is counted as "other".
    services.calls.record(method, std::chrono::duration<double>(
                                    std::chrono::steady_clock::now() - began)
                                    .count());
    if (stream && stream->began()) {
        if (result) {
            *streamed = true;
            return out;
        }
        if (writer->sent_any()) {
            platform::write_stderr_line(
                say<msg::answer_cut>(method, result.error().data ? json::to_string(*result.error().data)
                                                                 : result.error().message));
            *streamed = true;
            return out;
        }
        writer->discard();  // nothing was sent: the error is answered whole
        form = ArrayForm::Json;
    }
    if (result && form == ArrayForm::Npy) {
        binary = true;
        out = std::move(result->as_fragment().text);
    } else if (result) {
        if (!take_list_answer(out, id, *result)) write_success(out, id, *result);
    } else {
        write_error(out, id, result.error());
    }
    return out;
}

}  // namespace

std::string handle_rpc(Services& services, std::string_view target, std::string_view body) {
    bool binary = false;
    return answer_call(services, target, body, ArrayForm::Json, binary);
}

HttpAnswer handle_rpc_streamed(Services& services, std::string_view target,
                               std::string_view body, std::string_view accept, BodyWriter& out) {
    const ArrayForm form = lists_type(accept, kNpyMediaType) ? ArrayForm::Npy : ArrayForm::Json;
    bool binary = false;
    bool streamed = false;
    HttpAnswer a;
    a.body = answer_call(services, target, body, form, binary, &out, &streamed);
    if (binary) a.content_type = std::string(kNpyMediaType);
    return a;
}

HttpAnswer handle_rpc_npy(Services& services, std::string_view target, std::string_view body) {
    bool binary = false;
    HttpAnswer a;
    a.body = answer_call(services, target, body, ArrayForm::Npy, binary);
    a.content_type = binary ? std::string(kNpyMediaType) : "application/json; charset=utf-8";
    return a;
}

}  // namespace vg
