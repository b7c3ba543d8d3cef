// The service's own words: every operator line and every error text, each once by a name, in
// Chinese (the default, byte for byte the texts callers match) and in English (VARDLEN_LANG=en).
// The texts live in core/messages.inc; code names a message and fills its placeholders, never
// writes its text:
//
//     return std::unexpected(rpc_error(kUnknownSession, say<msg::session_not_found>(*id)));
//
// A placeholder is "{name}" with name made of a-z, 0-9 and _; it takes the next argument in
// order, so both texts of a message have the same placeholders in the same order (the test
// messages_test holds every entry to that, and say<> checks the number of arguments when it is
// compiled). Any other brace ("{session id}", "{session-id}") is plain text.
//
// The language is one process-wide setting, chosen by main before any thread starts
// (set_language) and read with one relaxed atomic load per text; it never changes error codes or
// `data`, only texts. Thread safety: everything here may be used from any thread.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vg {

enum class Lang : uint8_t { zh, en };

struct Message {
    std::string_view name;  // the name code uses (msg::<name>)
    std::string_view zh;
    std::string_view en;

    constexpr std::string_view in(Lang lang) const { return lang == Lang::en ? en : zh; }
};

namespace msg {
#define VG_MESSAGE(name, zh, en) inline constexpr Message name{#name, zh, en};
#include "core/messages.inc"
#undef VG_MESSAGE

// Every entry, in catalogue order (for tests and the docs).
inline constexpr const Message* all[] = {
#define VG_MESSAGE(name, zh, en) &name,
#include "core/messages.inc"
#undef VG_MESSAGE
};
}  // namespace msg

// "zh" or unset/empty: Lang::zh; "en": Lang::en (ASCII case and surrounding blanks ignored);
// anything else: nothing.
inline std::optional<Lang> parse_lang(std::string_view word) {
    while (!word.empty() && (word.front() == ' ' || word.front() == '\t')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == ' ' || word.back() == '\t')) word.remove_suffix(1);
    auto is = [&](std::string_view want) {
        if (word.size() != want.size()) return false;
        for (size_t i = 0; i < word.size(); ++i) {
            char c = word[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != want[i]) return false;
        }
        return true;
    };
    if (word.empty() || is("zh")) return Lang::zh;
    if (is("en")) return Lang::en;
    return std::nullopt;
}

namespace detail {
inline std::atomic<Lang> g_lang{Lang::zh};

constexpr bool is_placeholder_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The length of the placeholder "{name}" starting at text[i], or 0 when none starts there.
constexpr size_t placeholder_at(std::string_view text, size_t i) {
    if (text[i] != '{') return 0;
    size_t j = i + 1;
    while (j < text.size() && is_placeholder_char(text[j])) ++j;
    if (j == i + 1 || j >= text.size() || text[j] != '}') return 0;
    return j + 1 - i;
}
}  // namespace detail

// The placeholder names of `text` ("{id}" as "id"), in order, handed one by one to `each`.
template <class F>
constexpr void for_each_placeholder(std::string_view text, F&& each) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (size_t n = detail::placeholder_at(text, i)) {
            each(text.substr(i + 1, n - 2));
            i += n - 1;
        }
    }
}

constexpr size_t placeholder_count(std::string_view text) {
    size_t n = 0;
    for_each_placeholder(text, [&](std::string_view) { ++n; });
    return n;
}

// Set once by main from VARDLEN_LANG, before any other thread starts; tests may set it too.
inline void set_language(Lang lang) { detail::g_lang.store(lang, std::memory_order_relaxed); }
inline Lang language() { return detail::g_lang.load(std::memory_order_relaxed); }

// `text` with its placeholders replaced by `args` in order (a missing argument leaves nothing).
inline std::string fill_placeholders(std::string_view text,
                                     std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(text.size() + 32);
    const std::string_view* next = args.begin();
    for (size_t i = 0; i < text.size(); ++i) {
        if (size_t n = detail::placeholder_at(text, i)) {
            if (next != args.end()) out += *next++;
            i += n - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace detail {
template <class T>
std::string_view piece(const T& v, std::string& store) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        (void)store;
        return std::string_view(v);
    } else {
        static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                      "a placeholder takes text or an integer");
        store = std::to_string(v);
        return store;
    }
}

template <class... A>
std::string say_in(Lang lang, const Message& m, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return fill_placeholders(m.in(lang), {});
    } else {
        std::string store[sizeof...(A)];
        size_t k = 0;
        auto next = [&](const auto& v) { return piece(v, store[k++]); };
        // Braced list: the arguments are taken left to right.
        return fill_placeholders(m.in(lang), {next(args)...});
    }
}
}  // namespace detail

// The text of message M in the service's language, its placeholders filled with `args` (text or
// integers) in order.
template <const Message& M, class... A>
std::string say(const A&... args) {
    static_assert(
        placeholder_count(M.zh) == sizeof...(A) && placeholder_count(M.en) == sizeof...(A),
        "one argument per placeholder of the message");
    return detail::say_in(language(), M, args...);
}

// The same in a given language (for tests and for texts that must not follow the setting).
template <const Message& M, class... A>
std::string say_in(Lang lang, const A&... args) {
    static_assert(
        placeholder_count(M.zh) == sizeof...(A) && placeholder_count(M.en) == sizeof...(A),
        "one argument per placeholder of the message");
    return detail::say_in(lang, M, args...);
}

}  // namespace vg
