// Errors, environment, paths and SHA-256.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace vg::platform {
namespace {

std::string hex(const std::array<uint8_t, 32>& d) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

TEST(Errors, TextIsMessageThenCode) {
    EXPECT_EQ(os_error_text(OsError{5, "custom failure"}), "custom failure (os error 5)");

    // The system's own message is used when the error has none; its wording differs by OS.
    const std::string text = os_error_text(OsError{2, {}});
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
    EXPECT_EQ(text, system_message(2) + " (os error 2)");
    EXPECT_FALSE(system_message(2).empty());
    EXPECT_NE(system_message(2), system_message(5));
}

TEST(Env, SetGetAndRemove) {
    const std::string name = "VG_PLATFORM_TEST_ENV";
    set_env(name, "\xE4\xB8\xAD value");
    EXPECT_EQ(get_env(name), "\xE4\xB8\xAD value");
    set_env(name, std::nullopt);
    EXPECT_EQ(get_env(name), std::nullopt);
    EXPECT_EQ(get_env("VG_PLATFORM_TEST_NEVER_SET"), std::nullopt);
}

TEST(Paths, JoinUsesOneSeparatorAndKeepsTrailingOnes) {
    const std::string sep(1, path_separator());
    EXPECT_EQ(path_join("a", "b"), "a" + sep + "b");
    EXPECT_EQ(path_join("a" + sep, "b"), "a" + sep + sep + "b");
    EXPECT_EQ(path_join("", "b"), sep + "b");
}

TEST(Paths, FsPathRoundTripKeepsUnicode) {
    const std::string name = "\xE7\xBB\x88\xE7\xAB\xAF \xF0\x9F\x98\x80";
    EXPECT_EQ(from_fs_path(to_fs_path(name)), name);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hex(sha256("", 0)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256("abc", 3)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // A million 'a' fed in uneven pieces: the digest does not depend on how data arrives.
    const std::string chunk(997, 'a');
    Sha256 h;
    size_t left = 1'000'000;
    while (left > 0) {
        const size_t n = std::min(left, chunk.size());
        h.update(chunk.data(), n);
        left -= n;
    }
    EXPECT_EQ(hex(h.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace vg::platform
