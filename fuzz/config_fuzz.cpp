// The two readers of session files that take text from disk: the common.ini recipe and the
// server name of a login file.
//
// Recipe: every line of the result ends with CR LF, the result holds the canonical block, and a
// second application changes nothing (the file must not grow launch after launch).
// Login file: a server found is non-empty, trimmed and on one line; a login file written by the
// service is read back with the server it was written with.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/platform.h"
#include "supervisor/config_files.h"
#include "supervisor/startup_sweep.h"

namespace {

using namespace vg;

bool is_trimmed(std::string_view s) { return platform::trim_unicode_space(s).size() == s.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string once = apply_experts_recipe(text);
    fuzz::check(once.find(kExpertsBlock) != std::string::npos, "recipe holds the block");
    fuzz::check(once.ends_with("\r\n"), "recipe ends with CR LF");
    for (size_t i = once.find('\n'); i != std::string::npos; i = once.find('\n', i + 1)) {
        fuzz::check(i > 0 && once[i - 1] == '\r', "every line ends with CR LF");
    }
    fuzz::check(apply_experts_recipe(once) == once, "recipe is idempotent", once);
    if (platform::is_valid_utf8(text)) {
        fuzz::check(platform::is_valid_utf8(once), "recipe keeps UTF-8");
    }

    if (auto server = login_file_server(text)) {
        fuzz::check(!server->empty() && is_trimmed(*server), "server trimmed and non-empty");
        fuzz::check(server->find('\n') == std::string::npos, "server on one line");
    }

    // The input split into a password and a server (first NUL byte) as a launch would write them.
    const size_t cut = text.find('\0');
    if (cut != std::string_view::npos) {
        const std::string_view password = text.substr(0, cut);
        const std::string_view server = text.substr(cut + 1);
        const bool plain = password.find_first_of("\r\n") == std::string_view::npos &&
                           server.find_first_of("\r\n") == std::string_view::npos &&
                           !server.empty() && is_trimmed(server) &&
                           server.find('=') == std::string_view::npos &&
                           platform::is_valid_utf8(server);
        if (plain) {
            auto back = login_file_server(login_file_text(-5, password, server));
            fuzz::check(back && *back == server, "login file server reads back",
                        std::string(server));
        }
    }
    return 0;
}
