#include "supervisor/session_dir.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "core/messages.h"

namespace vg {

namespace {

constexpr std::string_view kExeName = "terminal64.exe";
constexpr size_t kHashChunk = 65536;
constexpr size_t kMaxSessionIdChars = 64;

bool is_file(std::string_view path) {
    auto m = platform::file_meta(path);
    return m && m->is_file;
}

// The path between double quotes with every backslash doubled, as error texts show paths.
std::string quoted_path(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string quoted(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    out += s;
    out += '"';
    return out;
}

std::string session_id_rules() {
    return say<msg::session_id_rules>();
}

std::unexpected<std::string> bad_id(std::string_view what) {
    return std::unexpected(say<msg::session_id_bad>(what, session_id_rules()));
}

bool is_reserved_device_name(std::string_view id) {
    // The device name is what comes before the first dot ("nul.txt" names the device too).
    std::string_view base = id.substr(0, id.find('.'));
    static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
    for (auto r : kPlain) {
        if (platform::equals_ascii_ci(base, r)) return true;
    }
    if (base.size() == 4 && base[3] >= '1' && base[3] <= '9') {
        return platform::equals_ascii_ci(base.substr(0, 3), "com") ||
               platform::equals_ascii_ci(base.substr(0, 3), "lpt");
    }
    return false;
}

}  // namespace

bool excluded_from_clone(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kExcluded = {"logs",
                                                                  "MQL5",
                                                                  "Bases",
                                                                  "uninstall.exe",
                                                                  "terminal64.exe",
                                                                  "MetaEditor64.exe",
                                                                  "metatester64.exe"};
    for (auto e : kExcluded) {
        if (name == e) return true;
    }
    return false;
}

std::expected<void, platform::OsError> slim_clone(std::string_view src, std::string_view dst) {
    if (auto r = platform::create_dirs(dst); !r) return r;
    auto entries = platform::list_dir(src);
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
        if (excluded_from_clone(e.name)) continue;
        const std::string s = platform::path_join(src, e.name);
        const std::string d = platform::path_join(dst, e.name);
        // The listing tells directories apart; only a link needs a look at what it names.
        bool is_dir = e.is_dir && !e.is_link;
        if (e.is_link) {
            auto meta = platform::file_meta(s);
            is_dir = meta && meta->is_dir;
        }
        if (is_dir) {
            if (auto r = slim_clone(s, d); !r) return r;
        } else {
            (void)platform::copy_file(s, d);  // a file that cannot be copied is left out
        }
    }
    return {};
}

std::string hash_file(std::string_view path) {
    // Shared for reading, writing and deleting: a relink or blob upgrade racing with the hash
    // must not fail because of it.
    platform::Sha256 digest;
    auto read = platform::read_file_chunks(path, kHashChunk, [&](std::string_view piece) {
        digest.update(piece.data(), piece.size());
    });
    if (!read) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (uint8_t b : digest.finish()) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

namespace {

bool same_file(const platform::FileMeta& a, const platform::FileMeta& b) {
    return a.has_id && b.has_id && a.volume == b.volume && a.index == b.index;
}

// One side of exe comparisons whose content hash is computed at most once: a real
// terminal64.exe is large, and every session's executable is compared with the blob.
class HashedFile {
  public:
    explicit HashedFile(std::string path) : path_(std::move(path)) {}
    const std::string& path() const { return path_; }
    const std::optional<platform::FileMeta>& meta() {
        if (!meta_read_) {
            if (auto m = platform::file_meta(path_)) meta_ = *m;
            meta_read_ = true;
        }
        return meta_;
    }
    const std::string& hash() {
        if (!hash_) hash_ = hash_file(path_);
        return *hash_;
    }

  private:
    std::string path_;
    bool meta_read_ = false;
    std::optional<platform::FileMeta> meta_;
    std::optional<std::string> hash_;
};

bool matches(HashedFile& a, HashedFile& b) {
    const auto& ma = a.meta();
    const auto& mb = b.meta();
    if (!ma || !mb) return false;
    if (same_file(*ma, *mb)) return true;  // hard links of one file: nothing to read
    if (ma->size != mb->size) return false;
    return a.hash() == b.hash();
}

}  // namespace

bool exe_matches(std::string_view a, std::string_view b) {
    HashedFile fa{std::string(a)}, fb{std::string(b)};
    return matches(fa, fb);
}

bool hardlink_or_copy(std::string_view src, std::string_view dst) {
    if (platform::create_hard_link(src, dst)) return true;
    return platform::copy_file(src, dst).has_value();
}

namespace {

constexpr size_t kMaxDeferredNames = 10000;

std::string deferred_dir_of(std::string_view term_root) {
    return platform::path_join(platform::path_join(term_root, "_blob"), "deferred");
}

// A session directory's parent (term_root) and its own name.
std::pair<std::string, std::string> split_session_dir(std::string_view dir) {
    const char sep = platform::path_separator();
    while (dir.size() > 1 && dir.back() == sep) dir.remove_suffix(1);
    const size_t cut = dir.rfind(sep);
    if (cut == std::string_view::npos) return {std::string(), std::string(dir)};
    return {std::string(dir.substr(0, cut)), std::string(dir.substr(cut + 1))};
}

// What is still under `dir`, as paths relative to it: files and links, and directories that
// hold nothing listable (or cannot be listed), deepest first.
void remaining_entries(const std::string& dir, const std::string& rel,
                       std::vector<std::string>& out) {
    auto entries = platform::list_dir(dir);
    const size_t before = out.size();
    if (entries) {
        for (const auto& e : *entries) {
            const std::string r = rel.empty() ? e.name : platform::path_join(rel, e.name);
            if (e.is_dir && !e.is_link && e.name_valid) {
                remaining_entries(platform::path_join(dir, e.name), r, out);
            } else {
                out.push_back(r);
            }
        }
    }
    if (out.size() == before && !rel.empty()) out.push_back(rel);
}

// Moves `path` into the deferred folder as "<id>.<n>.<name>", n the first number whose name is
// free. False when it could not be moved.
bool move_to_deferred(const std::string& path, const std::string& deferred, std::string_view id) {
    if (!platform::create_dirs(deferred)) return false;
    const auto [parent, name] = split_session_dir(path);
    for (size_t n = 1; n <= kMaxDeferredNames; ++n) {
        const std::string to = platform::path_join(
            deferred, std::string(id) + "." + std::to_string(n) + "." + name);
        if (platform::file_meta(to)) continue;
        return platform::rename_replace(path, to).has_value();
    }
    return false;
}

std::string bracketed(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out + "]";
}

}  // namespace

DirRemoval remove_session_dir(std::string_view dir) {
    DirRemoval r;
    if (platform::remove_all(dir)) return r;
    const std::string root(dir);
    const auto [term_root, id] = split_session_dir(dir);
    const std::string deferred = deferred_dir_of(term_root);
    std::vector<std::string> rest;
    remaining_entries(root, "", rest);
    for (const std::string& rel : rest) {
        const std::string path = platform::path_join(root, rel);
        if (platform::remove_all(path)) continue;  // gone now (a handle closed meanwhile)
        if (move_to_deferred(path, deferred, id)) r.deferred.push_back(rel);
    }
    // The directories, empty now unless something could not be moved.
    if (!platform::remove_all(root)) {
        std::vector<std::string> still;
        remaining_entries(root, "", still);
        for (const std::string& rel : still) r.left.push_back(platform::path_join(root, rel));
        if (still.empty()) r.left.push_back(root);
    }
    if (auto line = removal_line(dir, r)) platform::write_stderr_line(*line);
    return r;
}

std::optional<std::string> removal_line(std::string_view dir, const DirRemoval& r) {
    if (r.deferred.empty() && r.left.empty()) return std::nullopt;
    const auto [term_root, id] = split_session_dir(dir);
    std::string line = say<msg::dir_removal_line>(id);
    if (!r.deferred.empty()) {
        line += say<msg::dir_removal_deferred>(r.deferred.size(), deferred_dir_of(term_root),
                                               bracketed(r.deferred));
    }
    if (!r.left.empty()) {
        if (!r.deferred.empty()) line += say<msg::dir_removal_separator>();
        line += say<msg::dir_removal_left>(r.left.size(), bracketed(r.left));
    }
    return line;
}

void clear_deferred(std::string_view term_root) {
    const std::string deferred = deferred_dir_of(term_root);
    auto entries = platform::list_dir(deferred);
    if (!entries) return;
    for (const auto& e : *entries) {
        if (e.name_valid) (void)platform::remove_all(platform::path_join(deferred, e.name));
    }
}

std::string blob_path(std::string_view term_root) {
    return platform::path_join(platform::path_join(term_root, "_blob"), kExeName);
}

std::string service_lock_path(std::string_view term_root) {
    return platform::path_join(term_root, "_vardlen-gate.lock");
}

std::string session_dir_path(std::string_view term_root, std::string_view id) {
    return platform::path_join(term_root, id);
}

std::string session_exe_path(std::string_view dir) { return platform::path_join(dir, kExeName); }

void sync_exe_blob(std::string_view template_dir, std::string_view term_root) {
    const std::string blob_dir = platform::path_join(term_root, "_blob");
    const std::string blob = platform::path_join(blob_dir, kExeName);
    if (!platform::create_dirs(blob_dir)) return;
    clear_deferred(term_root);

    // Seed from the template.
    if (!is_file(blob)) {
        const std::string t = platform::path_join(template_dir, kExeName);
        if (!is_file(t)) return;
        if (!platform::copy_file(t, blob)) {
            (void)platform::remove_file(blob);  // never leave a partial blob behind
            return;
        }
    }

    // Session executables, one per session directory ("_" names, like the blob's own
    // directory, are the supervisor's). Each is read and hashed at most once per sync.
    auto entries = platform::list_dir(term_root);
    if (!entries) return;
    std::vector<HashedFile> exes;
    for (const auto& e : *entries) {
        if (e.name.empty() || e.name.front() == '_' || !(e.is_dir || e.is_link)) continue;
        HashedFile exe(platform::path_join(platform::path_join(term_root, e.name), kExeName));
        if (exe.meta() && exe.meta()->is_file) exes.push_back(std::move(exe));
    }

    // Upgrade: a session executable that differs from the blob and was written later than it
    // (a terminal that updated itself) becomes the blob. The first of equal times wins.
    HashedFile b(blob);
    HashedFile* newest = nullptr;
    for (HashedFile& exe : exes) {
        if (matches(exe, b)) continue;
        const auto& bm = b.meta();
        if (bm && bm->mtime_ns >= exe.meta()->mtime_ns) continue;
        if (newest == nullptr || exe.meta()->mtime_ns > newest->meta()->mtime_ns) newest = &exe;
    }
    if (newest != nullptr) {
        const std::string tmp = platform::path_join(blob_dir, "terminal64.tmp");
        if (platform::copy_file(newest->path(), tmp)) (void)platform::rename_replace(tmp, blob);
        b = HashedFile(blob);  // the blob may have changed
    }

    // Relink every session executable that differs from the blob. Deleting the executable of a
    // running terminal fails, which leaves that one as it is.
    for (HashedFile& exe : exes) {
        if (matches(exe, b)) continue;
        if (platform::remove_file(exe.path())) (void)hardlink_or_copy(blob, exe.path());
    }
}

std::expected<void, std::string> prepare_session_dir(const Deploy& deploy, std::string_view dir) {
    const std::string exe = session_exe_path(dir);
    if (platform::file_meta(exe)) return {};  // prepared earlier: reused untouched

    if (auto r = slim_clone(deploy.template_dir, dir); !r) {
        auto tm = platform::file_meta(deploy.template_dir);
        if (tm && tm->is_dir) {
            return std::unexpected(say<msg::clone_failed>(platform::os_error_text(r.error())));
        }
        return std::unexpected(say<msg::template_dir_missing>(deploy.template_dir));
    }

    sync_exe_blob(deploy.template_dir, deploy.term_root);

    if (is_file(exe)) return {};
    const std::string blob = blob_path(deploy.term_root);
    if (!is_file(blob)) {
        return std::unexpected(say<msg::exe_no_blob>());
    }
    if (!hardlink_or_copy(blob, exe)) {
        return std::unexpected(say<msg::exe_place_failed>(quoted_path(exe)));
    }
    return {};
}

std::expected<void, std::string> check_session_id(std::string_view id) {
    if (id.empty()) return bad_id(say<msg::id_empty>());
    if (id == "." || id == "..") return bad_id(say<msg::id_dots>(quoted(id)));
    const std::u32string chars = platform::utf8_to_utf32(id);
    if (chars.size() > kMaxSessionIdChars) {
        return bad_id(say<msg::id_too_long>(chars.size(), kMaxSessionIdChars));
    }
    for (char32_t c : chars) {
        if (c == U'\\' || c == U'/' || c == U':') return bad_id(say<msg::id_separator>());
        if (c == U'<' || c == U'>' || c == U'"' || c == U'|' || c == U'?' || c == U'*') {
            return bad_id(say<msg::id_windows_char>());
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return bad_id(say<msg::id_control>());
        if (platform::is_unicode_space(c)) return bad_id(say<msg::id_space>());
        if (c == 0xFFFD && !platform::is_valid_utf8(id)) return bad_id(say<msg::id_not_utf8>());
    }
    if (id.back() == '.') return bad_id(say<msg::id_trailing_dot>());
    // "_" names under term_root are the supervisor's: "_blob" would make the blob itself the
    // session's executable.
    if (id.front() == '_') return bad_id(say<msg::id_underscore>());
    if (is_reserved_device_name(id)) return bad_id(say<msg::id_device>(quoted(id)));
    return {};
}

}  // namespace vg
