#include "sim/settings.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "platform/platform.h"
#include "sim/market.h"

namespace vg::sim {

namespace {

std::string_view trim(std::string_view s) { return platform::trim_ascii(s, " \t\r"); }

std::string canonical_key(std::string_view key) {
    std::string k(trim(key));
    for (char& c : k) {
        if (c == '-') c = '_';
        c = platform::ascii_lower(c);
    }
    return k;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        size_t i = s.find(sep);
        out.push_back(trim(s.substr(0, i)));
        if (i == std::string_view::npos) break;
        s.remove_prefix(i + 1);
    }
    return out;
}

template <typename T>
std::optional<T> parse_int(std::string_view s) {
    s = trim(s);
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<double> parse_double(std::string_view s) {
    s = trim(s);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::optional<bool> parse_bool(std::string_view s) {
    std::string v = canonical_key(s);
    if (v.empty() || v == "1" || v == "true" || v == "yes" || v == "on") return true;
    if (v == "0" || v == "false" || v == "no" || v == "off") return false;
    return std::nullopt;
}

// "cmd:value", "value" or "*:value" items; with `with_value` false, "cmd", "*" or "" items.
std::optional<CommandRules> parse_rules(std::string_view text, bool with_value) {
    CommandRules out;
    for (std::string_view item : split(text, ',')) {
        CommandRules::Rule r;
        std::string_view cmd = item, val;
        if (with_value) {
            size_t colon = item.find(':');
            if (colon == std::string_view::npos) {
                cmd = "*";
                val = item;
            } else {
                cmd = trim(item.substr(0, colon));
                val = trim(item.substr(colon + 1));
            }
            auto v = parse_int<uint64_t>(val);
            if (!v) return std::nullopt;
            r.value = *v;
        }
        if (!cmd.empty() && cmd != "*") {
            r.command = parse_command(cmd);
            if (!r.command) return std::nullopt;
        }
        out.rules().push_back(r);
    }
    return out;
}

struct CommandName {
    std::string_view name;
    uint32_t id;
};
constexpr CommandName kCommandNames[] = {
    {"handshake", 4},           {"copy_ticks_from", 104},     {"copy_ticks_range", 105},
    {"copy_rates_range", 107},  {"copy_rates_from_pos", 108}, {"positions_total", 120},
    {"positions_get", 121},     {"orders_total", 130},        {"orders_get", 131},
    {"history_deals_get", 151}, {"order_check", 160},         {"order_send", 161},
    {"symbol_info", 170},       {"symbol_select", 171},       {"symbol_info_tick", 172},
    {"symbols_total", 173},     {"symbols_get", 174},         {"terminal_info", 180},
    {"account_info", 190},
};

template <typename T>
std::optional<std::string> set_int(T& field, std::string_view value) {
    auto v = parse_int<T>(value);
    if (!v) return "not a number";
    field = *v;
    return std::nullopt;
}

}  // namespace

std::optional<uint64_t> CommandRules::find(uint32_t command) const {
    for (const Rule& r : rules_)
        if (!r.command || *r.command == command) return r.value;
    return std::nullopt;
}

std::optional<uint32_t> parse_command(std::string_view text) {
    text = trim(text);
    if (auto id = parse_int<uint32_t>(text)) return id;
    std::string name = canonical_key(text);
    for (const auto& c : kCommandNames)
        if (c.name == name) return c.id;
    return std::nullopt;
}

std::optional<int64_t> parse_time(std::string_view text) {
    using namespace std::chrono;
    text = trim(text);
    if (auto v = parse_int<int64_t>(text)) return v;
    // yyyy-mm-dd[(T| )hh:mm[:ss]]
    auto num = [&](size_t pos, size_t len) -> std::optional<int> {
        if (pos + len > text.size()) return std::nullopt;
        for (size_t i = pos; i < pos + len; ++i)
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
        return parse_int<int>(text.substr(pos, len));
    };
    auto y = num(0, 4), mo = num(5, 2), d = num(8, 2);
    if (!y || !mo || !d || text.size() < 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!ymd.ok()) return std::nullopt;
    int64_t t = sys_days{ymd}.time_since_epoch().count() * int64_t{86400};
    if (text.size() == 10) return t;
    if (text[10] != 'T' && text[10] != ' ') return std::nullopt;
    auto h = num(11, 2), mi = num(14, 2);
    if (!h || !mi || text.size() < 16 || text[13] != ':' || *h > 23 || *mi > 59)
        return std::nullopt;
    t += *h * 3600 + *mi * 60;
    if (text.size() == 16) return t;
    auto sec = num(17, 2);
    if (!sec || text.size() != 19 || text[16] != ':' || *sec > 59) return std::nullopt;
    return t + *sec;
}

const std::vector<std::string_view>& setting_keys() {
    static const std::vector<std::string_view> keys = {
        "seed",       "now",           "utc_offset",  "extra_symbols", "balance",
        "leverage",   "market_closed", "accounts",    "delay",         "short",
        "empty",      "bad_length",    "hang",        "close_mid",     "max_pipes",
        "exit_after", "pipe_delay",    "login_delay", "login_fail",    "never_connected",
        "algo_off",   "window",        "child",       "crash_after",   "tick_rate",
        "always_open", "replay",       "replay_speed", "slippage",    "keep_account",
    };
    return keys;
}

std::optional<std::string> apply_setting(SimSettings& s, std::string_view raw_key,
                                         std::string_view value) {
    std::string key = canonical_key(raw_key);
    value = trim(value);
    auto rules = [&](CommandRules& field, bool with_value) -> std::optional<std::string> {
        auto r = parse_rules(value, with_value);
        if (!r)
            return "expected " + std::string(with_value ? "[command:]number" : "command") +
                   " items separated by commas";
        field = std::move(*r);
        return std::nullopt;
    };
    auto flag = [&](bool& field) -> std::optional<std::string> {
        auto b = parse_bool(value);
        if (!b) return "expected 0 or 1";
        field = *b;
        return std::nullopt;
    };
    auto opt_u32 = [&](std::optional<uint32_t>& field) -> std::optional<std::string> {
        auto v = parse_int<uint32_t>(value);
        if (!v) return "not a number";
        field = *v;
        return std::nullopt;
    };

    if (key == "seed") return set_int(s.seed, value);
    if (key == "now") {
        if (value.empty() || value == "real") {
            s.fixed_now.reset();
            return std::nullopt;
        }
        auto t = parse_time(value);
        if (!t) return "expected seconds since 1970 or yyyy-mm-dd[Thh:mm[:ss]]";
        s.fixed_now = t;
        return std::nullopt;
    }
    if (key == "utc_offset") {
        auto v = parse_int<int64_t>(value);
        if (!v || *v < -12 || *v > 14) return "expected hours from -12 to 14";
        s.utc_offset_hours = *v;
        return std::nullopt;
    }
    if (key == "extra_symbols") {
        auto v = parse_int<uint32_t>(value);
        if (!v || *v > 1000000) return "expected a count up to 1000000";
        s.extra_symbols = *v;
        return std::nullopt;
    }
    if (key == "replay") {
        s.replay = std::string(value);
        return std::nullopt;
    }
    if (key == "keep_account") return flag(s.keep_account);
    if (key == "slippage") {
        auto v = parse_int<uint32_t>(value);
        if (!v || *v > 100000) return "expected points from 0 to 100000";
        s.slippage_points = *v;
        return std::nullopt;
    }
    if (key == "replay_speed") {
        if (platform::equals_ascii_ci(value, "max")) {
            s.replay_speed = kReplayMax;
            return std::nullopt;
        }
        auto v = parse_double(value);
        if (!v || *v < 0 || *v > 1e6) return "expected 0 (lockstep), a factor up to 1000000 or max";
        s.replay_speed = *v;
        return std::nullopt;
    }
    if (key == "tick_rate") {
        auto v = parse_int<uint32_t>(value);
        if (!v || *v > Market::kMaxTickRate)
            return "expected ticks per second from 0 to " + std::to_string(Market::kMaxTickRate);
        s.tick_rate = *v;
        return std::nullopt;
    }
    if (key == "balance") {
        auto v = parse_double(value);
        if (!v || !(*v >= 0) || *v > 1e12) return "expected a non-negative amount";
        s.balance = *v;
        return std::nullopt;
    }
    if (key == "leverage") {
        auto v = parse_int<int32_t>(value);
        if (!v || *v < 1) return "expected a positive number";
        s.leverage = *v;
        return std::nullopt;
    }
    if (key == "market_closed") {
        s.market_closed.clear();
        for (auto item : split(value, ','))
            if (!item.empty()) s.market_closed.emplace_back(item);
        return std::nullopt;
    }
    if (key == "accounts") {
        std::vector<Account> accounts;
        for (auto item : split(value, ',')) {
            if (item.empty()) continue;
            size_t a = item.find(':'), b = item.rfind(':');
            if (a == std::string_view::npos || a == b) return "expected login:password:server";
            auto login = parse_int<int64_t>(item.substr(0, a));
            std::string_view server = trim(item.substr(b + 1));
            if (!login || server.empty()) return "expected login:password:server";
            Account acc;
            acc.login = *login;
            acc.password = std::string(item.substr(a + 1, b - a - 1));
            acc.server = std::string(server);
            acc.name = "Simulated Trader " + std::to_string(*login);
            accounts.push_back(std::move(acc));
        }
        s.accounts = std::move(accounts);
        return std::nullopt;
    }
    if (key == "delay") return rules(s.delay_ms, true);
    if (key == "short") return rules(s.short_answer, true);
    if (key == "empty") return rules(s.empty_answer, false);
    if (key == "bad_length") {
        if (auto err = rules(s.bad_length, true)) return err;
        for (auto& r : s.bad_length.rules())
            if (r.value >= 8) return "the announced length must be below 8";
        return std::nullopt;
    }
    if (key == "hang") return rules(s.hang, false);
    if (key == "close_mid") return rules(s.close_mid, false);
    if (key == "max_pipes") return opt_u32(s.max_pipes);
    if (key == "exit_after") {
        auto v = parse_int<uint64_t>(value);
        if (!v || *v == 0) return "expected a positive number";
        s.exit_after = *v;
        return std::nullopt;
    }
    if (key == "pipe_delay") return set_int(s.pipe_delay_ms, value);
    if (key == "login_delay") return set_int(s.login_delay_ms, value);
    if (key == "login_fail") return flag(s.login_fail);
    if (key == "never_connected") return flag(s.never_connected);
    if (key == "always_open") return flag(s.always_open);
    if (key == "algo_off") {
        std::string v = canonical_key(value);
        if (v == "0" || v == "no" || v == "off" || v == "false") {
            s.algo_off = AlgoOff::No;
        } else if (v.empty() || v == "1" || v == "until_restart" || v == "once") {
            s.algo_off = AlgoOff::UntilRestart;
        } else if (v == "always") {
            s.algo_off = AlgoOff::Always;
        } else {
            return "expected until_restart, always or 0";
        }
        return std::nullopt;
    }
    if (key == "window") return opt_u32(s.window_after_ms);
    if (key == "child") return flag(s.child);
    if (key == "crash_after") return opt_u32(s.crash_after_s);
    return "unknown setting";
}

SimSettings load_settings(
    const std::function<std::optional<std::string>(std::string_view)>& get_env,
    std::string_view ini_text, const std::vector<std::string>& args,
    const std::function<void(const std::string&)>& warn) {
    SimSettings s;
    auto apply = [&](std::string_view where, std::string_view key, std::string_view value) {
        if (auto err = apply_setting(s, key, value))
            warn(std::string(where) + ": " + std::string(key) + "=" + std::string(value) + ": " +
                 *err);
    };

    for (std::string_view key : setting_keys()) {
        std::string name = "VARDLEN_SIM_";
        for (char c : key) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (auto v = get_env(name)) apply(name, key, *v);
    }

    if (ini_text.size() >= 3 && ini_text.substr(0, 3) == "\xEF\xBB\xBF") ini_text.remove_prefix(3);
    for (std::string_view line : split(ini_text, '\n')) {
        if (line.empty() || line.front() == ';' || line.front() == '#' || line.front() == '[')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            warn("simulator.ini: line without '=': " + std::string(line));
            continue;
        }
        apply("simulator.ini", trim(line.substr(0, eq)), line.substr(eq + 1));
    }

    constexpr std::string_view kPrefix = "--sim-";
    for (const std::string& arg : args) {
        std::string_view a = arg;
        if (a.substr(0, kPrefix.size()) != kPrefix) continue;
        a.remove_prefix(kPrefix.size());
        size_t eq = a.find('=');
        if (eq == std::string_view::npos) {
            apply("command line", a, "");
        } else {
            apply("command line", a.substr(0, eq), a.substr(eq + 1));
        }
    }
    return s;
}

}  // namespace vg::sim
