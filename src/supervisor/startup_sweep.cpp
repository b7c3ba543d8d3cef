#include "supervisor/startup_sweep.h"

#include "core/messages.h"
#include "platform/platform.h"
#include "supervisor/config_files.h"
#include "supervisor/servers_dat.h"
#include "supervisor/session_dir.h"
#include "supervisor/term_process.h"
#include "termlog/dirs.h"

namespace vg {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

void count_outcome(ReconcileCounters& c, const RefreshOutcome& o, std::string_view name) {
    switch (o.kind) {
        case RefreshOutcome::Kind::NoSeed:
            ++c.no_seed;
            break;
        case RefreshOutcome::Kind::AlreadyCurrent:
            ++c.already_current;
            break;
        case RefreshOutcome::Kind::KeptLarger:
            ++c.kept_larger;
            break;
        case RefreshOutcome::Kind::Refreshed:
            ++c.refreshed;
            if (o.source == SeedSource::LogMatch) ++c.log_hit;
            break;
        case RefreshOutcome::Kind::Failed:
            ++c.failed;
            platform::write_stderr_line(say<msg::reconcile_failed>(name, o.error));
            break;
    }
}

}  // namespace

std::vector<uint32_t> orphan_pids(const std::vector<TerminalProcess>& processes,
                                  std::string_view term_root) {
    const char sep = platform::path_separator();
    std::string_view root = term_root;
    while (!root.empty() && root.back() == sep) root.remove_suffix(1);
    const std::string prefix = platform::to_lower(root) + sep;
    std::vector<uint32_t> pids;
    for (const auto& p : processes) {
        if (platform::to_lower(p.path).starts_with(prefix)) pids.push_back(p.pid);
    }
    return pids;
}

std::string orphan_sweep_line(std::string_view term_root, const std::vector<uint32_t>& pids) {
    std::string list = "[";
    for (size_t i = 0; i < pids.size(); ++i) {
        if (i > 0) list += ", ";
        list += std::to_string(pids[i]);
    }
    list += "]";
    return say<msg::orphan_sweep>(pids.size(), term_root, list);
}

std::optional<std::string> login_file_server(std::string_view text) {
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = platform::trim_unicode_space(line);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = platform::trim_unicode_space(line.substr(0, eq));
        std::string_view value = platform::trim_unicode_space(line.substr(eq + 1));
        if (platform::equals_ascii_ci(key, "server") && !value.empty()) return std::string(value);
    }
    return std::nullopt;
}

ReconcileCounters reconcile_address_books(const std::string& template_dir,
                                          const std::string& term_root,
                                          const std::vector<std::string>& roots) {
    ReconcileCounters c;
    auto entries = platform::list_dir(term_root);
    if (!entries) return c;
    for (const auto& e : *entries) {
        if (!e.is_dir || e.is_link) continue;
        if (!e.name.empty() && e.name.front() == '_') continue;  // reserved (the blob)
        const std::string dir = session_dir_path(term_root, e.name);

        const std::string login = login_file_path(dir);
        auto meta = platform::file_meta(login);
        std::expected<std::string, platform::OsError> text = std::unexpected(platform::OsError{});
        if (meta && meta->is_file) text = platform::read_file(login);
        if (!text || !platform::is_valid_utf8(*text)) {
            ++c.skipped;
            continue;
        }
        auto server = login_file_server(*text);
        if (!server || !child_dir_ci(dir, "config")) {
            ++c.skipped;
            continue;
        }

        ++c.scanned;
        count_outcome(c, refresh_servers_dat(dir, *server, template_dir, roots), e.name);
    }
    return c;
}

std::string reconcile_summary_line(const ReconcileCounters& c) {
    return say<msg::reconcile_summary>(c.scanned, c.refreshed, c.log_hit, c.no_seed,
                                       c.kept_larger, c.already_current, c.failed, c.skipped);
}

void startup_sweep(const std::string& template_dir, const std::string& term_root) {
    // Orphan sweep. A process list that cannot be taken counts as empty.
    std::vector<TerminalProcess> procs;
    if (auto listed = terminal64_processes()) procs = std::move(*listed);
    const std::vector<uint32_t> pids = orphan_pids(procs, term_root);
    // Each with the path it was listed with: an id that passed to another program meanwhile is
    // left alone.
    for (uint32_t pid : pids) {
        for (const TerminalProcess& p : procs) {
            if (p.pid == pid) kill_pid_tree(pid, p.path);
        }
    }
    if (!pids.empty()) platform::write_stderr_line(orphan_sweep_line(term_root, pids));
    // With the orphans gone, what earlier removals deferred can go too.
    clear_deferred(term_root);

    // Address-book reconcile.
    const ReconcileCounters c =
        reconcile_address_books(template_dir, term_root, mt5_user_terminal_roots());
    if (c.scanned != 0) platform::write_stderr_line(reconcile_summary_line(c));
}

}  // namespace vg
