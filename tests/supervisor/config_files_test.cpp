// The login file and the [Experts] recipe of common.ini.
#include "supervisor/config_files.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/journal_fixture.h"
#include "support/testutil.h"
#include "supervisor/file_size_limit.h"

namespace vg {
namespace {

using test::read_or_missing;

TEST(LoginFile, ExactBytes) {
    struct Case {
        int64_t login;
        std::string password, server, want;
    };
    const std::vector<Case> cases = {
        {-5, "pw", "Broker-Demo", "[Common]\r\nLogin=-5\r\nPassword=pw\r\nServer=Broker-Demo\r\n"},
        {0, "", "S", "[Common]\r\nLogin=0\r\nPassword=\r\nServer=S\r\n"},
        {INT64_MAX, "p=w;\"中\"", "Broker (Live)",
         "[Common]\r\nLogin=9223372036854775807\r\nPassword=p=w;\"中\"\r\nServer=Broker "
         "(Live)\r\n"},
        {INT64_MIN, "a\nb", "",
         "[Common]\r\nLogin=-9223372036854775808\r\nPassword=a\nb\r\nServer=\r\n"},
    };
    test::TempDir dir;
    // A longer file already there is truncated.
    test::write_file_at(login_file_path(dir.path()), std::string(500, 'x'));
    for (const auto& c : cases) {
        ASSERT_TRUE(write_login_file(dir.path(), c.login, c.password, c.server));
        EXPECT_EQ(read_or_missing(dir / "vardlen_login.ini"), c.want) << c.login;
    }
    auto failed = write_login_file(dir / "missing", 1, "p", "s");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
}

TEST(ExpertsRecipe, RewritesOnlyTheExpertsSection) {
    const std::string block(kExpertsBlock);
    ASSERT_EQ(block.size(), 42u);
    struct Case {
        const char* name;
        std::string in, want;
    };
    const std::vector<Case> cases = {
        {"old section dropped, blank line inside it too, last line gains CR LF",
         "[Common]\r\nLogin=1\r\n[Experts]\r\nEnabled=0\r\nKey=1\r\n\r\n[Charts]\r\nX=1",
         "[Common]\r\nLogin=1\r\n" + block + "[Charts]\r\nX=1\r\n"},
        {"header in upper case with spaces around", "  [EXPERTS] \r\nEnabled=0\r\n", block},
        {"header followed by more text is another section", "[Experts] ;x\r\nK=1\r\n",
         "[Experts] ;x\r\nK=1\r\n" + block},
        {"no section: block appended", "[Common]\r\nA=1\r\n", "[Common]\r\nA=1\r\n" + block},
        {"empty file", "", block},
        {"LF line ends become CR LF", "[Common]\nA=1\n[Charts]\nB=2\n",
         "[Common]\r\nA=1\r\n[Charts]\r\nB=2\r\n" + block},
        {"two headers give two blocks", "[Experts]\r\nA=1\r\n[X]\r\n[experts]\r\nB=2",
         block + "[X]\r\n" + block},
        {"comment lines of the old section dropped", "[Experts]\r\n;c\r\nA=1\r\n[Y]\r\n;kept\r\n",
         block + "[Y]\r\n;kept\r\n"},
        {"lines of other sections kept byte for byte", "[Y]\r\n  k = v \t\r\n",
         "[Y]\r\n  k = v \t\r\n" + block},
        {"a lone final CR stays", "[Y]\r\nk=v\r", "[Y]\r\nk=v\r\r\n" + block},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_experts_recipe(c.in), c.want) << c.name;
}

TEST(ExpertsRecipe, OnTheFile) {
    const std::string block(kExpertsBlock);
    test::TempDir dir;
    const std::string ini = common_ini_path(dir.path());
    ASSERT_TRUE(platform::create_dirs(dir / "Config"));

    ASSERT_TRUE(force_experts_recipe(ini));  // missing file
    EXPECT_EQ(read_or_missing(ini), block);

    // Not UTF-8 (UTF-16 as the terminal may store it): replaced by the block alone.
    test::write_file_at(ini, test::utf16le("[Common]\r\nLogin=1\r\n"));
    ASSERT_TRUE(force_experts_recipe(ini));
    EXPECT_EQ(read_or_missing(ini), block);

    test::write_file_at(ini, "[Common]\nLogin=1\n");
    ASSERT_TRUE(force_experts_recipe(ini));
    EXPECT_EQ(read_or_missing(ini), "[Common]\r\nLogin=1\r\n" + block);

    test::TempDir no_config;
    auto failed = force_experts_recipe(common_ini_path(no_config.path()));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
}

// A write that stops half-way (a full disk) leaves the old file whole, and no temporary file.
TEST(ExpertsRecipe, FailedWriteKeepsTheOldFile) {
#ifdef _WIN32
    GTEST_SKIP() << "a full disk is staged through RLIMIT_FSIZE";
#else
    test::TempDir dir;
    const std::string ini = common_ini_path(dir.path());
    ASSERT_TRUE(platform::create_dirs(dir / "Config"));
    const std::string old = "[Common]\r\nLogin=1\r\n[Experts]\r\nEnabled=0\r\n";
    test::write_file_at(ini, old);
    std::expected<void, std::string> r;
    {
        test::FileSizeLimit full(16);
        ASSERT_TRUE(full.ok());
        r = force_experts_recipe(ini);
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("(os error 27)"), std::string::npos) << r.error();  // EFBIG
    EXPECT_EQ(read_or_missing(ini), old);
    EXPECT_FALSE(test::exists(ini + ".vardlen-tmp"));
#endif
}

}  // namespace
}  // namespace vg
