// Session directories: the slim clone, the blob and its links, and the session id check.
#include "supervisor/session_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "support/journal_fixture.h"
#include "support/testutil.h"

namespace vg {
namespace {

using test::exists;
using test::read_or_missing;
using test::write_file_at;

// Joins path pieces with the platform separator.
std::string join(std::string a, std::initializer_list<std::string_view> rest) {
    for (auto p : rest) a = platform::path_join(a, p);
    return a;
}

// `root` joined with the pieces of the '/'-separated `rel`.
std::string under(std::string root, std::string_view rel) {
    size_t start = 0;
    while (true) {
        size_t slash = rel.find('/', start);
        root = platform::path_join(root, rel.substr(start, slash - start));
        if (slash == std::string_view::npos) return root;
        start = slash + 1;
    }
}

std::string error_of(const std::expected<void, std::string>& r) { return r ? "<ok>" : r.error(); }

TEST(SlimClone, LeavesOutExcludedNamesAtEveryDepth) {
    test::TempDir t;
    const std::string src = t / "template";
    const std::string dst = t / "clone";
    for (std::string_view p :
         {"a.txt", "Config/servers.dat", "logs/20240101.log", "MQL5/x.ex5", "Bases/b.dat",
          "terminal64.exe", "MetaEditor64.exe", "metatester64.exe", "uninstall.exe", "sub/logs",
          "sub/terminal64.exe", "sub/deeper/MQL5", "sub/deeper/keep.txt",
          "other/Logs/kept-because-case-differs.txt", "other/mql5"}) {
        write_file_at(under(src, p), p);
    }
    ASSERT_TRUE(slim_clone(src, dst));

    for (std::string_view kept : {"a.txt", "Config/servers.dat", "sub/deeper/keep.txt",
                                  "other/Logs/kept-because-case-differs.txt", "other/mql5"}) {
        EXPECT_EQ(read_or_missing(under(dst, kept)), kept) << kept;
    }
    for (std::string_view gone :
         {"logs", "MQL5", "Bases", "terminal64.exe", "MetaEditor64.exe", "metatester64.exe",
          "uninstall.exe", "sub/logs", "sub/terminal64.exe", "sub/deeper/MQL5"}) {
        EXPECT_FALSE(exists(under(dst, gone))) << gone;
    }
}

TEST(SlimClone, MissingSourceIsAnError) {
    test::TempDir t;
    EXPECT_FALSE(slim_clone(t / "nope", t / "clone"));
}

TEST(HashFile, StreamsTheWholeFile) {
    test::TempDir t;
    write_file_at(t / "abc", "abc");
    EXPECT_EQ(hash_file(t / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Several 64 KiB chunks and a partial one.
    std::string big(3 * 65536 + 123, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    write_file_at(t / "big", big);
    auto digest = platform::sha256(big.data(), big.size());
    std::string want;
    for (uint8_t b : digest) {
        want += "0123456789abcdef"[b >> 4];
        want += "0123456789abcdef"[b & 15];
    }
    EXPECT_EQ(hash_file(t / "big"), want);
    EXPECT_EQ(hash_file(t / "missing"), "");
}

TEST(ExeMatches, SizeThenContent) {
    test::TempDir t;
    write_file_at(t / "a", "same bytes");
    write_file_at(t / "b", "same bytes");
    write_file_at(t / "c", "diff bytes");
    write_file_at(t / "d", "longer bytes");
    ASSERT_TRUE(platform::create_dirs(t / "dir"));
    EXPECT_TRUE(exe_matches(t / "a", t / "b"));
    EXPECT_FALSE(exe_matches(t / "a", t / "c"));
    EXPECT_FALSE(exe_matches(t / "a", t / "d"));
    EXPECT_FALSE(exe_matches(t / "a", t / "missing"));
    EXPECT_FALSE(exe_matches(t / "missing", t / "a"));
}

// A term_root with a template beside it.
class SessionDirTest : public ::testing::Test {
  protected:
    test::TempDir t;
    Deploy deploy{t / "template", t / "root"};

    std::string session(std::string_view id) { return platform::path_join(deploy.term_root, id); }
    std::string exe_of(std::string_view id) { return session_exe_path(session(id)); }
    std::string blob() { return blob_path(deploy.term_root); }
};

TEST_F(SessionDirTest, ClonesAndLinksTheSessionExecutableToTheBlob) {
    write_file_at(join(deploy.template_dir, {"terminal64.exe"}), "exe v1");
    write_file_at(join(deploy.template_dir, {"Config", "common.ini"}), "[Common]\r\n");

    ASSERT_EQ(error_of(prepare_session_dir(deploy, session("s1"))), "<ok>");
    EXPECT_EQ(read_or_missing(blob()), "exe v1");
    EXPECT_EQ(read_or_missing(exe_of("s1")), "exe v1");
    EXPECT_EQ(read_or_missing(join(session("s1"), {"Config", "common.ini"})), "[Common]\r\n");
    EXPECT_EQ(platform::hard_link_count(exe_of("s1")), 2u);

    ASSERT_EQ(error_of(prepare_session_dir(deploy, session("s2"))), "<ok>");
    EXPECT_EQ(platform::hard_link_count(blob()), 3u);
}

TEST_F(SessionDirTest, ReusesAPreparedDirectoryUntouched) {
    write_file_at(join(deploy.template_dir, {"terminal64.exe"}), "exe v2");
    write_file_at(join(deploy.template_dir, {"new.txt"}), "new");
    write_file_at(exe_of("s1"), "own exe");

    ASSERT_EQ(error_of(prepare_session_dir(deploy, session("s1"))), "<ok>");
    EXPECT_EQ(read_or_missing(exe_of("s1")), "own exe");
    EXPECT_FALSE(exists(join(session("s1"), {"new.txt"})));
    EXPECT_FALSE(exists(blob()));
}

TEST_F(SessionDirTest, Failures) {
    // No blob and no executable in the template: the clone is made, the placement fails.
    write_file_at(join(deploy.template_dir, {"a.txt"}), "a");
    EXPECT_EQ(error_of(prepare_session_dir(deploy, session("s1"))),
              "会话 exe 落位失败: blob 母本缺失且模板无 terminal64.exe");
    EXPECT_EQ(read_or_missing(join(session("s1"), {"a.txt"})), "a");

    // The session directory cannot be created (its parent is a file).
    write_file_at(session("plain-file"), "x");
    const std::string clone_failed =
        error_of(prepare_session_dir(deploy, join(session("plain-file"), {"s2"})));
    EXPECT_TRUE(clone_failed.starts_with("终端目录克隆失败: ")) << clone_failed;
    EXPECT_NE(clone_failed.find("(os error "), std::string::npos) << clone_failed;

    Deploy missing{t / "no-template", deploy.term_root};
    EXPECT_EQ(error_of(prepare_session_dir(missing, session("s3"))),
              "终端模板目录不存在: " + missing.template_dir);
}

TEST_F(SessionDirTest, NewestDifferingSessionExecutableBecomesTheBlob) {
    write_file_at(blob(), "blob v1");
    test::set_mtime(blob(), 100);
    write_file_at(exe_of("old"), "older build");  // differs but older: relinked to the blob
    test::set_mtime(exe_of("old"), 50);
    write_file_at(exe_of("same"), "blob v1");  // same content: left as it is
    test::set_mtime(exe_of("same"), 500);

    sync_exe_blob(deploy.template_dir, deploy.term_root);
    EXPECT_EQ(read_or_missing(blob()), "blob v1");
    EXPECT_EQ(read_or_missing(exe_of("old")), "blob v1");
    EXPECT_EQ(platform::hard_link_count(blob()), 2u);
    EXPECT_EQ(platform::hard_link_count(exe_of("same")), 1u);

    write_file_at(exe_of("updated"), "blob v2, updated by its terminal");
    test::set_mtime(exe_of("updated"), 200);
    sync_exe_blob(deploy.template_dir, deploy.term_root);
    EXPECT_EQ(read_or_missing(blob()), "blob v2, updated by its terminal");
    EXPECT_EQ(read_or_missing(exe_of("old")), "blob v2, updated by its terminal");
    EXPECT_EQ(read_or_missing(exe_of("same")), "blob v2, updated by its terminal");
    EXPECT_FALSE(exists(join(deploy.term_root, {"_blob", "terminal64.tmp"})));
}

TEST_F(SessionDirTest, FirstListedOfEqualTimesBecomesTheBlob) {
    write_file_at(blob(), "blob");
    test::set_mtime(blob(), 100);
    write_file_at(exe_of("s1"), "build one");
    write_file_at(exe_of("s2"), "build two");
    test::set_mtime(exe_of("s1"), 200);
    test::set_mtime(exe_of("s2"), 200);

    auto entries = platform::list_dir(deploy.term_root);
    ASSERT_TRUE(entries);
    std::string first;
    for (const auto& e : *entries) {
        if (e.name == "s1" || e.name == "s2") {
            first = e.name;
            break;
        }
    }
    const std::string want = first == "s1" ? "build one" : "build two";
    sync_exe_blob(deploy.template_dir, deploy.term_root);
    EXPECT_EQ(read_or_missing(blob()), want);
    EXPECT_EQ(read_or_missing(exe_of("s1")), want);
    EXPECT_EQ(read_or_missing(exe_of("s2")), want);
}

// Started with VG_SD_HELPER set, this binary (copied into a blob) plays a running terminal.
const bool kIsHelper = [] {
    if (platform::get_env("VG_SD_HELPER")) {
        while (true) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    return false;
}();

// Another session's terminal runs from the shared blob, so on Windows no name of the blob can be
// deleted: the session's link is moved aside and deleted by a blob sync once that terminal ends.
// The stand-in has no such lock and deletes everything at once.
TEST_F(SessionDirTest, RemovalDefersTheExecutableAnotherTerminalRunsFrom) {
    (void)kIsHelper;
    ASSERT_TRUE(platform::create_dirs(join(deploy.term_root, {"_blob"})));
    ASSERT_TRUE(platform::copy_file(platform::current_exe_path(), blob()));
    for (const char* id : {"s1", "s2"}) {
        ASSERT_TRUE(platform::create_dirs(session(id)));
        ASSERT_TRUE(platform::create_hard_link(blob(), exe_of(id)));
    }
    write_file_at(join(session("s1"), {"Config", "common.ini"}), "[Common]\r\n");
    write_file_at(join(session("s1"), {"logs", "held.log"}), "journal");

    platform::SpawnOptions o;
    o.env = {{"VG_SD_HELPER", "1"}};
    auto running = platform::spawn_process(exe_of("s2"), "\"" + exe_of("s2") + "\"", {}, o);
    ASSERT_TRUE(running) << platform::os_error_text(running.error());
    struct Reaper {
        platform::Process& p;
        ~Reaper() {
            p.terminate(1);
            p.wait(std::nullopt);
        }
    } reap{*running};
    ASSERT_TRUE(test::wait_until(
        [&] { return platform::process_image_path(running->pid()).has_value(); }));

    // A file someone holds open without delete sharing can be neither deleted nor moved.
    std::optional<std::ifstream> held(
        std::in_place, platform::to_fs_path(join(session("s1"), {"logs", "held.log"})));
    ASSERT_TRUE(held->is_open());

    const std::string deferred = join(deploy.term_root, {"_blob", "deferred"});
    const DirRemoval r = remove_session_dir(session("s1"));
    if (!platform::has_windows()) {
        EXPECT_TRUE(r.deferred.empty());
        EXPECT_TRUE(r.left.empty());
        EXPECT_FALSE(exists(session("s1")));
        return;
    }
    EXPECT_EQ(r.deferred, std::vector<std::string>{"terminal64.exe"});
    const std::string held_path = join(session("s1"), {"logs", "held.log"});
    EXPECT_EQ(r.left, std::vector<std::string>{held_path});
    EXPECT_FALSE(exists(exe_of("s1")));
    EXPECT_FALSE(exists(join(session("s1"), {"Config"})));
    EXPECT_EQ(read_or_missing(join(deferred, {"s1.1.terminal64.exe"})), read_or_missing(blob()));

    // Released: a second removal takes the rest.
    held.reset();
    EXPECT_TRUE(remove_session_dir(session("s1")).left.empty());
    EXPECT_FALSE(exists(session("s1")));

    // The blob sync clears what it can: nothing while the other terminal runs, all once it ended.
    sync_exe_blob(deploy.template_dir, deploy.term_root);
    EXPECT_TRUE(exists(join(deferred, {"s1.1.terminal64.exe"})));
    running->terminate(1);
    running->wait(std::nullopt);
    EXPECT_TRUE(test::wait_until([&] {
        sync_exe_blob(deploy.template_dir, deploy.term_root);
        return !exists(join(deferred, {"s1.1.terminal64.exe"}));
    }));
    EXPECT_TRUE(exists(blob()));
    EXPECT_TRUE(exists(exe_of("s2")));
}

TEST(RemovalLine, NamesWhatWasDeferredAndWhatStayed) {
    const char sep = platform::path_separator();
    const std::string root = std::string("T") + sep + "root";
    const std::string dir = root + sep + "s1";
    const std::string deferred = root + sep + "_blob" + sep + "deferred";
    const std::string stays = dir + sep + "x.log";
    struct Case {
        DirRemoval r;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{{"terminal64.exe"}, {}},
         "[bridge] 会话 s1 目录删除：1 项仍被占用，已移入 " + deferred +
             "（下次 blob 同步或启动时清除）：[terminal64.exe]"},
        {{{}, {stays}}, "[bridge] 会话 s1 目录删除：1 项无法删除也无法移走，仍在原处：[" + stays + "]"},
        {{{"terminal64.exe", "a"}, {stays}},
         "[bridge] 会话 s1 目录删除：2 项仍被占用，已移入 " + deferred +
             "（下次 blob 同步或启动时清除）：[terminal64.exe, a]；1 项无法删除也无法移走，仍在原处：[" +
             stays + "]"},
    };
    for (const auto& c : cases) EXPECT_EQ(removal_line(dir, c.r), c.want) << c.want.value_or("-");
}

TEST(CheckSessionId, AcceptsPlainNamesOnly) {
    const std::vector<std::string> good = {
        "s1",  "acct_123-live",      "会话一", "Console", "COM10", "LPT0", "con1",
        "a.b", std::string(64, 'x'), "x_",     ".hidden"};
    for (const auto& id : good) EXPECT_TRUE(check_session_id(id)) << id;

    const std::vector<std::string> bad = {
        "",
        ".",
        "..",
        "a\\b",
        "a/b",
        "c:",
        "a<b",
        "a>b",
        "a\"b",
        "a|b",
        "a?b",
        "a*b",
        std::string("a\0b", 3),
        "a\tb",
        "a\x7f"
        "b",
        "a\xC2\x85"
        "b",  // controls (U+0085 too)
        "a b",
        "a\xE3\x80\x80"
        "b",
        "\xC2\xA0x",  // white space
        "trail.",
        "trail ",
        "CON",
        "con",
        "PrN",
        "aux.txt",
        "NUL.tar.gz",
        "com1",
        "LPT9.log",
        std::string(65, 'x'),
        "\xFF\xFE",
        "_blob",
        "_x",  // "_" names are the supervisor's
    };
    for (const auto& id : bad) {
        auto r = check_session_id(id);
        ASSERT_FALSE(r) << id;
        EXPECT_TRUE(r.error().starts_with("会话 id 不可用：")) << r.error();
    }
    // 64 characters are counted as characters, not bytes.
    std::string wide;
    for (int i = 0; i < 64; ++i) wide += "中";
    EXPECT_TRUE(check_session_id(wide));
    EXPECT_FALSE(check_session_id(wide + "中"));
}

}  // namespace
}  // namespace vg
