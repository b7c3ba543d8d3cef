#include "sim/control.h"

#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sim/startup.h"

namespace vg::sim {

namespace {

std::optional<uint64_t> parse_number(std::string_view s) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

void warn(const std::string& line) { platform::write_stderr_line("[sim] " + line); }

void apply(const ControlCommand& c, Terminal& terminal, AnswerGate& gate, Journal& journal) {
    using Kind = ControlCommand::Kind;
    switch (c.kind) {
        case Kind::Exit: {
            std::string code = std::to_string(c.value.value_or(kDefaultControlExitCode));
            journal.info("Terminal",
                         "exit with code " + code + " as told by " + std::string(kControlFileName));
            warn("exiting as told (exit code " + code + ")");
            platform::exit_process(static_cast<int>(c.value.value_or(kDefaultControlExitCode)));
        }
        case Kind::Hang:
            gate.close();
            return;
        case Kind::Answer:
            gate.open();
            return;
        case Kind::Disconnect:
            terminal.drop_connection(c.value ? std::optional(std::chrono::milliseconds(*c.value))
                                             : std::nullopt);
            return;
        case Kind::Connect:
            terminal.restore_connection();
            return;
        case Kind::AlgoTrading:
            terminal.set_trade_allowed(c.value == 1u);
            return;
    }
}

}  // namespace

std::expected<std::optional<ControlCommand>, std::string> parse_control_line(
    std::string_view line) {
    using Kind = ControlCommand::Kind;
    line = platform::trim_ascii(line, " \t\r");
    if (line.empty() || line.front() == '#' || line.front() == ';') return std::nullopt;

    size_t eq = line.find('=');
    std::string_view key = platform::trim_ascii(line.substr(0, eq), " \t");
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = platform::trim_ascii(line.substr(eq + 1), " \t");

    struct Name {
        std::string_view name;
        Kind kind;
    };
    static constexpr Name kNames[] = {
        {"exit", Kind::Exit},       {"hang", Kind::Hang},
        {"answer", Kind::Answer},   {"disconnect", Kind::Disconnect},
        {"connect", Kind::Connect}, {"algo_trading", Kind::AlgoTrading},
    };
    const Name* found = nullptr;
    for (const Name& n : kNames)
        if (platform::equals_ascii_ci(key, n.name)) found = &n;
    if (!found) return std::unexpected("unknown command '" + std::string(line) + "'");

    ControlCommand c{found->kind, std::nullopt};
    std::string name(found->name);
    std::optional<uint64_t> number;
    if (value) number = parse_number(*value);
    switch (c.kind) {
        case Kind::Hang:
        case Kind::Answer:
        case Kind::Connect:
            if (value) return std::unexpected("'" + name + "' takes no value");
            return c;
        case Kind::Exit:
            if (value && (!number || *number > 255))
                return std::unexpected("'exit' needs an exit code from 0 to 255, not '" +
                                       std::string(*value) + "'");
            c.value = number.value_or(kDefaultControlExitCode);
            return c;
        case Kind::Disconnect:
            if (value && (!number || *number == 0 || *number > kMaxControlDisconnectMs))
                return std::unexpected("'disconnect' needs milliseconds from 1 to " +
                                       std::to_string(kMaxControlDisconnectMs) + ", not '" +
                                       std::string(*value) + "'");
            c.value = number;
            return c;
        case Kind::AlgoTrading:
            if (!value || (*value != "0" && *value != "1"))
                return std::unexpected("'algo_trading' needs the value 0 or 1");
            c.value = number;
            return c;
    }
    return std::unexpected("unknown command '" + std::string(line) + "'");
}

void AnswerGate::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

void AnswerGate::open() {
    {
        std::lock_guard lock(mu_);
        closed_ = false;
    }
    cv_.notify_all();
}

void AnswerGate::wait_open() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !closed_; });
}

void start_control_thread(const std::string& data_dir, Terminal& terminal, AnswerGate& gate,
                          Journal& journal) {
    std::thread([path = platform::path_join(data_dir, kControlFileName), &terminal, &gate,
                 &journal] {
        while (true) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            terminal.check_connection();
            auto bytes = platform::read_file(path);
            if (!bytes) continue;  // none there (writers rename a whole file into place)

            std::vector<ControlCommand> commands;
            std::string text = decode_text(*bytes);
            std::string_view rest = text;
            for (int number = 1; !rest.empty(); ++number) {
                size_t nl = rest.find('\n');
                std::string_view line = rest.substr(0, nl);
                rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
                auto c = parse_control_line(line);
                if (!c) {
                    warn(std::string(kControlFileName) + " line " + std::to_string(number) + ": " +
                         c.error());
                } else if (*c) {
                    commands.push_back(**c);
                }
            }
            // The file goes once its lines are in effect: a writer that sees it gone may rely
            // on them. `exit` removes it first, as nothing runs after it.
            for (const ControlCommand& c : commands) {
                if (c.kind == ControlCommand::Kind::Exit) (void)platform::remove_file(path);
                apply(c, terminal, gate, journal);
            }
            if (auto r = platform::remove_file(path); !r) {
                // Left in place it would be applied again every round.
                warn("cannot remove " + path + ": " + platform::os_error_text(r.error()) +
                     "; the control file is no longer watched");
                return;
            }
        }
    }).detach();
}

}  // namespace vg::sim
