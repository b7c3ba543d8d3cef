// Directory look-ups shared by the journal reader and the supervisor.
#include "termlog/dirs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "platform/platform.h"
#include "support/journal_fixture.h"
#include "support/testutil.h"

namespace vg {
namespace {

using test::write_file_at;

TEST(ChildDirCi, DirectoriesOnlyIgnoringAsciiCase) {
    test::TempDir upper, caps, file_only;
    ASSERT_TRUE(platform::create_dirs(upper / "Config"));
    ASSERT_TRUE(platform::create_dirs(caps / "CONFIG"));
    write_file_at(file_only / "config", "not a directory");
    EXPECT_EQ(child_dir_ci(upper.path(), "config"), upper / "Config");
    EXPECT_EQ(child_dir_ci(caps.path(), "config"), caps / "CONFIG");
    EXPECT_EQ(child_dir_ci(file_only.path(), "config"), std::nullopt);
    EXPECT_EQ(child_dir_ci(upper / "missing", "config"), std::nullopt);
    EXPECT_EQ(child_dir_ci(upper.path(), "confi"), std::nullopt);
}

TEST(ChildDirCi, NotThroughALink) {
    test::TempDir t;
    ASSERT_TRUE(platform::create_dirs(t / "real"));
    std::error_code ec;
    std::filesystem::create_directory_symlink(platform::to_fs_path(t / "real"),
                                              platform::to_fs_path(t / "Config"), ec);
    if (ec) GTEST_SKIP() << "directory links cannot be made here: " << ec.message();
    EXPECT_EQ(child_dir_ci(t.path(), "config"), std::nullopt);
}

}  // namespace
}  // namespace vg
