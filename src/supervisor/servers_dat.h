// The broker address book of a session (Config/servers.dat), kept in step with the server the
// session asks for. The book is opaque bytes: read, compared and copied, never parsed.
//
// A refresh takes the book of another MetaTrader data directory of the same user whose journal
// shows that server (LogMatch), else the largest book known (Largest, or Template for the
// template installation's). The old book is backed up once (servers.dat.vardlen-bak) and the
// seed is written whole to servers.dat.vardlen-tmp and flushed to the disk before it is renamed
// onto servers.dat, so servers.dat is at every moment either the old file or the complete seed.
// The backup is made the same way (through servers.dat.vardlen-bak.vardlen-tmp).
//
// Runs on its caller's thread and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vg {

enum class SeedSource : uint8_t { LogMatch, Largest, Template };
// "LogMatch", "Largest", "Template".
std::string_view seed_source_name(SeedSource s);

struct RefreshOutcome {
    enum class Kind : uint8_t {
        NoSeed,          // no server name, no usable seed, or an empty seed
        AlreadyCurrent,  // the session's journal names the server, or its book is the seed
        KeptLarger,      // a Largest/Template seed is not larger than the session's book
        Refreshed,       // the book was replaced by the seed (source, bytes)
        Failed,          // stopped at an error (error)
    };
    Kind kind = Kind::NoSeed;
    SeedSource source = SeedSource::LogMatch;  // Refreshed only
    uint64_t bytes = 0;                        // Refreshed only
    std::string error;                         // Failed only

    static RefreshOutcome no_seed() { return {Kind::NoSeed, {}, 0, {}}; }
    static RefreshOutcome already_current() { return {Kind::AlreadyCurrent, {}, 0, {}}; }
    static RefreshOutcome kept_larger() { return {Kind::KeptLarger, {}, 0, {}}; }
    static RefreshOutcome refreshed(SeedSource s, uint64_t n) {
        return {Kind::Refreshed, s, n, {}};
    }
    static RefreshOutcome failed(std::string e) { return {Kind::Failed, {}, 0, std::move(e)}; }
};

// The current user's MetaTrader data directories: the directories (not links or junctions) in
// <base>/MetaQuotes/Terminal, <base> being APPDATA, or USERPROFILE/AppData/Roaming when APPDATA is
// unset or empty. Empty when neither is usable or the folder cannot be listed.
std::vector<std::string> mt5_user_terminal_roots();

// <config child of dir, any case>/servers.dat when that is a regular file.
std::optional<std::string> servers_dat_of(std::string_view dir);

// True when `message` names `server` after `marker`: the text after the marker's first
// occurrence, up to its next occurrence, trimmed, equals the server or continues it with a space
// or "(" ("Broker-Live (ping 20 ms)" names Broker-Live; "Broker-Live2" does not).
bool names_server_after(std::string_view message, std::string_view marker, std::string_view server);

// The last-write time (ns since 1970) of the newest of the 5 newest journals of `dir` with a
// Network line naming `server` after "authorized on " or "no connection to "; 0 when that
// journal's time cannot be read; nullopt when none does or `server` is empty.
std::optional<int64_t> data_dir_mentions_server(std::string_view dir, std::string_view server);

struct Seed {
    std::string path;
    SeedSource source = SeedSource::LogMatch;
};
// The best seed for `server` (not empty): the book of the root whose journal names the server
// latest (larger book on equal times), else the largest non-empty book of the roots and then the
// template (later-written on equal sizes; the earlier candidate on full ties).
std::optional<Seed> pick_seed(const std::vector<std::string>& roots, std::string_view template_dir,
                              std::string_view server);

// Brings the address book of session directory `dir` in step with `server`.
RefreshOutcome refresh_servers_dat(std::string_view dir, std::string_view server,
                                   std::string_view template_dir,
                                   const std::vector<std::string>& roots);

}  // namespace vg
