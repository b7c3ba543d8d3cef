// The message catalogue: every entry complete and consistent in both languages, the lookup
// filling placeholders in the chosen language, and no service text written outside it.
#include "core/messages.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/testutil.h"

namespace vg {
namespace {

std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> out;
    for_each_placeholder(text, [&](std::string_view name) { out.emplace_back(name); });
    return out;
}

// Han ideographs, CJK punctuation and full-width forms: what marks a text as Chinese here
// (the dash "——" and the arrow "→" of some texts are not among them).
bool is_chinese(char32_t c) {
    return (c >= 0x3000 && c <= 0x303F) || (c >= 0x3400 && c <= 0x4DBF) ||
           (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FFFF);
}

bool has_chinese(std::string_view text) {
    for (char32_t c : platform::utf8_to_utf32(text)) {
        if (is_chinese(c)) return true;
    }
    return false;
}

TEST(Messages, EveryEntryHasBothTextsWithTheSamePlaceholders) {
    std::set<std::string_view> names;
    for (const Message* m : msg::all) {
        SCOPED_TRACE(std::string(m->name));
        EXPECT_TRUE(names.insert(m->name).second) << "name used twice";
        EXPECT_FALSE(m->zh.empty());
        EXPECT_FALSE(m->en.empty());
        EXPECT_TRUE(platform::is_valid_utf8(m->zh));
        EXPECT_TRUE(platform::is_valid_utf8(m->en));
        EXPECT_FALSE(has_chinese(m->en)) << m->en;
        EXPECT_NE(m->zh, m->en);
        EXPECT_EQ(placeholders(m->zh), placeholders(m->en));
        // A name twice in one text would take two arguments and read as one.
        const auto names_in = placeholders(m->zh);
        EXPECT_EQ(std::set<std::string>(names_in.begin(), names_in.end()).size(), names_in.size());
        // Operator lines are lines in both languages.
        EXPECT_EQ(m->zh.starts_with("[bridge] "), m->en.starts_with("[bridge] "));
        EXPECT_EQ(m->en.find('\n'), std::string_view::npos);
    }
    EXPECT_GT(names.size(), 100u);
}

TEST(Messages, SayFillsPlaceholdersInOrderInTheChosenLanguage) {
    struct Restore {
        Lang was = language();
        ~Restore() { set_language(was); }
    } restore;

    set_language(Lang::zh);
    EXPECT_EQ(say<msg::session_not_found>(std::string("s1")), "会话 s1 不存在");
    EXPECT_EQ(say<msg::launch_stage_line>("a", "管道已通", "1.5"),
              "[bridge] 会话 a 启动进度：管道已通（1.5s）");
    // Braces that hold no placeholder name are text.
    EXPECT_EQ(say<msg::session_ambiguous_post>(size_t{0}),
              "当前 0 个会话——要求路径定向（POST /{会话id}/）");
    set_language(Lang::en);
    EXPECT_EQ(say<msg::session_not_found>("s1"), "session s1 does not exist");
    EXPECT_EQ(say<msg::id_too_long>(65, uint64_t{64}), "it is 65 characters long, more than 64");
    EXPECT_EQ(say<msg::session_ambiguous_post>(2),
              "the path must name a session when 2 are open (POST /{session-id}/)");
    EXPECT_EQ(say<msg::missing_login>(), "missing login");
    // A fixed language whatever the setting (texts that go into data).
    EXPECT_EQ(say_in<msg::order_send_answer_short>(Lang::zh, 12),
              "order_send 应答过短: 12 字节（需 260）");
    // An argument holding braces is not read again.
    EXPECT_EQ(say<msg::missing_param>("{key}"), "missing parameter {key}");

    EXPECT_EQ(fill_placeholders("{a}-{b}-{c}", {"1", "2"}), "1-2-");
    EXPECT_EQ(fill_placeholders("{A} {} {a b} {", {"x"}), "{A} {} {a b} {");
}

TEST(Messages, LanguageWords) {
    struct Case {
        const char* word;
        std::optional<Lang> lang;
    } cases[] = {
        {"", Lang::zh},
        {"zh", Lang::zh},
        {" ZH ", Lang::zh},
        {"en", Lang::en},
        {"En\t", Lang::en},
        {"fr", std::nullopt},
        {"english", std::nullopt},
        {"zh-CN", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(parse_lang(c.word), c.lang);
    }
}

// Every file below `rel` (a folder of the source tree) whose text holds Chinese, with the first
// such line, except the catalogue itself.
void collect_chinese(const std::string& rel, std::vector<std::string>& found) {
    const std::string dir = test::host_path(std::string(VG_SOURCE_DIR) + "/" + rel);
    auto entries = platform::list_dir(dir);
    ASSERT_TRUE(entries.has_value()) << dir;
    for (const auto& e : *entries) {
        const std::string path = rel + "/" + e.name;
        if (e.is_dir) {
            collect_chinese(path, found);
            continue;
        }
        if (path == "src/core/messages.inc") continue;
        auto text = platform::read_file(platform::path_join(dir, e.name));
        ASSERT_TRUE(text.has_value()) << path;
        size_t line_no = 1;
        std::string_view rest = *text;
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            if (has_chinese(line)) {
                found.push_back(path + ":" + std::to_string(line_no) + ": " + std::string(line));
                break;
            }
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 1);
            ++line_no;
        }
    }
}

// The service's texts are written once, in core/messages.inc; the simulator speaks the
// terminal's English. (tests/ is not scanned: tests match the Chinese texts on purpose.)
TEST(Messages, NoChineseTextOutsideTheCatalogue) {
    std::vector<std::string> found;
    for (const char* rel : {"src", "sim"}) collect_chinese(rel, found);
    EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
}  // namespace vg
