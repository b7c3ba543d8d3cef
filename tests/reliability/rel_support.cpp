#include "reliability/rel_support.h"

#include <cstdio>

#include "support/http_client.h"

namespace vg::test {

namespace {

const json::Value kNull;

// The number after `key` in a /proc status text ("Threads:\t12").
uint64_t status_number(std::string_view text, std::string_view key) {
    size_t at = text.find(key);
    if (at == std::string_view::npos) return 0;
    at += key.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    uint64_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') n = n * 10 + (text[at++] - '0');
    return n;
}

std::string proc_path(uint32_t pid, std::string_view leaf) {
    return host_path("/proc/" + std::to_string(pid) + (leaf.empty() ? "" : "/") +
                     std::string(leaf));
}

}  // namespace

const json::Value& RpcAnswer::result() const {
    const json::Value* r = body.find("result");
    return r ? *r : kNull;
}

int64_t RpcAnswer::error_code() const {
    const json::Value* e = body.find("error");
    const json::Value* c = e ? e->find("code") : nullptr;
    return c && c->is_int() ? c->as_int() : 0;
}

std::string RpcAnswer::error_message() const {
    const json::Value* e = body.find("error");
    const json::Value* m = e ? e->find("message") : nullptr;
    return m && m->is_string() ? m->as_string() : std::string();
}

std::string RpcAnswer::mt5_desc() const {
    const json::Value* e = body.find("error");
    const json::Value* d = e ? e->find("data") : nullptr;
    const json::Value* t = d ? d->find("mt5_desc") : nullptr;
    return t && t->is_string() ? t->as_string() : std::string();
}

std::string rpc_body(std::string_view method, const json::Value& params, const json::Value& id) {
    json::Value call;
    call["jsonrpc"] = "2.0";
    call["id"] = id;
    call["method"] = method;
    call["params"] = params;
    return json::to_string(call);
}

std::optional<RpcAnswer> call(uint16_t port, std::string_view target, std::string_view method,
                              const json::Value& params, std::chrono::milliseconds timeout) {
    HttpConnection c;
    if (!c.connect(port) || !c.send(make_request("POST", target, rpc_body(method, params)))) {
        return std::nullopt;
    }
    auto r = c.read_response(timeout);
    if (!r) return std::nullopt;
    RpcAnswer a;
    a.status = r->status;
    a.text = r->body;
    if (auto v = json::parse(r->body)) a.body = std::move(*v);
    return a;
}

bool attach(uint16_t port, std::string_view exe) {
    json::Value params;
    params["path"] = exe;
    auto a = call(port, "/", "bridge.attach", params);
    return a && a->ok();
}

QuitOnExit::~QuitOnExit() {
    (void)call(port_, "/", "bridge.quit", json::Object{}, std::chrono::seconds(60));
}

std::optional<uint32_t> linux_pid_of_service(const ServiceRunner& runner, std::string_view marker) {
    if (!kWindowsBuild) return runner.pid();
    // Wine shows a Windows program's command line as the Linux process's own.
    auto entries = platform::list_dir(host_path("/proc"));
    if (!entries) return std::nullopt;
    for (const auto& e : *entries) {
        if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        auto cmdline = platform::read_file(proc_path(std::stoul(e.name), "cmdline"));
        if (cmdline && cmdline->find("vardlen-gate") != std::string::npos &&
            cmdline->find(marker) != std::string::npos) {
            return static_cast<uint32_t>(std::stoul(e.name));
        }
    }
    return std::nullopt;
}

std::optional<ProcessResources> process_resources(uint32_t linux_pid) {
    auto status = platform::read_file(proc_path(linux_pid, "status"));
    auto fds = platform::list_dir(proc_path(linux_pid, "fd"));
    if (!status || !fds) return std::nullopt;
    ProcessResources r;
    r.threads = status_number(*status, "Threads:");
    r.rss_kib = status_number(*status, "VmRSS:");
    r.descriptors = fds->size();
    return r;
}

void report_figure(std::string_view name, std::string_view value) {
    std::printf("[figure] %s%.*s: %.*s\n", kWindowsBuild ? "windows/wine " : "native ",
                static_cast<int>(name.size()), name.data(), static_cast<int>(value.size()),
                value.data());
    std::fflush(stdout);
}

}  // namespace vg::test
