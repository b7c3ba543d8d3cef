#include "docs/doc_pages.h"

#include <algorithm>

#include "platform/platform.h"
#include "support/testutil.h"

namespace vg::test {

namespace {
std::string source_host_path(const std::string& rel_path) {
    return host_path(std::string(VG_SOURCE_DIR) + (rel_path.empty() ? "" : "/" + rel_path));
}
}  // namespace

bool read_source_file(const std::string& rel_path, std::string& text) {
    auto bytes = platform::read_file(source_host_path(rel_path));
    if (!bytes) return false;
    text = std::move(*bytes);
    return true;
}

bool source_path_exists(const std::string& rel_path, bool want_dir) {
    auto meta = platform::file_meta(source_host_path(rel_path));
    return meta && (want_dir ? meta->is_dir : (meta->is_file || meta->is_dir));
}

std::vector<DocPage> doc_pages(std::vector<std::string>* errors) {
    std::vector<std::string> paths = {"README.md"};
    std::vector<std::string> docs;
    if (auto entries = platform::list_dir(source_host_path("docs"))) {
        for (const auto& e : *entries) {
            if (!e.is_dir && e.name.size() > 3 && e.name.ends_with(".md")) {
                docs.push_back("docs/" + e.name);
            }
        }
    } else if (errors) {
        errors->push_back("docs/ unreadable");
    }
    std::sort(docs.begin(), docs.end());
    paths.insert(paths.end(), docs.begin(), docs.end());
    paths.push_back("clients/python/README.md");

    std::vector<DocPage> pages;
    for (std::string& p : paths) {
        DocPage page{std::move(p), {}};
        if (!read_source_file(page.path, page.text) && errors) {
            errors->push_back(page.path + " unreadable");
        }
        pages.push_back(std::move(page));
    }
    return pages;
}

}  // namespace vg::test
