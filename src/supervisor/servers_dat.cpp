#include "supervisor/servers_dat.h"

#include "core/messages.h"
#include "platform/platform.h"
#include "termlog/dirs.h"
#include "termlog/termlog.h"

namespace vg {

namespace {

std::optional<std::string> non_empty_env(std::string_view name) {
    auto v = platform::get_env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

bool line_names_server(const TermLine& line, std::string_view server) {
    if (line.source != "Network") return false;
    return names_server_after(line.message, "authorized on ", server) ||
           names_server_after(line.message, "no connection to ", server);
}

}  // namespace

std::string_view seed_source_name(SeedSource s) {
    switch (s) {
        case SeedSource::LogMatch:
            return "LogMatch";
        case SeedSource::Largest:
            return "Largest";
        case SeedSource::Template:
            return "Template";
    }
    return "LogMatch";
}

std::vector<std::string> mt5_user_terminal_roots() {
    std::string base;
    if (auto appdata = non_empty_env("APPDATA")) {
        base = *appdata;
    } else if (auto profile = non_empty_env("USERPROFILE")) {
        base = platform::path_join(platform::path_join(*profile, "AppData"), "Roaming");
    } else {
        return {};
    }
    const std::string dir =
        platform::path_join(platform::path_join(base, "MetaQuotes"), "Terminal");
    auto entries = platform::list_dir(dir);
    if (!entries) return {};
    std::vector<std::string> roots;
    for (const auto& e : *entries) {
        if (e.is_dir && !e.is_link) roots.push_back(platform::path_join(dir, e.name));
    }
    return roots;
}

std::optional<std::string> servers_dat_of(std::string_view dir) {
    auto cfg = child_dir_ci(dir, "config");
    if (!cfg) return std::nullopt;
    std::string p = platform::path_join(*cfg, "servers.dat");
    auto m = platform::file_meta(p);
    if (!m || !m->is_file) return std::nullopt;
    return p;
}

bool names_server_after(std::string_view message, std::string_view marker,
                        std::string_view server) {
    size_t at = message.find(marker);
    if (at == std::string_view::npos) return false;
    std::string_view rest = message.substr(at + marker.size());
    rest = rest.substr(0, rest.find(marker));
    std::string_view t = platform::trim_unicode_space(rest);
    if (t == server) return true;
    return t.size() > server.size() && t.starts_with(server) &&
           (t[server.size()] == ' ' || t[server.size()] == '(');
}

std::optional<int64_t> data_dir_mentions_server(std::string_view dir, std::string_view server) {
    if (server.empty()) return std::nullopt;
    for (const auto& file : recent_log_files(dir)) {
        auto bytes = platform::read_file(file);
        if (!bytes) continue;
        for (const auto& line : decode_lines(*bytes)) {
            if (!line_names_server(line, server)) continue;
            auto m = platform::file_meta(file);
            return m ? m->mtime_ns : 0;
        }
    }
    return std::nullopt;
}

std::optional<Seed> pick_seed(const std::vector<std::string>& roots, std::string_view template_dir,
                              std::string_view server) {
    // A data directory whose journal shows the server: latest journal first, then size.
    std::optional<Seed> best;
    int64_t best_time = 0;
    uint64_t best_size = 0;
    for (const auto& root : roots) {
        auto p = servers_dat_of(root);
        if (!p) continue;
        auto m = platform::file_meta(*p);
        if (!m || m->size == 0) continue;
        auto t = data_dir_mentions_server(root, server);
        if (!t) continue;
        if (!best || *t > best_time || (*t == best_time && m->size > best_size)) {
            best = Seed{*p, SeedSource::LogMatch};
            best_time = *t;
            best_size = m->size;
        }
    }
    if (best) return best;

    // Otherwise the largest book, later-written on equal sizes, earlier candidate on ties.
    std::vector<Seed> candidates;
    for (const auto& root : roots) {
        if (auto p = servers_dat_of(root)) candidates.push_back(Seed{*p, SeedSource::Largest});
    }
    if (auto p = servers_dat_of(template_dir)) candidates.push_back(Seed{*p, SeedSource::Template});
    for (auto& c : candidates) {
        auto m = platform::file_meta(c.path);
        if (!m || m->size == 0) continue;
        if (!best || m->size > best_size || (m->size == best_size && m->mtime_ns > best_time)) {
            best = std::move(c);
            best_size = m->size;
            best_time = m->mtime_ns;
        }
    }
    return best;
}

RefreshOutcome refresh_servers_dat(std::string_view dir, std::string_view server,
                                   std::string_view template_dir,
                                   const std::vector<std::string>& roots) {
    auto cfg = child_dir_ci(dir, "config");
    if (!cfg) return RefreshOutcome::failed(say<msg::servers_dat_no_config>());
    const std::string target = platform::path_join(*cfg, "servers.dat");
    std::optional<std::string> cur;
    if (auto r = platform::read_file(target)) cur = std::move(*r);

    if (cur && data_dir_mentions_server(dir, server)) return RefreshOutcome::already_current();
    if (server.empty()) return RefreshOutcome::no_seed();
    auto seed = pick_seed(roots, template_dir, server);
    if (!seed) return RefreshOutcome::no_seed();
    auto bytes = platform::read_file(seed->path);
    if (!bytes) {
        return RefreshOutcome::failed(say<msg::servers_dat_seed_unreadable>(
            seed->path, platform::os_error_text(bytes.error())));
    }
    if (bytes->empty()) return RefreshOutcome::no_seed();

    if (cur) {
        if (*cur == *bytes) return RefreshOutcome::already_current();
        if (seed->source != SeedSource::LogMatch && cur->size() >= bytes->size()) {
            return RefreshOutcome::kept_larger();
        }
        const std::string bak = platform::path_join(*cfg, "servers.dat.vardlen-bak");
        auto bm = platform::file_meta(bak);
        if (!bm || !bm->is_file) {
            // The backup is kept for good once it exists, so it too appears only when whole.
            if (auto w = platform::replace_file(bak, bak + ".vardlen-tmp", *cur); !w) {
                return RefreshOutcome::failed(say<msg::servers_dat_backup_failed>(
                    platform::os_error_text(w.error().error)));
            }
        }
    }

    const std::string tmp = platform::path_join(*cfg, "servers.dat.vardlen-tmp");
    if (auto w = platform::replace_file(target, tmp, *bytes); !w) {
        const std::string error = platform::os_error_text(w.error().error);
        return RefreshOutcome::failed(w.error().step == platform::ReplaceStep::Write
                                          ? say<msg::servers_dat_write_failed>(error)
                                          : say<msg::servers_dat_replace_failed>(error));
    }
    return RefreshOutcome::refreshed(seed->source, bytes->size());
}

}  // namespace vg
