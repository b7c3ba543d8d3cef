// The service executable: reads the settings, refuses what the terminal cannot work with, sweeps
// leftovers of an earlier run, binds 127.0.0.1:<port> and serves until bridge.quit.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/version.h"
#include "main/events/event_hub.h"
#include "main/http/endpoint.h"
#include "main/operations.h"
#include "main/router.h"
#include "main/rpc.h"
#include "main/session/keep_alive.h"
#include "main/session/registry.h"
#include "main/settings.h"
#include "platform/platform.h"
#include "supervisor/startup_sweep.h"

namespace {

int run_service(const std::vector<std::string>& words) {
    using namespace vg;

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

    startup_sweep(d.template_dir, d.term_root);

    const std::string address = "127.0.0.1:" + std::to_string(settings->port);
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
    figures.open_streams = [hub] { return hub->open_streams(); };
    const std::chrono::milliseconds probe_timeout(d.probe_timeout_ms);
    options.get_handler = [registry, figures, probe_timeout](std::string_view target,
                                                             std::string_view accept) {
        return answer_get(*registry, *calls, figures, probe_timeout, target, accept);
    };

    auto endpoint =
        HttpEndpoint::bind(settings->port, std::move(options),
                           [registry, deploy](std::string_view target, std::string_view body) {
                               return handle_rpc(*services, target, body);
                           });
    if (!endpoint) {
        platform::write_stderr_line("[bridge] 端口绑定失败 " + address + ": " + endpoint.error());
        return 1;
    }
    bound->store(endpoint->get());
    platform::write_stderr_line(
        "[bridge] vardlen-gate v" + std::string(kVersion) + " supervisor listening on http://" +
        address + " (template=" + d.template_dir + ", term_root=" + d.term_root + ")");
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
