// Building terminal journals and small file trees for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vg::test {

// UTF-8 text as UTF-16LE bytes, with the FF FE byte-order mark when `bom`.
std::string utf16le(std::string_view utf8, bool bom = true);

// One journal line as the terminal writes it: "LK\t{level}\t10:00:00.000\t{source}\t{message}\r\n".
std::string journal_line(std::string_view source, std::string_view message, int level = 0);

// Writes <data_dir>/<logs_name>/<file_name> (directories created) holding `lines` joined, as
// UTF-16LE with a byte-order mark. Returns the file's path.
std::string write_journal(std::string_view data_dir, std::string_view file_name,
                          const std::vector<std::string>& lines,
                          std::string_view logs_name = "logs");

// Writes `bytes` to `path`, creating the missing parent directories of the file first.
void write_file_at(std::string_view path, std::string_view bytes);

// Sets the file's last-write time to `seconds` after 2024-01-01 00:00:00 UTC.
void set_mtime(std::string_view path, int64_t seconds);

// The file's bytes, or "<missing>" when it cannot be read.
std::string read_or_missing(std::string_view path);

bool exists(std::string_view path);

}  // namespace vg::test
