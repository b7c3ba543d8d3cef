// The service executable: reads the settings, refuses what the terminal cannot work with, sweeps
// leftovers of an earlier run, binds <VARDLEN_LISTEN>:<port>, launches the declared sessions and
// serves until bridge.quit.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/version.h"
#include "main/declared_sessions.h"
#include "main/events/event_hub.h"
#include "main/http/endpoint.h"
#include "main/operations.h"
#include "main/rpc.h"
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
    const Deploy& d = settings->deploy;
    if (auto w = port_word_warning(words)) platform::write_stderr_line(*w);
    // A bad sessions file refuses the start before anything is swept or launched.
    if (auto declared = prepare_declared_sessions(); !declared) {
        platform::write_stderr_line(declared.error());
        return 1;
    }

    startup_sweep(d.template_dir, d.term_root);

    const std::string address = url_authority(settings->listen, settings->port);
    auto registry = std::make_shared<SessionRegistry>();
    auto deploy = std::make_shared<const Deploy>(d);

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
    figures.open_streams = [hub] { return hub->open_streams(); };
    options.get_handler = [registry, figures](std::string_view target, std::string_view accept) {
        return answer_get(*registry, figures, target, accept);
    };

    auto endpoint =
        HttpEndpoint::bind(settings->port, std::move(options),
                           [registry, deploy](std::string_view target, std::string_view body) {
                               return handle_rpc(*registry, *deploy, target, body);
                           });
    if (!endpoint) {
        platform::write_stderr_line("[bridge] 端口绑定失败 " + address + ": " + endpoint.error());
        return 1;
    }
    bound->store(endpoint->get());
    platform::write_stderr_line(
        "[bridge] vardlen-gate v" + std::string(kVersion) + " supervisor listening on http://" +
        address + " (template=" + d.template_dir + ", term_root=" + d.term_root + ")");
    begin_declared_sessions(*registry, *deploy);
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
