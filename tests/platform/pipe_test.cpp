// Named pipes: a server and a client in one process.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "support/testutil.h"

namespace vg::platform {
namespace {

std::string pipe_path(std::string_view name) {
    return std::string(R"(\\.\pipe\)") + std::string(name);
}

// Reads exactly n bytes or fails.
std::expected<std::string, OsError> read_exact(Pipe& p, size_t n, uint32_t timeout_ms = 20000) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        auto r = pipe_read(p, out.data() + got, n - got, timeout_ms);
        if (!r) return std::unexpected(r.error());
        got += *r;
    }
    return out;
}

// A server on a fresh name and one connected client; `server_end` is the accepted side.
class PipePair : public testing::Test {
  protected:
    void SetUp() override {
        path_ = pipe_path(test::unique_name("vg-pipe-test"));
        auto s = PipeServer::create(path_);
        ASSERT_TRUE(s) << os_error_text(s.error());
        server_ = std::move(*s);
        std::expected<Pipe, OsError> accepted = std::unexpected(OsError{});
        std::thread t([&] { accepted = server_.accept(); });
        auto c = open_pipe(path_);
        t.join();
        ASSERT_TRUE(c) << os_error_text(c.error());
        ASSERT_TRUE(accepted) << os_error_text(accepted.error());
        client_ = std::move(*c);
        server_end_ = std::move(*accepted);
    }

    std::string path_;
    PipeServer server_;
    Pipe client_, server_end_;
};

TEST_F(PipePair, ExchangeInBothDirections) {
    ASSERT_TRUE(pipe_write(client_, "request", 7, 5000));
    EXPECT_EQ(read_exact(server_end_, 7).value_or("<error>"), "request");
    ASSERT_TRUE(pipe_write(server_end_, "answer!", 7, 5000));
    EXPECT_EQ(read_exact(client_, 7).value_or("<error>"), "answer!");
}

TEST_F(PipePair, LargeTransferArrivesWhole) {
    // Far more than any pipe buffer: the writer must wait for the reader.
    std::string big(4 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
    std::expected<void, OsError> wrote;
    std::thread writer([&] { wrote = pipe_write(server_end_, big.data(), big.size(), 20000); });
    auto got = read_exact(client_, big.size());
    writer.join();
    ASSERT_TRUE(wrote) << os_error_text(wrote.error());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == big);
}

TEST_F(PipePair, ReadTimeoutIsATimeoutError) {
    char c;
    auto r = pipe_read(client_, &c, 1, 50);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, timeout_error_code());
    EXPECT_NE(os_error_text(r.error()).find("timed out"), std::string::npos);
}

TEST_F(PipePair, PeerCloseIsAnErrorForReadAndWrite) {
    server_end_.close();
    char c;
    auto r = pipe_read(client_, &c, 1, 5000);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().code, timeout_error_code());

    // Writing to a closed peer fails as a value; the process is not killed by a signal.
    auto w = pipe_write(client_, "x", 1, 5000);
    EXPECT_FALSE(w);
}

TEST_F(PipePair, UnreadDataThenPeerCloseIsStillAnError) {
    ASSERT_TRUE(pipe_write(client_, "unread", 6, 5000));
    server_end_.close();  // closes with data unread
    char c;
    auto r = pipe_read(client_, &c, 1, 5000);
    EXPECT_FALSE(r);
}

TEST(Pipes, MissingNameFailsAtOnce) {
    const std::string path = pipe_path(test::unique_name("vg-pipe-missing"));
    EXPECT_FALSE(wait_named_pipe(path, 500));
    EXPECT_FALSE(open_pipe(path));
}

TEST(Pipes, TerminalLengthNameWorks) {
    // The terminal's names are "MT5.Terminal." and 64 hex digits.
    std::string name = test::unique_name("MT5.Terminal.") + std::string(64, 'a');
    name.resize(77);
    const std::string path = pipe_path(name);
    auto s = PipeServer::create(path);
    ASSERT_TRUE(s) << os_error_text(s.error());
    EXPECT_TRUE(wait_named_pipe(path, 500));
    auto c = open_pipe(path);
    ASSERT_TRUE(c) << os_error_text(c.error());
    auto a = s->accept();
    ASSERT_TRUE(a);
}

TEST(Pipes, ShutdownUnblocksAcceptAndRemovesTheName) {
    const std::string path = pipe_path(test::unique_name("vg-pipe-shutdown"));
    auto s = PipeServer::create(path);
    ASSERT_TRUE(s) << os_error_text(s.error());
    std::atomic<bool> returned{false};
    std::expected<Pipe, OsError> accepted;
    std::thread t([&] {
        accepted = s->accept();
        returned = true;
    });
    s->shutdown();
    t.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(wait_named_pipe(path, 100));
    EXPECT_FALSE(s->accept());  // stays shut
}

TEST(Pipes, ServerTakesOverAStaleName) {
    const std::string path = pipe_path(test::unique_name("vg-pipe-stale"));
    {
        auto old = PipeServer::create(path);
        ASSERT_TRUE(old);
    }
    auto s = PipeServer::create(path);
    ASSERT_TRUE(s) << os_error_text(s.error());
    auto c = open_pipe(path);
    EXPECT_TRUE(c);
}

#ifndef _WIN32
TEST(Pipes, NamesThatLeaveThePipeDirectoryOrDoNotFitAreRefused) {
    const std::string refused[] = {
        R"(\\.\pipe\a/b)",
        R"(\\.\pipe\..)",
        R"(\\.\pipe\)",
        "/tmp/not-a-pipe-path",
        R"(\\.\pipe\)" + std::string(120, 'x'),  // longer than a socket address holds
    };
    for (const std::string& p : refused) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(PipeServer::create(p));
        EXPECT_FALSE(open_pipe(p));
        EXPECT_FALSE(wait_named_pipe(p, 0));
    }
}

// A socket path has at most 107 bytes. One byte more is refused where the path is made, with a
// message that names the setting, by every pipe call alike.
TEST(Pipes, SocketPathLimitNamesThePipeDirectorySetting) {
    test::TempDir base;
    const std::string name = test::unique_name("vg-limit");
    for (size_t total : {107u, 108u}) {
        SCOPED_TRACE(total);
        const size_t dir_len = total - 1 - name.size();
        ASSERT_GT(dir_len, base.path().size() + 1);
        const std::string dir = base / std::string(dir_len - base.path().size() - 1, 'd');
        ASSERT_EQ((dir + "/" + name).size(), total);
        ASSERT_TRUE(create_dirs(dir));
        set_env("VARDLEN_PIPE_DIR", dir);
        auto check = check_pipe_path(pipe_path(name));
        auto server = PipeServer::create(pipe_path(name));
        auto client = open_pipe(pipe_path(name));
        const bool waited = wait_named_pipe(pipe_path(name), 0);
        set_env("VARDLEN_PIPE_DIR", std::nullopt);
        if (total == 107) {
            EXPECT_TRUE(check);
            ASSERT_TRUE(server) << os_error_text(server.error());
            EXPECT_TRUE(client) << os_error_text(client.error());
            EXPECT_TRUE(waited);
            continue;
        }
        ASSERT_FALSE(check);
        EXPECT_EQ(check.error().code, static_cast<uint32_t>(ENAMETOOLONG));
        const std::string text = os_error_text(check.error());
        EXPECT_NE(text.find("108 bytes"), std::string::npos) << text;
        EXPECT_NE(text.find("VARDLEN_PIPE_DIR"), std::string::npos) << text;
        ASSERT_FALSE(server);
        EXPECT_EQ(os_error_text(server.error()), text);
        ASSERT_FALSE(client);
        EXPECT_EQ(os_error_text(client.error()), text);
        EXPECT_FALSE(waited);
    }
}

TEST(Pipes, PipeDirectoryComesFromTheEnvironment) {
    test::TempDir dir;
    set_env("VARDLEN_PIPE_DIR", dir.path());
    const std::string name = test::unique_name("vg-pipe-dir");
    auto s = PipeServer::create(pipe_path(name));
    set_env("VARDLEN_PIPE_DIR", std::nullopt);
    ASSERT_TRUE(s) << os_error_text(s.error());
    EXPECT_TRUE(file_meta(dir / name));
}
#endif

}  // namespace
}  // namespace vg::platform
