// The service executable: reads the settings, refuses what the terminal cannot work with, takes
// term_root for itself, binds <VARDLEN_LISTEN>:<port>, sweeps leftovers of an earlier run,
// launches the declared sessions and serves until bridge.quit or a stop request (SIGTERM,
// Ctrl-C, console close).
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "core/version.h"
#include "main/bridge_methods.h"
#include "main/declared_sessions.h"
#include "main/events/event_hub.h"
#include "main/http/endpoint.h"
#include "main/mcp/reference.h"
#include "main/mcp/server.h"
#include "main/router.h"
#include "main/operations.h"
#include "main/router.h"
#include "main/rpc.h"
#include "main/session/keep_alive.h"
#include "main/session/registry.h"
#include "main/settings.h"
#include "methods/npy.h"
#include "platform/platform.h"
#include "supervisor/session_dir.h"
#include "supervisor/startup_sweep.h"

namespace {

// Creates a missing term_root and locks its lock file, writing this process's id into it. The
// error is the operator line: the root is held (naming the holder's pid when the file says it),
// or cannot be created or locked.
std::expected<vg::platform::FileLock, std::string> lock_term_root(const std::string& term_root) {
    using namespace vg;
    const std::string path = service_lock_path(term_root);
    auto fail = [&](const platform::OsError& e) -> std::unexpected<std::string> {
        return std::unexpected(say<msg::term_root_lock_failed>(path, platform::os_error_text(e)));
    };
    if (auto made = platform::create_dirs(term_root); !made) return fail(made.error());
    auto lock = platform::try_lock_file(path);
    if (!lock) return fail(lock.error());
    if (!*lock) {
        std::string holder;
        if (auto text = platform::read_file(path)) {
            const std::string_view pid = platform::trim_ascii(*text, " \t\r\n");
            if (!pid.empty() && pid.size() <= 10 &&
                pid.find_first_not_of("0123456789") == std::string_view::npos) {
                holder = say<msg::term_root_lock_holder>(pid);
            }
        }
        return std::unexpected(say<msg::term_root_held>(holder, term_root));
    }
    // The pid is for the operator only: the lock, not the file's content, decides.
    (void)(*lock)->write(std::to_string(platform::current_pid()) + "\n");
    return std::move(**lock);
}

int run_service(const std::vector<std::string>& words) {
    using namespace vg;

    // The language first: every line below is written in it. Set before any thread starts.
    std::vector<std::string> lang_warnings;
    set_language(read_language(&lang_warnings));
    for (const std::string& w : lang_warnings) platform::write_stderr_line(w);

    // A refused start does nothing else: nothing is killed, read or bound.
    auto settings = read_settings(words);
    if (!settings) {
        platform::write_stderr_line(settings.error());
        return 1;
    }
    std::vector<std::string> warnings;
    settings->deploy.watch = read_watch_settings(&warnings);
    settings->deploy.probe_timeout_ms = read_probe_timeout_ms(&warnings);
    const Deploy& d = settings->deploy;
    if (auto w = port_word_warning(words)) platform::write_stderr_line(*w);
    // A bad sessions file refuses the start before anything is swept or launched.
    if (auto declared = prepare_declared_sessions(); !declared) {
        platform::write_stderr_line(declared.error());
        return 1;
    }

    // One service per term_root: a second one would sweep the first one's terminals. The lock
    // comes first, before anything under term_root is touched, and lives as long as the process.
    static std::optional<platform::FileLock> root_lock;
    if (auto held = lock_term_root(d.term_root)) {
        root_lock = std::move(*held);
    } else {
        platform::write_stderr_line(held.error());
        return 1;
    }

    const std::string address = url_authority(settings->listen, settings->port);
    auto registry = std::make_shared<SessionRegistry>();
    auto deploy = std::make_shared<const Deploy>(d);
    // Never destroyed (held from static storage), like the hub below: watches may still run,
    // and calls still be answered, while the process exits. The handlers hold the registry and
    // the deployment alive.
    static KeepAlive* const watches = new KeepAlive();
    static CallStats* const calls = new CallStats(dispatched_method_names());
    static Services* const services = new Services{*registry, *deploy, *watches, *calls};

    EndpointOptions options;
    options.security = read_security_settings(&warnings);
    options.listen_address = settings->listen;
    // Never destroyed: streams may still be open while the process exits.
    auto* hub = new EventHub(*registry, read_event_settings(&warnings));
    install_event_hub(hub);
    options.stream_handler = [hub](std::string_view target, std::string_view last_event_id) {
        return hub->open(target, last_event_id);
    };
    for (const std::string& w : warnings) platform::write_stderr_line(w);

    // The endpoint's own figures are read through a slot filled once it exists.
    auto bound = std::make_shared<std::atomic<HttpEndpoint*>>(nullptr);
    ServiceFigures figures;
    figures.http_connections = [bound] {
        HttpEndpoint* e = bound->load();
        return e ? e->open_connections() : size_t{0};
    };
    figures.refused_callers = [bound] {
        HttpEndpoint* e = bound->load();
        return e ? e->refused_callers() : uint64_t{0};
    };
    figures.cut_answers = [bound] {
        HttpEndpoint* e = bound->load();
        return e ? e->cut_answers() : uint64_t{0};
    };
    figures.open_streams = [hub] { return hub->open_streams(); };
    const std::chrono::milliseconds probe_timeout(d.probe_timeout_ms);
    options.get_handler = [registry, figures, probe_timeout](std::string_view target,
                                                             std::string_view accept) {
        return answer_get(*registry, *calls, figures, probe_timeout, target, accept);
    };

    // The agents' door (/mcp): the tools call the same dispatch as a JSON-RPC request.
    auto tools = mcp::Tools::create(
        mcp::method_reference(),
        [registry](const std::optional<std::string>& session, std::string_view method,
                   const json::Value& params) {
            std::optional<std::string> id = session;
            if (id) id = registry->path_id(*id);
            return dispatch(*services, id, method, params);
        },
        [&] {
            std::vector<std::string> trade_warnings;
            mcp::TradeSettings t = mcp::read_trade_settings(&trade_warnings);
            for (const std::string& w : trade_warnings) platform::write_stderr_line(w);
            t.audit_file = platform::path_join(deploy->term_root, "_mcp_audit.jsonl");
            return t;
        }());
    if (!tools) {
        platform::write_stderr_line(say<msg::mcp_unavailable>(tools.error()));
    } else {
        auto server = std::make_shared<mcp::Server>(std::move(*tools));
        options.mcp_handler = [server](const McpRequest& r) { return server->handle(r); };
    }

    options.streaming_post_handler = [](std::string_view target, std::string_view body,
                                        std::string_view accept, BodyWriter& out) {
        return handle_rpc_streamed(*services, target, body, accept, out);
    };
    auto endpoint =
        HttpEndpoint::bind(settings->port, std::move(options),
                           [registry, deploy](std::string_view target, std::string_view body) {
                               return handle_rpc(*services, target, body);
                           });
    if (!endpoint) {
        platform::write_stderr_line(say<msg::port_bind_failed>(address, endpoint.error()));
        return 1;
    }
    bound->store(endpoint->get());
    platform::on_stop_request(
        [registry](std::string_view what) { quit_on_request(*registry, *watches, what); });

    startup_sweep(d.template_dir, d.term_root);
    if (auto meta = platform::file_meta(d.template_dir); !meta || !meta->is_dir) {
        platform::write_stderr_line(say<msg::template_missing>(d.template_dir));
    }
    platform::write_stderr_line(
        "[bridge] vardlen-gate v" + std::string(kVersion) + " supervisor listening on http://" +
        address + " (template=" + d.template_dir + ", term_root=" + d.term_root + ")");
    begin_declared_sessions(*registry, *watches, *deploy);
    (*endpoint)->serve();
    return 0;
}

}  // namespace

#ifdef _WIN32
// The wide entry point: words arrive as UTF-16 whatever the ANSI code page is.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        words.push_back(vg::platform::utf16_to_utf8(
            std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]))));
    }
    return run_service(words);
}
#else
int main(int argc, char** argv) {
    std::vector<std::string> words(argv + 1, argv + argc);
    return run_service(words);
}
#endif
