// The Markdown pages a user reads: README.md, every docs/*.md and the Python client's README.
// The docs tests check the statements of these pages against the code wherever they stand.
#pragma once

#include <string>
#include <vector>

namespace vg::test {

struct DocPage {
    std::string path;  // relative to the source tree, '/'-separated ("docs/events.md")
    std::string text;
};

// Every page, README.md first; a page that cannot be read has empty text and is named in `errors`.
std::vector<DocPage> doc_pages(std::vector<std::string>* errors = nullptr);

// The text of a file of the source tree given by its relative '/'-separated path.
bool read_source_file(const std::string& rel_path, std::string& text);
// Whether `rel_path` names an existing file (or, with want_dir, a directory) of the source tree.
bool source_path_exists(const std::string& rel_path, bool want_dir);

}  // namespace vg::test
