// A port word that names no port still starts the service on the default port (the positions
// never shift), but says so: the usual cause is a template path given as the first word.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "main/settings.h"
#include "support/scoped_env.h"

namespace vg {
namespace {

TEST(PortWordWarning, NamesTheWordAndTheDefault) {
    struct Case {
        std::vector<std::string> words;
        std::optional<std::string> port_env;
        std::optional<std::string> warning;
    } cases[] = {
        {{"9001"}, std::nullopt, std::nullopt},
        {{"--port=+9001", "C:\\tpl"}, std::nullopt, std::nullopt},
        {{"0"}, "abc", std::nullopt},  // PORT is not consulted when a 1st word is present
        {{"8768"}, std::nullopt, std::nullopt},
        {{}, std::nullopt, std::nullopt},
        {{}, "9001", std::nullopt},
        {{"C:\\tpl", "C:\\root"},
         "9001",
         "[bridge] 端口参数（第 1 个参数） \"C:\\tpl\" 不是 0-65535 的端口号——改用默认端口 "
         "8768（参数按位置读取：端口 模板 term_root，给模板须先给端口）"},
        {{"65536"},
         std::nullopt,
         "[bridge] 端口参数（第 1 个参数） \"65536\" 不是 0-65535 的端口号——改用默认端口 "
         "8768（参数按位置读取：端口 模板 term_root，给模板须先给端口）"},
        {{}, "-1", "[bridge] PORT \"-1\" 不是 0-65535 的端口号——改用默认端口 8768"},
        {{}, "", "[bridge] PORT \"\" 不是 0-65535 的端口号——改用默认端口 8768"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "PORT=" + c.port_env.value_or("<unset>") : c.words[0]);
        test::ScopedEnv env;
        env.set("PORT", c.port_env);
        EXPECT_EQ(port_word_warning(c.words), c.warning);
    }
}

}  // namespace
}  // namespace vg
