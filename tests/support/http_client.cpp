#include "support/http_client.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "platform/platform.h"

namespace vg::test {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

const tcp::endpoint kLoopback(asio::ip::address_v4::loopback(), 0);

}  // namespace

std::vector<std::string> HttpResponse::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
        if (platform::equals_ascii_ci(k, name)) out.push_back(v);
    }
    return out;
}

std::string HttpResponse::header(std::string_view name) const {
    auto all = values(name);
    return all.empty() ? std::string() : all.front();
}

uint16_t free_port() {
    asio::io_context ioc;
    tcp::acceptor a(ioc, kLoopback, false);
    return a.local_endpoint().port();
}

struct PortBlocker::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
};

PortBlocker::PortBlocker() : impl_(std::make_unique<Impl>()) {
    impl_->acceptor.open(tcp::v4());
    impl_->acceptor.bind(kLoopback);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
}

PortBlocker::~PortBlocker() = default;

struct HttpConnection::Impl {
    asio::io_context ioc;
    tcp::socket socket{ioc};
    std::string pending;  // received, not yet consumed
    bool eof = false;

    // Runs the started operation for at most `timeout`; cancels it when it does not finish.
    bool finish(std::chrono::milliseconds timeout, bool& done) {
        ioc.restart();
        ioc.run_for(timeout);
        if (!done) {
            error_code ec;
            socket.cancel(ec);
            ioc.restart();
            ioc.run();
            return false;
        }
        return true;
    }

    // Appends what arrives next to `pending`. False on close, error or timeout.
    bool read_more(std::chrono::steady_clock::time_point deadline) {
        if (eof) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        std::array<char, 16384> chunk;
        bool done = false;
        error_code result;
        size_t got = 0;
        socket.async_read_some(asio::buffer(chunk), [&](error_code ec, size_t n) {
            result = ec;
            got = n;
            done = true;
        });
        if (!finish(left, done)) return false;
        pending.append(chunk.data(), got);
        if (result) {
            eof = true;
            return got > 0;
        }
        return true;
    }

    // Takes `n` bytes from `pending` once they are there.
    std::optional<std::string> take(size_t n, std::chrono::steady_clock::time_point deadline) {
        while (pending.size() < n) {
            if (!read_more(deadline)) return std::nullopt;
        }
        std::string out = pending.substr(0, n);
        pending.erase(0, n);
        return out;
    }

    std::optional<std::string> take_line(std::chrono::steady_clock::time_point deadline) {
        size_t end;
        while ((end = pending.find("\r\n")) == std::string::npos) {
            if (!read_more(deadline)) return std::nullopt;
        }
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 2);
        return line;
    }
};

HttpConnection::HttpConnection() : impl_(std::make_unique<Impl>()) {}
HttpConnection::~HttpConnection() = default;

bool HttpConnection::connect(uint16_t port, std::chrono::milliseconds timeout) {
    bool done = false;
    error_code result;
    impl_->socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                [&](error_code ec) {
                                    result = ec;
                                    done = true;
                                });
    return impl_->finish(timeout, done) && !result;
}

bool HttpConnection::send(std::string_view raw, std::chrono::milliseconds timeout) {
    bool done = false;
    error_code result;
    asio::async_write(impl_->socket, asio::buffer(raw.data(), raw.size()),
                      [&](error_code ec, size_t) {
                          result = ec;
                          done = true;
                      });
    return impl_->finish(timeout, done) && !result;
}

std::optional<HttpResponse> HttpConnection::read_response(std::chrono::milliseconds timeout,
                                                          bool no_body) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto status_line = impl_->take_line(deadline);
    if (!status_line || !status_line->starts_with("HTTP/1.") || status_line->size() < 12) {
        return std::nullopt;
    }
    HttpResponse r;
    r.status = std::stoi(status_line->substr(9, 3));
    while (true) {
        auto line = impl_->take_line(deadline);
        if (!line) return std::nullopt;
        if (line->empty()) break;
        size_t colon = line->find(':');
        if (colon == std::string::npos) return std::nullopt;
        r.headers.emplace_back(
            std::string(platform::trim_ascii(std::string_view(*line).substr(0, colon))),
            std::string(platform::trim_ascii(std::string_view(*line).substr(colon + 1))));
    }
    if (no_body || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;

    if (platform::equals_ascii_ci(r.header("Transfer-Encoding"), "chunked")) {
        while (true) {
            auto size_line = impl_->take_line(deadline);
            if (!size_line) return std::nullopt;
            size_t n = std::stoul(*size_line, nullptr, 16);
            if (n == 0) {
                if (!impl_->take_line(deadline)) return std::nullopt;
                return r;
            }
            auto chunk = impl_->take(n + 2, deadline);
            if (!chunk) return std::nullopt;
            r.body.append(*chunk, 0, n);
        }
    }
    if (auto length = r.header("Content-Length"); !length.empty()) {
        auto body = impl_->take(std::stoul(length), deadline);
        if (!body) return std::nullopt;
        r.body = std::move(*body);
        return r;
    }
    while (impl_->read_more(deadline)) {
    }
    r.body = std::move(impl_->pending);
    impl_->pending.clear();
    return r;
}

std::optional<std::string> HttpConnection::read_until(std::string_view marker,
                                                     std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t at;
    while ((at = impl_->pending.find(marker)) == std::string::npos) {
        if (!impl_->read_more(deadline)) return std::nullopt;
    }
    std::string out = impl_->pending.substr(0, at + marker.size());
    impl_->pending.erase(0, at + marker.size());
    return out;
}

bool HttpConnection::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!impl_->eof) {
        impl_->pending.clear();
        if (!impl_->read_more(deadline) && !impl_->eof) return false;
    }
    return true;
}

void HttpConnection::close() {
    error_code ec;
    impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
    impl_->socket.close(ec);
}

std::string make_request(std::string_view method, std::string_view target, std::string_view body,
                         const Headers& extra) {
    std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    r += "Host: 127.0.0.1\r\n";
    for (const auto& [k, v] : extra) r += k + ": " + v + "\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    r += body;
    return r;
}

std::optional<HttpResponse> http_request(uint16_t port, std::string_view method,
                                         std::string_view target, std::string_view body,
                                         const Headers& extra) {
    HttpConnection c;
    if (!c.connect(port)) return std::nullopt;
    if (!c.send(make_request(method, target, body, extra))) return std::nullopt;
    return c.read_response(std::chrono::seconds(60), method == "HEAD");
}

std::optional<HttpResponse> post_rpc(uint16_t port, std::string_view body,
                                     std::string_view target) {
    return http_request(port, "POST", target, body);
}

}  // namespace vg::test
