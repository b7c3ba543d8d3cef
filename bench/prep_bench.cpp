// The service's own preparation steps of a session's first launch, timed on a given template:
// the slim clone, the shared executable (blob and hard link), the login file, the common.ini
// recipe and the address-book refresh. term_root is emptied before every round, so each round
// is a first launch on a fresh term_root.
//
// Usage: vg_bench_prep <template dir> <term_root> [rounds]
// Prints one JSON object: the median time of the steps in microseconds.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "main/settings.h"
#include "platform/platform.h"
#include "supervisor/config_files.h"
#include "supervisor/servers_dat.h"
#include "supervisor/session_dir.h"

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
    (void)vg::platform::remove_all(deploy.term_root);
    vg::bench::Report rep;
    rep.num("prep_us", vg::bench::median(times));
    rep.num("prep_min_us", vg::bench::quantile(times, 0));
    rep.print();
    return 0;
}
