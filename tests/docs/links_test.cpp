// Every relative link and #anchor of the README and the docs pages leads somewhere: the file or
// folder exists, and the anchor names a heading of the page it points into, spelt as GitHub
// spells heading anchors.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "docs/doc_pages.h"

namespace vg::test {
namespace {

// The code point of the UTF-8 sequence at text[i], and its length (1 for a stray byte).
char32_t decode_utf8(std::string_view text, size_t i, size_t& len) {
    const auto b = static_cast<unsigned char>(text[i]);
    len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (b >= 0x80 && b < 0xC0) len = 1;
    if (i + len > text.size()) len = 1;
    if (len == 1) return b;
    char32_t c = b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return c;
}

// Punctuation and symbols outside ASCII that GitHub drops from an anchor: Latin-1's, general
// punctuation (dashes, quotes, ellipsis), arrows and mathematical operators, CJK punctuation and
// the full-width forms of ASCII punctuation. Letters and digits of any script stay.
bool dropped_non_ascii(char32_t c) {
    return (c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x206F) ||
           (c >= 0x2190 && c <= 0x22FF) || (c >= 0x3000 && c <= 0x303F) ||
           (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
           (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65);
}

// The text of inline Markdown as it reads: a link or image gives its text, code spans their
// content, emphasis marks go.
std::string rendered_text(std::string_view md) {
    std::string out;
    for (size_t i = 0; i < md.size(); ++i) {
        if (md[i] == ']' && i + 1 < md.size() && md[i + 1] == '(') {
            const size_t close = md.find(')', i);
            if (close != std::string_view::npos) {
                i = close;
                continue;
            }
        }
        if (md[i] == '[' || md[i] == ']' || md[i] == '`' || md[i] == '*') continue;
        if (md[i] == '!' && i + 1 < md.size() && md[i + 1] == '[') continue;
        out += md[i];
    }
    return out;
}

// GitHub's anchor of a heading: its text lower-cased, every space a '-', punctuation dropped
// ('-' and '_' stay).
std::string github_slug(std::string_view heading) {
    const std::string text = rendered_text(heading);
    std::string slug;
    for (size_t i = 0; i < text.size();) {
        size_t len = 1;
        const char32_t c = decode_utf8(text, i, len);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') {
                slug += static_cast<char>(c - 'A' + 'a');
            } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
                slug += static_cast<char>(c);
            } else if (c == ' ') {
                slug += '-';
            }
        } else if (!dropped_non_ascii(c)) {
            slug.append(text, i, len);
        }
        i += len;
    }
    return slug;
}

std::string trim(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return std::string(s.substr(a, b - a));
}

// The lines of a page outside fenced code blocks, with their numbers.
std::vector<std::pair<int, std::string>> prose_lines(std::string_view text) {
    std::vector<std::pair<int, std::string>> out;
    std::string fence;  // the opening fence while inside a block
    int number = 0;
    for (size_t at = 0; at <= text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = trim(text.substr(at, end - at));
        ++number;
        at = end + 1;
        const bool is_fence = line.starts_with("```") || line.starts_with("~~~");
        if (!fence.empty()) {
            if (is_fence && line.starts_with(fence) && trim(line.substr(fence.size())).empty()) {
                fence.clear();
            }
            continue;
        }
        if (is_fence) {
            size_t n = 0;
            while (n < line.size() && line[n] == line[0]) ++n;
            fence = line.substr(0, n);
            continue;
        }
        out.emplace_back(number, line);
    }
    return out;
}

// The anchors of a page's headings, the second of a name "-1", the third "-2" and so on.
std::set<std::string> anchors_of(std::string_view text) {
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    for (const auto& [number, line] : prose_lines(text)) {
        size_t level = 0;
        while (level < line.size() && line[level] == '#') ++level;
        if (level == 0 || level > 6 || level == line.size() || line[level] != ' ') continue;
        std::string heading = trim(line.substr(level));
        // A closing run of '#' after a space is no part of the heading.
        size_t cut = heading.size();
        while (cut > 0 && heading[cut - 1] == '#') --cut;
        if (cut < heading.size() && (cut == 0 || heading[cut - 1] == ' ')) heading.resize(cut);
        const std::string slug = github_slug(trim(heading));
        const int n = seen[slug]++;
        anchors.insert(n == 0 ? slug : slug + "-" + std::to_string(n));
    }
    return anchors;
}

// A line with its code spans blanked out, so that a `[x](y)` inside one is no link.
std::string without_code_spans(std::string_view line) {
    std::string out;
    for (size_t i = 0; i < line.size();) {
        if (line[i] != '`') {
            out += line[i++];
            continue;
        }
        size_t n = 0;
        while (i + n < line.size() && line[i + n] == '`') ++n;
        const std::string run(n, '`');
        size_t close = line.find(run, i + n);
        while (close != std::string_view::npos && close + n < line.size() && line[close + n] == '`') {
            close = line.find(run, close + n + 1);
        }
        if (close == std::string_view::npos) {  // no closing run: literal backticks
            out.append(run);
            i += n;
            continue;
        }
        out += "code";
        i = close + n;
    }
    return out;
}

struct Link {
    int line;
    std::string target;
};

// The targets of inline links and images, `[text](target)` and `![alt](target "title")`.
std::vector<Link> links_of(std::string_view text) {
    std::vector<Link> links;
    for (const auto& [number, raw] : prose_lines(text)) {
        const std::string line = without_code_spans(raw);
        for (size_t at = line.find("]("); at != std::string::npos; at = line.find("](", at + 2)) {
            const size_t start = at + 2;
            size_t end = start;
            while (end < line.size() && line[end] != ')' && line[end] != ' ') ++end;
            if (end == line.size()) continue;
            std::string target = line.substr(start, end - start);
            if (target.size() >= 2 && target.front() == '<' && target.back() == '>') {
                target = target.substr(1, target.size() - 2);
            }
            links.push_back({number, target});
        }
    }
    return links;
}

// "scheme:" before any '/', '?' or '#': a link that leaves the repository.
bool is_external(std::string_view target) {
    for (size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (c == ':') return i > 0;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9') ||
              (i > 0 && (c == '+' || c == '-' || c == '.')))) {
            return false;
        }
    }
    return false;
}

// `target` (no fragment) resolved against the folder of `page`; empty when it climbs out of the
// source tree or is absolute.
std::optional<std::string> resolve(const std::string& page, std::string_view target) {
    if (target.starts_with("/")) return std::nullopt;
    std::vector<std::string> parts;
    auto push = [&](std::string_view path) {
        size_t at = 0;
        while (at <= path.size()) {
            size_t end = path.find('/', at);
            if (end == std::string_view::npos) end = path.size();
            const std::string_view part = path.substr(at, end - at);
            at = end + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (parts.empty()) return false;
                parts.pop_back();
            } else {
                parts.emplace_back(part);
            }
        }
        return true;
    };
    const size_t slash = page.rfind('/');
    if (slash != std::string::npos && !push(std::string_view(page).substr(0, slash))) {
        return std::nullopt;
    }
    if (!push(target)) return std::nullopt;
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

TEST(DocLinks, HeadingAnchorsAreSpeltAsGitHubSpellsThem) {
    const struct {
        std::string_view heading;
        std::string_view slug;
    } cases[] = {
        {"A first session in five minutes", "a-first-session-in-five-minutes"},
        {"Operations: dashboard, metrics, health", "operations-dashboard-metrics-health"},
        {"`bridge.launch` and `keep_alive`", "bridgelaunch-and-keep_alive"},
        {"The life of a request (and of a tick)", "the-life-of-a-request-and-of-a-tick"},
        {"Before → now", "before--now"},
        {"Latest run, 2-vCPU machine", "latest-run-2-vcpu-machine"},
        {"[Events](events.md) in **short**", "events-in-short"},
        {"会话 状态：healthy", "会话-状态healthy"},
    };
    for (const auto& c : cases) EXPECT_EQ(github_slug(c.heading), c.slug) << c.heading;

    const std::string page =
        "# Title\n## Part\n## Part\n```sh\n# not a heading [x](gone.md)\n```\n"
        "See [a](other.md#part), `[b](in-code.md)` and ![pic](p.png \"t\") and "
        "[web](https://example.com/x).\n";
    EXPECT_EQ(anchors_of(page), (std::set<std::string>{"title", "part", "part-1"}));
    std::vector<std::string> targets;
    for (const Link& l : links_of(page)) targets.push_back(l.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"other.md#part", "p.png",
                                                 "https://example.com/x"}));
    EXPECT_TRUE(is_external("https://example.com/x"));
    EXPECT_TRUE(is_external("mailto:a@b"));
    EXPECT_FALSE(is_external("docs/events.md#nothing-lost"));
    EXPECT_FALSE(is_external("#a:b"));
    EXPECT_EQ(resolve("docs/events.md", "../examples/events.py"), "examples/events.py");
    EXPECT_EQ(resolve("clients/python/README.md", "../../docs/methods.md"), "docs/methods.md");
    EXPECT_EQ(resolve("README.md", "../outside.md"), std::nullopt);
}

TEST(DocLinks, EveryRelativeLinkAndAnchorResolves) {
    std::vector<std::string> errors;
    const std::vector<DocPage> pages = doc_pages(&errors);
    for (const std::string& e : errors) ADD_FAILURE() << e;

    std::map<std::string, std::set<std::string>> anchors;
    for (const DocPage& p : pages) anchors[p.path] = anchors_of(p.text);
    auto anchors_in = [&](const std::string& path) -> const std::set<std::string>& {
        auto it = anchors.find(path);
        if (it == anchors.end()) {
            std::string text;
            read_source_file(path, text);
            it = anchors.emplace(path, anchors_of(text)).first;
        }
        return it->second;
    };

    size_t checked = 0;
    for (const DocPage& p : pages) {
        for (const Link& link : links_of(p.text)) {
            if (is_external(link.target)) continue;
            ++checked;
            const std::string where = p.path + ":" + std::to_string(link.line) + ": (" +
                                      link.target + ")";
            const size_t hash = link.target.find('#');
            const std::string path = link.target.substr(0, hash);
            std::string file = p.path;
            if (!path.empty()) {
                const auto resolved = resolve(p.path, path);
                if (!resolved) {
                    ADD_FAILURE() << where << " leaves the source tree";
                    continue;
                }
                if (!source_path_exists(*resolved, path.ends_with("/"))) {
                    ADD_FAILURE() << where << ": no " << *resolved;
                    continue;
                }
                file = *resolved;
            }
            if (hash == std::string::npos) continue;
            const std::string anchor = link.target.substr(hash + 1);
            if (!file.ends_with(".md")) {
                ADD_FAILURE() << where << ": an anchor into a file that is not a page";
                continue;
            }
            const std::set<std::string>& known = anchors_in(file);
            if (!known.contains(anchor)) {
                std::string list;
                for (const std::string& a : known) list += " #" + a;
                ADD_FAILURE() << where << ": " << file << " has no heading #" << anchor
                              << "; its headings:" << list;
            }
        }
    }
    EXPECT_GT(checked, 0u) << "no relative link found: the pages were not read";
}

}  // namespace
}  // namespace vg::test
