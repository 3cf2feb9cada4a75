#include "cli.hpp"

#include "commands/command.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/version.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrune_dat_tool {
namespace {

constexpr std::string_view kFooter =
    "Exit status: 0 on success, 1 when some files failed, 2 for a bad command line or an\n"
    "archive that cannot be opened.\n";

// The command a misspelt word most likely meant: the only one it begins, or
// the nearest within a typo or two (transpositions count as one).
std::optional<std::string> suggest_command(std::string_view word, const CLI::App& app) {
    std::optional<std::string> prefix_of;
    std::size_t prefixes = 0;
    std::optional<std::string> best;
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_group().empty()) continue;  // hidden commands are never suggested
        const std::string& name = sub->get_name();
        if (word.size() >= 2 && name.starts_with(word)) {
            ++prefixes;
            prefix_of = name;
        }
        // Optimal string alignment distance.
        std::vector<std::vector<std::size_t>> d(word.size() + 1, std::vector<std::size_t>(name.size() + 1));
        for (std::size_t i = 0; i <= word.size(); ++i) d[i][0] = i;
        for (std::size_t j = 0; j <= name.size(); ++j) d[0][j] = j;
        for (std::size_t i = 1; i <= word.size(); ++i) {
            for (std::size_t j = 1; j <= name.size(); ++j) {
                const std::size_t cost = word[i - 1] == name[j - 1] ? 0 : 1;
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
                if (i > 1 && j > 1 && word[i - 1] == name[j - 2] && word[i - 2] == name[j - 1]) {
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
                }
            }
        }
        const std::size_t distance = d[word.size()][name.size()];
        const std::size_t allowed = name.size() <= 4 ? 1 : 2;
        if (distance <= allowed && distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    if (prefixes == 1) return prefix_of;
    return best;
}

}  // namespace

std::string unknown_command(std::string_view word, const CLI::App& app) {
    std::string line = "kestrune-dat: error: unknown command '" + kestrune::escape_for_terminal(word) + "'";
    if (const auto meant = suggest_command(word, app)) line += "; did you mean '" + *meant + "'?";
    return line + " (see 'kestrune-dat --help')\n";
}

namespace {

std::string version_line() { return "kestrune-dat " + std::string(kestrune_dat::version()) + "\n"; }

}  // namespace

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err, const Console& console) {
    CLI::App app("Reads, lists, extracts and verifies block-structured .dat archives.", "kestrune-dat");
    app.set_help_flag("-h,--help", "show this help and exit");
    app.require_subcommand(1);
    app.footer(std::string(kFooter));
    app.get_formatter()->column_width(28);

    // Each command declares its options on its own subcommand; the run it
    // returns is kept for the one the line chooses.
    ReportingArgs reporting;
    CommandContext context{reporting, app, args};
    std::vector<std::pair<const CLI::App*, CommandRun>> runs;
    for (const Command& command : command_table()) {
        CLI::App* sub = app.add_subcommand(std::string(command.name), std::string(command.summary));
        CommandRun run = command.add_options(*sub, context);
        if (!run) {
            app.remove_subcommand(sub);
            continue;
        }
        runs.emplace_back(sub, std::move(run));
    }

    // Every command, whenever it was added, answers -V.
    app.set_version_flag("-V,--version", version_line(), "show the version and exit");
    // put's --version is the entry's version: there only -V shows the tool's.
    for (CLI::App* sub : app.get_subcommands({})) {
        const bool own_version = sub->get_option_no_throw("--version") != nullptr;
        sub->set_version_flag(own_version ? "-V" : "-V,--version", version_line(), "show the version and exit");
    }

    // A first word that names no command would otherwise read as "a command
    // is required".
    std::string_view command = args.empty() ? std::string_view() : args.front();
    CLI::App* named = nullptr;
    for (CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == command) named = sub;
    }
    if (!command.empty() && !command.starts_with('-') && named == nullptr) {
        err << unknown_command(command, app);
        return kExitUsage;
    }
    const std::string who = named ? "kestrune-dat " + named->get_name() : "kestrune-dat";
    // Output that cannot be written is a failure, whatever came before it.
    auto flushed = [&](int status, const std::string& name) {
        out.flush();
        if (out) return status;
        err << name << ": error: cannot write to standard output\n";
        return kExitSomeFailed;
    };
    // The parser takes the words last first.
    std::vector<std::string> words(args.rbegin(), args.rend());
    try {
        app.parse(words);
    } catch (const CLI::CallForHelp&) {
        // The help of the command named, when one is.
        out << app.help();
        return flushed(kExitOk, who);
    } catch (const CLI::CallForVersion&) {
        out << version_line();
        return flushed(kExitOk, who);
    } catch (const CLI::ParseError& e) {
        err << who << ": error: " << kestrune::escape_for_terminal(e.what()) << " (see '" << who << " --help')\n";
        return kExitUsage;
    }

    const CLI::App* chosen = app.get_subcommands().front();
    CommandIo io{out, err, console, chosen->get_name()};
    // Option combinations are checked here, before any command writes.
    if (reporting.quiet && reporting.verbose) return io.usage_error("-q and -v cannot be used together");
    io.reporting.quiet = reporting.quiet;
    io.reporting.verbose = reporting.verbose;
    if (const CLI::Option* p = chosen->get_option_no_throw("--progress"); p != nullptr && p->count() > 0) {
        if (reporting.progress == "always") {
            io.reporting.progress = ProgressMode::Always;
        } else if (reporting.progress == "never") {
            io.reporting.progress = ProgressMode::Never;
        } else if (reporting.progress != "auto") {
            return io.usage_error("invalid value '" + kestrune::escape_for_terminal(reporting.progress) +
                                  "' for --progress: expected auto, always or never");
        }
    }
    const auto chosen_run = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.first == chosen; });
    const int status = chosen_run->second(io);
    return flushed(status, "kestrune-dat " + chosen->get_name());
}

}  // namespace kestrune_dat_tool
