// The service's own preparation steps of a session's first launch, timed on a given template:
// the slim clone, the shared executable (blob and hard link), the login file, the common.ini
// recipe and the address-book refresh. term_root is emptied before every round, so each round
// is a first launch on a fresh term_root.
//
// Usage: vg_bench_prep <template dir> <term_root> [rounds]
// Prints one JSON object: the median time of the steps in microseconds, and of a plain copy of
// the whole tree with the platform's copy_file.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "supervisor/config_files.h"
#include "supervisor/servers_dat.h"
#include "supervisor/session_dir.h"

namespace {

// The platform's own file copy over the whole tree, with nothing else: the floor the clone
// cannot beat on a target whose copies go through user memory (the Windows build under Wine).
bool plain_copy(const std::string& src, const std::string& dst) {
    if (!vg::platform::create_dirs(dst)) return false;
    auto entries = vg::platform::list_dir(src);
    if (!entries) return false;
    for (const auto& e : *entries) {
        const std::string s = vg::platform::path_join(src, e.name);
        const std::string d = vg::platform::path_join(dst, e.name);
        if (e.is_dir ? !plain_copy(s, d) : !vg::platform::copy_file(s, d)) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: vg_bench_prep <template dir> <term_root> [rounds]\n");
        return 2;
    }
    vg::Deploy deploy{argv[1], argv[2]};
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::string server = "VardlenSim-Demo";
    const auto roots = vg::mt5_user_terminal_roots();

    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) {
        (void)vg::platform::remove_all(deploy.term_root);
        (void)vg::platform::create_dirs(deploy.term_root);
        const std::string dir = vg::session_dir_path(deploy.term_root, "s1");
        const auto t0 = vg::bench::Clock::now();
        if (auto p = vg::prepare_session_dir(deploy, dir); !p) {
            std::fprintf(stderr, "vg_bench_prep: %s\n", p.error().c_str());
            return 1;
        }
        if (auto w = vg::write_login_file(dir, 51234567, "demo1234", server); !w) return 1;
        if (auto c = vg::force_experts_recipe(vg::common_ini_path(dir)); !c) return 1;
        (void)vg::refresh_servers_dat(dir, server, deploy.template_dir, roots);
        times.push_back(vg::bench::us_since(t0));
    }
    std::vector<double> copies;
    for (int r = 0; r < rounds; ++r) {
        (void)vg::platform::remove_all(deploy.term_root);
        const auto t0 = vg::bench::Clock::now();
        if (!plain_copy(deploy.template_dir, vg::platform::path_join(deploy.term_root, "copy"))) {
            std::fprintf(stderr, "vg_bench_prep: plain copy failed\n");
            return 1;
        }
        copies.push_back(vg::bench::us_since(t0));
    }
    (void)vg::platform::remove_all(deploy.term_root);
    vg::bench::Report rep;
    rep.num("prep_us", vg::bench::median(times));
    rep.num("prep_min_us", vg::bench::quantile(times, 0));
    rep.num("plain_copy_us", vg::bench::median(copies));
    rep.print();
    return 0;
}
