#include "main/events/topics.h"

#include <algorithm>

#include "core/messages.h"
#include "methods/params.h"

namespace vg {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX decoded; a '%' not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::vector<std::string> split_list(std::string_view s) {
    std::vector<std::string> out;
    while (true) {
        const size_t comma = s.find(',');
        out.emplace_back(s.substr(0, comma));
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    return out;
}

RpcError bad(std::string message) { return rpc_error(kInvalidParams, std::move(message)); }

template <typename T>
void add_unique(std::vector<T>& v, T item) {
    if (std::find(v.begin(), v.end(), item) == v.end()) v.push_back(std::move(item));
}

}  // namespace

std::vector<std::string> Topics::keys() const {
    std::vector<std::string> out;
    for (const std::string& s : ticks) out.push_back("ticks:" + s);
    for (const BarTopic& b : bars) out.push_back("bars:" + b.symbol + ":" + b.tf_name);
    if (trades) out.emplace_back("trades");
    if (account) out.emplace_back("account");
    if (session) out.emplace_back("session");
    return out;
}

std::expected<Topics, RpcError> parse_topics(std::string_view query) {
    Topics t;
    bool any = false;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const std::string name = percent_decoded(item.substr(0, eq));
        // Split before decoding: an encoded comma belongs to a name.
        const std::string_view value =
            eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
        any = true;
        if (name == "trades" || name == "account" || name == "session") {
            (name == "trades" ? t.trades : name == "account" ? t.account : t.session) = true;
            continue;
        }
        if (name != "ticks" && name != "bars") return std::unexpected(bad(say<msg::topic_unknown>(name)));
        if (value.empty()) return std::unexpected(bad(say<msg::topic_no_symbol>(name)));
        for (const std::string& raw : split_list(value)) {
            const std::string entry = percent_decoded(raw);
            if (name == "ticks") {
                if (entry.empty()) return std::unexpected(bad(say<msg::topic_ticks_empty_symbol>()));
                add_unique(t.ticks, entry);
                continue;
            }
            const size_t colon = entry.rfind(':');
            if (colon == std::string::npos || colon == 0) {
                return std::unexpected(bad(say<msg::topic_bars_item>(entry)));
            }
            BarTopic b;
            b.symbol = entry.substr(0, colon);
            b.tf_name = entry.substr(colon + 1);
            auto tf = tf_const(b.tf_name);
            if (!tf) return std::unexpected(std::move(tf.error()));
            b.tf = *tf;
            add_unique(t.bars, std::move(b));
        }
    }
    if (!any) {
        return std::unexpected(
            bad(say<msg::topic_missing>()));
    }
    return t;
}

}  // namespace vg
