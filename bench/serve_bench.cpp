// The HTTP transfer floor's server, built for both targets: answers every request on 127.0.0.1
// with a prepared body of the given size, header and body in one write, on keep-alive
// connections served one after another. Prints its port on the first line of standard output
// and serves until it is killed. With a chunk size, the body goes chunked in chunks of that
// size (the load driver's chunked reading set against its Content-Length reading).
//
// Usage: vg_bench_serve <body bytes> [chunk bytes]

#include <algorithm>
#include <array>
#include <utility>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: vg_bench_serve <body bytes> [chunk bytes]\n");
        return 2;
    }
    const size_t bytes = std::strtoull(argv[1], nullptr, 10);
    const size_t chunk = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    std::string body, header = "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n";
    if (chunk == 0) {
        body.assign(bytes, 'x');
        header += "Content-Length: " + std::to_string(bytes) + "\r\n\r\n";
    } else {
        header += "Transfer-Encoding: chunked\r\n\r\n";
        char size_line[32];
        for (size_t left = bytes; left > 0;) {
            const size_t n = std::min(left, chunk);
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
            body += size_line;
            body.append(n, 'x');
            body += "\r\n";
            left -= n;
        }
        body += "0\r\n\r\n";
    }
    try {
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::printf("%u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
        std::fflush(stdout);
        for (;;) {
            tcp::socket s = acceptor.accept();
            s.set_option(tcp::no_delay(true));
            beast::flat_buffer buf;
            for (;;) {
                http::request<http::string_body> req;
                beast::error_code ec;
                http::read(s, buf, req, ec);
                if (ec) break;
                const std::array<asio::const_buffer, 2> out = {asio::buffer(header),
                                                               asio::buffer(body)};
                asio::write(s, out, ec);
                if (ec) break;
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vg_bench_serve: %s\n", e.what());
        return 1;
    }
}
