#include "pipeclient/client/sim_replay.h"

#include "pipeclient/client/codec.h"

namespace vg {

std::string encode_sim_replay_request(const SimReplayRequest& r) {
    Writer w;
    w.put_u32(static_cast<uint32_t>(r.mode));
    switch (r.mode) {
        case SimReplayRequest::Mode::Until:
            w.put_i64(r.until_msc);
            break;
        case SimReplayRequest::Mode::Steps:
            w.put_u64(r.steps);
            break;
        case SimReplayRequest::Mode::Speed:
            w.put_f64(r.speed);
            break;
        case SimReplayRequest::Mode::Query:
            w.put_u64(0);
            break;
    }
    return w.take();
}

std::optional<SimReplayRequest> decode_sim_replay_request(std::string_view payload) {
    Reader rd(payload);
    SimReplayRequest r;
    uint32_t mode = rd.read_u32();
    if (rd.failed() || mode > 3 || rd.remaining() != 8) return std::nullopt;
    r.mode = static_cast<SimReplayRequest::Mode>(mode);
    switch (r.mode) {
        case SimReplayRequest::Mode::Until:
            r.until_msc = rd.read_i64();
            break;
        case SimReplayRequest::Mode::Steps:
            r.steps = rd.read_u64();
            break;
        case SimReplayRequest::Mode::Speed:
            r.speed = rd.read_f64();
            break;
        case SimReplayRequest::Mode::Query:
            rd.skip(8);
            break;
    }
    if (rd.failed()) return std::nullopt;
    return r;
}

std::string encode_sim_replay_answer(const SimReplayAnswer& a) {
    Writer w;
    w.put_bool(a.replaying);
    if (!a.replaying) return w.take();
    w.put_i64(a.now_msc);
    w.put_bool(a.end);
    w.put_counted_text(a.error);
    if (a.balance && a.equity) {
        w.put_f64(*a.balance);
        w.put_f64(*a.equity);
    }
    return w.take();
}

std::optional<SimReplayAnswer> decode_sim_replay_answer(std::string_view payload) {
    Reader rd(payload);
    SimReplayAnswer a;
    a.replaying = rd.read_bool();
    if (rd.failed()) return std::nullopt;
    if (!a.replaying) return a;
    a.now_msc = rd.read_i64();
    a.end = rd.read_bool();
    a.error = rd.read_counted_text();
    if (!rd.failed() && rd.remaining() > 0) {
        a.balance = rd.read_f64();
        a.equity = rd.read_f64();
    }
    if (rd.failed()) return std::nullopt;
    return a;
}

bool is_simulator(const TerminalInfo& info) {
    return info.company == "VardlenSim Ltd." && info.name == "Vardlen Simulator";
}

}  // namespace vg
