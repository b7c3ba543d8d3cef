// File and directory operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/testutil.h"

namespace vg::platform {
namespace {

class Files : public testing::Test {
  protected:
    test::TempDir dir_;
    std::string at(std::string_view name) const { return dir_ / name; }
    std::string read(std::string_view name) const {
        return read_file(at(name)).value_or("<error>");
    }
};

TEST_F(Files, WriteReadAndTruncate) {
    ASSERT_TRUE(write_file(at("a.txt"), "first, longer content"));
    EXPECT_EQ(read("a.txt"), "first, longer content");
    ASSERT_TRUE(write_file(at("a.txt"), "short"));
    EXPECT_EQ(read("a.txt"), "short");

    const std::string binary("\0\x01\xFF\r\n\x1A", 6);
    ASSERT_TRUE(write_file(at("b.bin"), binary));
    EXPECT_EQ(read("b.bin"), binary);

    EXPECT_FALSE(read_file(at("missing")));
    EXPECT_FALSE(write_file(at("no-such-dir/x"), "x"));
}

// One holder at a time, the content readable to others while held (the holder's pid is read
// from it), an existing content kept by a try that fails, and the lock gone with its holder.
TEST_F(Files, FileLockHasOneHolderAndKeepsTheContentReadable) {
    const std::string path = at("root.lock");
    auto first = try_lock_file(path);
    ASSERT_TRUE(first && *first) << (first ? "held" : os_error_text(first.error()));
    ASSERT_TRUE((*first)->write("1234\n"));
    ASSERT_TRUE((*first)->write("42\n"));  // replaced, not appended

    auto second = try_lock_file(path);
    ASSERT_TRUE(second) << os_error_text(second.error());
    EXPECT_FALSE(second->has_value());
    EXPECT_EQ(read("root.lock"), "42\n");

    first->reset();
    auto third = try_lock_file(path);
    ASSERT_TRUE(third && *third);
    EXPECT_EQ(read("root.lock"), "42\n");

    EXPECT_FALSE(try_lock_file(at("no-such-dir/x.lock")));
}

TEST_F(Files, Meta) {
    ASSERT_TRUE(write_file(at("f"), "12345"));
    auto f = file_meta(at("f"));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->is_file);
    EXPECT_FALSE(f->is_dir);
    EXPECT_EQ(f->size, 5u);
    EXPECT_GT(f->mtime_ns, 1'500'000'000LL * 1'000'000'000LL);  // after 2017

    auto d = file_meta(dir_.path());
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->is_dir);
    EXPECT_FALSE(d->is_file);

    EXPECT_FALSE(file_meta(at("missing")));
}

TEST_F(Files, MetaTellsHardLinksFromCopies) {
    ASSERT_TRUE(write_file(at("f"), "same"));
    ASSERT_TRUE(create_hard_link(at("f"), at("link")));
    ASSERT_TRUE(copy_file(at("f"), at("copy")));
    auto f = file_meta(at("f")), link = file_meta(at("link")), copy = file_meta(at("copy"));
    ASSERT_TRUE(f && link && copy);
    ASSERT_TRUE(f->has_id && link->has_id && copy->has_id);
    EXPECT_EQ(f->volume, link->volume);
    EXPECT_EQ(f->index, link->index);
    EXPECT_NE(f->index, copy->index);
}

TEST_F(Files, CopyOverwritesTarget) {
    ASSERT_TRUE(write_file(at("src"), "source"));
    ASSERT_TRUE(write_file(at("dst"), "old and longer target"));
    ASSERT_TRUE(copy_file(at("src"), at("dst")));
    EXPECT_EQ(read("dst"), "source");
    EXPECT_EQ(read("src"), "source");
    EXPECT_FALSE(copy_file(at("missing"), at("dst2")));
}

TEST_F(Files, CopyKeepsEveryByte) {
    // Empty, one byte, around the 64 KiB chunk, and several MiB with no repeating pattern.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65537}, size_t{5u << 20}}) {
        std::string content(size, '\0');
        uint32_t x = 2463534242u + static_cast<uint32_t>(size);
        for (char& c : content) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = static_cast<char>(x);
        }
        ASSERT_TRUE(write_file(at("src"), content));
        ASSERT_TRUE(write_file(at("dst"), std::string(size + 100, 'x')));  // longer: truncated
        ASSERT_TRUE(copy_file(at("src"), at("dst"))) << size;
        EXPECT_TRUE(read("dst") == content) << size;
    }
}

TEST_F(Files, CopyOntoItselfKeepsTheContent) {
    ASSERT_TRUE(write_file(at("f"), "precious"));
    (void)copy_file(at("f"), at("f"));  // may fail; must not truncate
    EXPECT_EQ(read("f"), "precious");

    ASSERT_TRUE(create_hard_link(at("f"), at("g")));
    (void)copy_file(at("f"), at("g"));
    EXPECT_EQ(read("f"), "precious");
}

TEST_F(Files, RenameReplacesExistingTarget) {
    ASSERT_TRUE(write_file(at("new"), "new"));
    ASSERT_TRUE(write_file(at("cur"), "current"));
    ASSERT_TRUE(rename_replace(at("new"), at("cur")));
    EXPECT_EQ(read("cur"), "new");
    EXPECT_FALSE(file_meta(at("new")));
    EXPECT_FALSE(rename_replace(at("new"), at("cur")));  // source is gone now
}

// The target ends up the old file or the whole new one, never without its temporary file gone.
TEST_F(Files, ReplaceFileIsAllOrNothing) {
    struct Case {
        const char* what;
        std::optional<std::string> before;  // the target's content; nullopt: none
        bool tmp_is_dir = false;             // the temporary name is taken by a directory
        bool target_is_dir = false;          // the target is a non-empty directory
        std::optional<ReplaceStep> failed_at;
    };
    const Case cases[] = {
        {"new file", std::nullopt, false, false, std::nullopt},
        {"replaces", "the old content, longer", false, false, std::nullopt},
        {"temporary file cannot be written", "old", true, false, ReplaceStep::Write},
        {"target cannot be replaced", std::nullopt, false, true, ReplaceStep::Rename},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir d;
        const std::string target = d / "common.ini", tmp = d / "common.ini.tmp";
        if (c.before) {
            ASSERT_TRUE(write_file(target, *c.before));
        }
        if (c.tmp_is_dir) {
            ASSERT_TRUE(create_dirs(tmp));
        }
        if (c.target_is_dir) {
            ASSERT_TRUE(create_dirs(target));
            ASSERT_TRUE(write_file(path_join(target, "inside"), "x"));
        }
        auto r = replace_file(target, tmp, "new");
        if (!c.failed_at) {
            ASSERT_TRUE(r) << os_error_text(r.error().error);
            EXPECT_EQ(read_file(target).value_or("<error>"), "new");
            EXPECT_FALSE(file_meta(tmp));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, *c.failed_at);
        EXPECT_NE(r.error().error.code, 0u);
        if (c.before) {
            EXPECT_EQ(read_file(target).value_or("<error>"), *c.before);
        }
        if (c.target_is_dir) {
            EXPECT_EQ(read_file(path_join(target, "inside")).value_or(""), "x");
        }
        if (!c.tmp_is_dir) {
            EXPECT_FALSE(file_meta(tmp));
        }
    }
}

// While the file is read, others can still rename and delete it (Windows: delete sharing).
TEST_F(Files, ReadFileChunksLetsOthersRenameAndDeleteTheFile) {
    const std::string content = "0123456789abcdefghij";
    ASSERT_TRUE(write_file(at("exe"), content));
    std::string got;
    std::vector<size_t> sizes;
    bool renamed = false, removed = false;
    auto r = read_file_chunks(at("exe"), 8, [&](std::string_view piece) {
        if (sizes.empty()) {
            renamed = rename_replace(at("exe"), at("exe.old")).has_value();
            removed = remove_file(at("exe.old")).has_value();
        }
        got += piece;
        sizes.push_back(piece.size());
    });
    ASSERT_TRUE(r) << os_error_text(r.error());
    EXPECT_TRUE(renamed);
    EXPECT_TRUE(removed);
    EXPECT_EQ(got, content);
    EXPECT_EQ(sizes, (std::vector<size_t>{8, 8, 4}));

    EXPECT_FALSE(read_file_chunks(at("missing"), 8, [](std::string_view) {}));
    size_t calls = 0;
    ASSERT_TRUE(write_file(at("empty"), ""));
    EXPECT_TRUE(read_file_chunks(at("empty"), 8, [&](std::string_view) { ++calls; }));
    EXPECT_EQ(calls, 0u);
}

TEST_F(Files, HardLinksShareContentAndCount) {
    ASSERT_TRUE(write_file(at("master"), "blob"));
    EXPECT_EQ(hard_link_count(at("master")), 1u);
    ASSERT_TRUE(create_hard_link(at("master"), at("link")));
    EXPECT_EQ(hard_link_count(at("master")), 2u);
    EXPECT_EQ(hard_link_count(at("link")), 2u);
    EXPECT_EQ(read("link"), "blob");

    EXPECT_FALSE(create_hard_link(at("master"), at("link")));  // name taken
    ASSERT_TRUE(remove_file(at("link")));
    EXPECT_EQ(hard_link_count(at("master")), 1u);
    EXPECT_EQ(hard_link_count(at("missing")), 0u);
    EXPECT_FALSE(remove_file(at("link")));
}

TEST_F(Files, ListDirReportsKindsAndUnicodeNames) {
    const std::string chinese = "\xE7\xBB\x88\xE7\xAB\xAF.log";
    ASSERT_TRUE(write_file(at("file.txt"), "x"));
    ASSERT_TRUE(write_file(at(chinese), "x"));
    ASSERT_TRUE(create_dirs(at("sub")));
#ifndef _WIN32
    std::filesystem::create_directory_symlink(to_fs_path(at("sub")), to_fs_path(at("dirlink")));
#endif
    auto entries = list_dir(dir_.path());
    ASSERT_TRUE(entries);
    std::sort(entries->begin(), entries->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

    struct Want {
        std::string name;
        bool is_dir, is_link;
    };
    std::vector<Want> want = {
        {"file.txt", false, false}, {"sub", true, false}, {chinese, false, false}};
#ifndef _WIN32
    want.push_back({"dirlink", false, true});  // the link itself, not its target
#endif
    std::sort(want.begin(), want.end(),
              [](const Want& a, const Want& b) { return a.name < b.name; });
    ASSERT_EQ(entries->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ((*entries)[i].name, want[i].name);
        EXPECT_TRUE((*entries)[i].name_valid);
        EXPECT_EQ((*entries)[i].is_dir, want[i].is_dir);
        EXPECT_EQ((*entries)[i].is_link, want[i].is_link);
    }
    EXPECT_FALSE(list_dir(at("missing")));
}

#ifndef _WIN32
TEST_F(Files, ListDirReportsUndecodableNamesLossily) {
    ASSERT_TRUE(write_file(at("bad\xFFname"), "x"));
    auto entries = list_dir(dir_.path());
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "bad\xEF\xBF\xBDname");
    EXPECT_FALSE((*entries)[0].name_valid);
}
#endif

TEST_F(Files, CreateDirsAndRemoveAll) {
    const std::string deep = path_join(path_join(at("a"), "b"), "c");
    ASSERT_TRUE(create_dirs(deep));
    ASSERT_TRUE(create_dirs(deep));  // existing is fine
    ASSERT_TRUE(write_file(path_join(deep, "f"), "x"));
    ASSERT_TRUE(write_file(at("plain"), "x"));
    EXPECT_FALSE(create_dirs(path_join(at("plain"), "sub")));  // a file is in the way

    ASSERT_TRUE(remove_all(at("a")));
    EXPECT_FALSE(file_meta(at("a")));
    ASSERT_TRUE(remove_all(at("plain")));  // a single file
    EXPECT_FALSE(file_meta(at("plain")));
    EXPECT_TRUE(remove_all(at("missing")));
}

#ifndef _WIN32
TEST_F(Files, RemoveAllDoesNotFollowLinksOutOfTheTree) {
    test::TempDir outside;
    ASSERT_TRUE(write_file(outside / "keep", "x"));
    ASSERT_TRUE(create_dirs(at("tree")));
    std::filesystem::create_directory_symlink(to_fs_path(outside.path()),
                                              to_fs_path(path_join(at("tree"), "link")));
    ASSERT_TRUE(remove_all(at("tree")));
    EXPECT_FALSE(file_meta(at("tree")));
    EXPECT_EQ(read_file(outside / "keep").value_or(""), "x");
}
#endif

}  // namespace
}  // namespace vg::platform
