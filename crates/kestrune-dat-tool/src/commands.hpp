// What the commands' files share with one another and with mount and serve:
// the selection as given, the JSON documents, diff's comparison, verify's
// check of one file, and the entry points of mount and serve.
#pragma once

#include "archive.hpp"
#include "cli.hpp"
#include "command_io.hpp"
#include "edit_target.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/file_type.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_dat_tool {

// The selection as given on the command line (selection.hpp checks it).
struct SelectionArgs {
    std::vector<std::string> types;      // --type, any number, names in any case
    std::vector<std::string> selectors;  // ID, LOW-HIGH, 0x patterns with * and ?, type names
};

// The document info --json prints (commands/info.cpp).
nlohmann::ordered_json info_json(const kestrune_dat::DatDatabase& db, const std::string& archive);
// The object ls --json prints for a file of the archive (commands/ls.cpp).
nlohmann::ordered_json entry_json(const kestrune_dat::DatDatabase& db, std::uint32_t id,
                                  std::optional<std::uint32_t> expanded);

// One archive of a comparison, and its name in messages.
struct DiffSide {
    const kestrune_dat::DatDatabase& db;
    const std::string& path;
};
struct DiffCounts {
    std::uint64_t added = 0, removed = 0, changed = 0, unchanged = 0, unreadable = 0;
};
// diff's comparison (commands/diff.cpp): report is called for each added,
// removed and changed file in ascending identifier order; files that cannot
// be read are reported on io.err and counted as unreadable.
DiffCounts diff_archives(
    const CommandIo& io, const DiffSide& a, const DiffSide& b, bool stored,
    const std::function<void(std::string_view change, std::uint32_t id, kestrune_dat::DatFileType type)>& report,
    const std::function<void(std::size_t done, std::size_t total)>& progress = {});

// verify's check of one file (commands/verify.cpp): its failure, or nullopt
// when it reads (and a language string parses and carries its own
// identifier). Adds the bytes it expanded and the strings it parsed to the
// counts.
struct VerifyTally {
    std::uint64_t expanded_bytes = 0;
    std::uint64_t language_strings = 0;
};
std::optional<std::string> verify_file(const kestrune_dat::DatDatabase& db, std::uint32_t id, VerifyTally& tally);

// mount (mount.cpp, built where libfuse 3 is found): archives as a file system.
struct MountOptions {
    std::vector<std::string> paths;    // ARCHIVE... MOUNTPOINT
    std::vector<std::string> options;  // -o values, comma-separated
    bool foreground = false;
    bool debug = false;
    bool write = false;
    bool compress = false;
};
int mount_command(const CommandIo& io, const MountOptions& o);
// serve (serve/serve.cpp): the explorer in the browser, until SIGINT or SIGTERM.
struct ServeOptions {
    std::string archive;
    std::optional<std::string> archive_b;
    std::string bind = "127.0.0.1";
    std::string port = "0";
    bool open = false;
};
int serve_command(const CommandIo& io, const ServeOptions& o);
// kestrune-dat does not link the HTTP library (nor the TLS and compression
// libraries behind it, which would slow every command's start): its serve
// runs kestrune-dat-serve, the same tool with serve_command built in, with
// the same command line. That program installs serve_command here first.
using ServeRunner = int (*)(const CommandIo& io, const ServeOptions& o);
void set_serve_runner(ServeRunner runner);

}  // namespace kestrune_dat_tool
