// One connection's worth of raw bytes through the service's real HTTP endpoint (Beast parser,
// size limits, Host/Origin/token checks, keep-alive) into handle_rpc, with a registry of two
// sessions whose terminal is a fake serving answers taken from the same input.
//
// Input layout:
//   <bytes sent on one TCP connection>
//   [ "\n==answers==\n" <answer> { "\n==\n" <answer> } ]
// Each answer serves one terminal request in order (the handshake of a new connection is always
// answered by the fake itself). An answer starting with 'P' is a payload the fake frames; any
// other answer is sent as the raw frame bytes. When the answers run out, or a raw frame is
// incomplete, the fake closes the connection after writing.
//
// The endpoint runs with a token ("fuzz-token"), one allowed origin and small size limits so
// that every refusal is within reach. bridge.quit (it ends the process) and bridge.launch (it
// starts programs) are answered by the harness instead of the router.
//
// Properties: the endpoint closes the connection once the input has ended (no hang), every
// answer it sends is one well-formed HTTP response whose body, when 200 or a refusal, is one JSON
// value; nothing crashes.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_check.h"
#include "json/json.h"
#include "main/http/endpoint.h"
#include "main/rpc.h"
#include "main/session/registry.h"
#include "pipe_pool/pipe_pool.h"
#include "pipeclient/client/mt5_client.h"
#include "pipeclient/protocol/transport.h"
#include "platform/platform.h"

namespace {

using namespace vg;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kAnswersMark = "\n==answers==\n";
constexpr std::string_view kAnswerSep = "\n==\n";
constexpr int32_t kBuild = 4410;
// Announced lengths the fake keeps: a frame may claim more than it holds (the fake then closes),
// but not make the client allocate a gigabyte on every run.
constexpr uint32_t kMaxClaim = 1u << 20;

void put_u32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t get_u32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

std::string framed(std::string_view payload) {
    std::string f;
    put_u32(f, static_cast<uint32_t>(payload.size() + 8));
    f.append(8, '\0');
    f += payload;
    return f;
}

// The fake terminal: answers the handshake itself, every other request from the queue.
class FakeTerminal {
  public:
    explicit FakeTerminal(std::string path) : path_(std::move(path)) {
        auto s = platform::PipeServer::create(path_);
        if (!s) fuzz::fail("fake terminal pipe", platform::os_error_text(s.error()));
        server_ = std::move(*s);
        std::thread([this] { accept_loop(); }).detach();
    }
    const std::string& path() const { return path_; }

    void set_answers(std::deque<std::string> answers) {
        std::lock_guard lock(mu_);
        answers_ = std::move(answers);
    }

  private:
    void accept_loop() {
        while (true) {
            auto p = server_.accept();
            if (!p) return;
            std::thread([this, pipe = std::move(*p)]() mutable { serve(pipe); }).detach();
        }
    }

    static bool read_exact(platform::Pipe& p, char* data, size_t n) {
        while (n > 0) {
            auto got = platform::pipe_read(p, data, n, 0);
            if (!got) return false;
            data += *got;
            n -= *got;
        }
        return true;
    }

    void serve(platform::Pipe& pipe) {
        while (true) {
            char head[8];
            if (!read_exact(pipe, head, 8)) return;
            const uint32_t length = get_u32(head);
            const uint32_t command = get_u32(head + 4);
            if (length < 4 || length > (64u << 20)) return;
            std::string payload(length - 4, '\0');
            if (!payload.empty() && !read_exact(pipe, payload.data(), payload.size())) return;

            std::string frame;
            bool close_after = false;
            if (command == cmd::kHandshake) {
                std::string build;
                put_u32(build, static_cast<uint32_t>(kBuild));
                frame = framed(build);
            } else {
                std::lock_guard lock(mu_);
                if (answers_.empty()) return;  // closes the connection
                std::string a = std::move(answers_.front());
                answers_.pop_front();
                if (!a.empty() && a[0] == 'P') {
                    frame = framed(std::string_view(a).substr(1));
                } else {
                    frame = std::move(a);
                    if (frame.size() >= 4) {
                        uint32_t n = get_u32(frame.data());
                        if (n >= 8 && n <= kMaxAnswerBytes && n > kMaxClaim) {
                            n = static_cast<uint32_t>(frame.size() - 4);
                            for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (8 * i));
                        }
                        close_after = frame.size() < 4 + uint64_t{n};
                    } else {
                        close_after = true;
                    }
                }
            }
            if (!frame.empty() && !platform::pipe_write(pipe, frame.data(), frame.size(), 0)) {
                return;
            }
            if (close_after) return;
        }
    }

    std::string path_;
    platform::PipeServer server_;
    std::mutex mu_;
    std::deque<std::string> answers_;  // guarded by mu_
};

struct Harness {
    std::unique_ptr<FakeTerminal> terminal;
    std::unique_ptr<HttpEndpoint> endpoint;
    Deploy deploy;
    KeepAlive watches;
    CallStats calls{dispatched_method_names()};
    std::mutex mu;
    std::shared_ptr<SessionRegistry> registry;  // guarded by mu; replaced for every input

    Harness() {
        const std::string scratch =
            platform::path_join(platform::from_fs_path(std::filesystem::temp_directory_path()),
                                "vg-fuzz-http-" + std::to_string(platform::current_pid()));
        (void)platform::create_dirs(scratch);
        static const std::string* const to_remove = new std::string(scratch);
        std::atexit([] { (void)platform::remove_all(*to_remove); });
        // A private pipe folder: discovery and attach find nothing of other programs here.
        platform::set_env("VARDLEN_PIPE_DIR", scratch);
        set_pipe_timeout_ms_for_tests(5000);
        deploy.template_dir = platform::path_join(scratch, "template");
        deploy.term_root = platform::path_join(scratch, "sessions");

        terminal = std::make_unique<FakeTerminal>("\\\\.\\pipe\\vg-fuzz-terminal");

        EndpointOptions options;
        options.security.token = "fuzz-token";
        options.security.allowed_origins = {"http://127.0.0.1:3000"};
        options.max_body = 2048;
        options.max_header = 1024;
        auto bound = HttpEndpoint::bind(0, std::move(options),
                                        [this](std::string_view target, std::string_view body) {
                                            return answer(target, body);
                                        });
        if (!bound) fuzz::fail("bind", bound.error());
        endpoint = std::move(*bound);
        std::thread([ep = endpoint.get()] { ep->serve(); }).detach();
    }

    std::string answer(std::string_view target, std::string_view body) {
        if (auto call = json::parse(body)) {
            if (const json::Value* m = call->find("method"); m && m->is_string()) {
                const std::string& name = m->as_string();
                if (name == "bridge.quit" || name == "bridge.launch") {
                    return error_envelope(rpc_error(kServerError, "left out by the harness"));
                }
            }
        }
        std::shared_ptr<SessionRegistry> r;
        {
            std::lock_guard lock(mu);
            r = registry;
        }
        Services services{*r, deploy, watches, calls};
        return handle_rpc(services, target, body);
    }

    std::shared_ptr<SessionRegistry> fresh_registry() {
        auto r = std::make_shared<SessionRegistry>();
        for (const char* id : {"s1", "s2"}) {
            Mt5Client client;
            if (!client.initialize(terminal->path())) fuzz::fail("fake handshake");
            Session s;
            s.id = id;
            s.server = "Fuzz-Demo";
            s.login = 5001;
            s.pool = PipePool::from_client(terminal->path(), std::move(client));
            r->insert(std::move(s));
        }
        return r;
    }
};

Harness& harness() {
    static Harness* h = new Harness;  // never destroyed: its threads run until the process ends
    return *h;
}

// Checks what came back: a sequence of HTTP responses, each with a JSON body when it has one.
void check_responses(std::string_view bytes) {
    while (!bytes.empty()) {
        fuzz::check(bytes.starts_with("HTTP/1.1 "), "response starts with a status line",
                    std::string(bytes.substr(0, 64)));
        const size_t end = bytes.find("\r\n\r\n");
        fuzz::check(end != std::string_view::npos, "response head complete");
        const std::string_view head = bytes.substr(0, end + 2);
        const int status = std::atoi(std::string(head.substr(9, 3)).c_str());
        bytes.remove_prefix(end + 4);
        if (status == 100) continue;
        const size_t cl = head.find("Content-Length: ");
        fuzz::check(cl != std::string_view::npos, "response has a length", std::string(head));
        const size_t length =
            std::strtoull(std::string(head.substr(cl + 16, 20)).c_str(), nullptr, 10);
        // A HEAD answer announces the length but carries no body: the next response (or the
        // end) follows at once.
        if (bytes.starts_with("HTTP/1.1 ")) continue;
        const size_t have = std::min(length, bytes.size());
        const std::string_view body = bytes.substr(0, have);
        if (have == length && length > 0) {
            fuzz::check(status != 500, "no request ends in status 500", std::string(body));
            auto v = json::parse(body);
            fuzz::check(v.has_value(), "answer body is JSON", std::string(body));
            fuzz::check(head.find("Content-Type: application/json; charset=utf-8\r\n") !=
                            std::string_view::npos,
                        "JSON answer has its content type", std::string(head));
        }
        bytes.remove_prefix(have);
    }
}

// libFuzzer's timer (SIGALRM, for -timeout) interrupts blocking calls on this thread. An
// interrupted TCP connect goes on in the kernel: wait for it rather than call it a failure.
void connect_tcp(tcp::socket& socket, const tcp::endpoint& to, boost::system::error_code& ec) {
    socket.connect(to, ec);
    while (ec == asio::error::interrupted || ec == asio::error::already_started) {
        socket.wait(tcp::socket::wait_write, ec);
        if (ec && ec != asio::error::interrupted) return;
        socket.connect(to, ec);  // the outcome: "already connected" once it is up
    }
    if (ec == asio::error::already_connected) ec.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Harness& h = harness();
    std::string_view input(reinterpret_cast<const char*>(data), size);

    std::string_view request = input;
    std::deque<std::string> answers;
    if (size_t mark = input.find(kAnswersMark); mark != std::string_view::npos) {
        request = input.substr(0, mark);
        std::string_view rest = input.substr(mark + kAnswersMark.size());
        while (true) {
            size_t sep = rest.find(kAnswerSep);
            answers.emplace_back(rest.substr(0, sep));
            if (sep == std::string_view::npos) break;
            rest.remove_prefix(sep + kAnswerSep.size());
        }
    }
    h.terminal->set_answers(std::move(answers));
    {
        auto r = h.fresh_registry();
        std::lock_guard lock(h.mu);
        h.registry = std::move(r);
    }

    asio::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    connect_tcp(socket, tcp::endpoint(asio::ip::address_v4::loopback(), h.endpoint->port()), ec);
    if (ec) fuzz::fail("connect", ec.message());
    while (!request.empty()) {
        const size_t n = socket.write_some(asio::buffer(request.data(), request.size()), ec);
        if (ec && ec != asio::error::interrupted) break;
        request.remove_prefix(n);
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
    std::string received;
    char buf[8192];
    while (true) {
        size_t n = socket.read_some(asio::buffer(buf), ec);
        if (ec == asio::error::interrupted) continue;
        if (ec) break;
        received.append(buf, n);
    }
    socket.close(ec);
    // After an orderly close every answer that was sent must be complete. (A reset may cut
    // one short; the endpoint avoids resets, but a reset is no fault of an answer.)
    if (ec == asio::error::eof) check_responses(received);

    // The connection's thread is done before the registry and the answers are replaced.
    while (h.endpoint->open_connections() != 0) std::this_thread::yield();
    return 0;
}
