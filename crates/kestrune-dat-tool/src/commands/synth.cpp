// synth: a synthetic portal archive, the same for the same options.
#include "synth.hpp"
#include "commands/command.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/text.hpp>

#include <charconv>
#include <limits>
#include <memory>

namespace kestrune_dat_tool {

namespace {

// Used as the help footer. It quotes the success line, so it has to be changed together with the
// output in synth_command.
constexpr std::string_view kSynthDescription =
    "Writes a synthetic portal archive: files under many portal prefixes, sizes from a few\n"
    "bytes to hundreds of KiB, a share of them stored compressed, a multi-level directory,\n"
    "and language strings in windows-1252, UTF-8, UTF-16LE and UTF-16BE, among them the\n"
    "known record 0x31000010. The same options always give the same archive.\n"
    "\n"
    "The archive is written to a temporary file in the same folder and renamed into place, so\n"
    "a run that fails leaves a file already at OUTPUT as it was.\n"
    "\n"
    "On success it prints one line to standard output:\n"
    "  wrote <path>: <bytes> bytes, <files> files (<compressed> compressed); <N> LanguageString\n"
    "  records, <T> total chars\n"
    "where N and T are the counts the archive check reports for the archive (T counts Unicode\n"
    "scalar values).\n";

// The suffix is one letter in either case. "64K" gives the digits "64" and a unit of 1024, hence
// 65536; without a suffix the unit stays 1.
std::optional<std::uint64_t> parse_size(std::string_view s) {
    std::uint64_t unit = 1;
    std::string_view digits = s;
    if (!s.empty()) {
        switch (s.back()) {
            case 'k':
            case 'K': unit = std::uint64_t{1} << 10; break;
            case 'm':
            case 'M': unit = std::uint64_t{1} << 20; break;
            case 'g':
            case 'G': unit = std::uint64_t{1} << 30; break;
            default: break;
        }
        // Only a recognised suffix is removed. Any other trailing letter stays in digits and is
        // left for parse_number to judge.
        if (unit != 1) digits.remove_suffix(1);
    }
    // Dividing the limit by the unit keeps the product below within 64 bits. With K the largest
    // number allowed is 18014398509481983, because one more would make 2^64.
    const auto v = parse_number(digits, std::numeric_limits<std::uint64_t>::max() / unit);
    if (!v) return std::nullopt;
    return *v * unit;
}

// Reads the number without regard to the locale, so the decimal sign is always a point. The range
// is not checked here: "2" parses and goes on to validate.
std::optional<double> parse_share(std::string_view s) {
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so the end is compared too: "0.5x" is
    // refused instead of being read as 0.5.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Option values as given; converted once the command line has parsed.
struct SynthArgs {
    // The values stay text until synth_command converts them, so an error message can quote
    // exactly what was typed.
    std::string output;
    std::string seed, files, language_strings, size, compressed_share, block_size, fan_out;
};

// Converts the given options over the defaults of SynthOptions, validates the result as a whole
// and only then writes the archive.
int synth_command(const CommandIo& io, CLI::App& sub, const SynthArgs& a) {
    SynthOptions o;
    // get_option throws for a name that is not registered, so the names used here must match those
    // in add_synth.
    auto given = [&](const char* name) { return sub.get_option(name)->count() > 0; };
    // Returns the status of usage_error, so a caller can report and leave in one statement.
    auto bad = [&](std::string_view name, const std::string& value, std::string_view expected) {
        return io.usage_error("invalid value '" + kestrune::escape_for_terminal(value) + "' for " + std::string(name) +
                              ": " + std::string(expected));
    };
    constexpr std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
    // An option left out is skipped here, as with those below, and keeps its default in o.
    if (given("--seed")) {
        const auto v = parse_number(a.seed, std::numeric_limits<std::uint64_t>::max());
        if (!v) return bad("--seed", a.seed, "expected an unsigned integer");
        o.seed = *v;
    }
    if (given("--size")) {
        const auto v = parse_size(a.size);
        if (!v) return bad("--size", a.size, "expected bytes, optionally with K, M or G");
        o.target_size = *v;
    }
    if (given("--compressed-share")) {
        const auto v = parse_share(a.compressed_share);
        if (!v) return bad("--compressed-share", a.compressed_share, "expected a number from 0 to 1");
        o.compressed_share = *v;
    }
    // Pairs each 32-bit option with its text and the field it sets, so that one loop handles them.
    // A new count needs a row here, a string in SynthArgs and an option in add_synth.
    const std::pair<const char*, std::pair<const std::string*, std::uint32_t*>> counts[] = {
        {"--files", {&a.files, &o.files}},
        {"--language-strings", {&a.language_strings, &o.language_strings}},
        {"--block-size", {&a.block_size, &o.block_size}},
        {"--fan-out", {&a.fan_out, &o.fan_out}},
    };
    for (const auto& [name, slot] : counts) {
        if (!given(name)) continue;
        // The limit makes the narrowing cast below lossless.
        const auto v = parse_number(*slot.first, u32max);
        if (!v) return bad(name, *slot.first, "expected an unsigned integer");
        *slot.second = static_cast<std::uint32_t>(*v);
    }
    // Runs once all values are in place, so it sees them together, defaults included.
    if (auto ok = validate(o); !ok) return io.usage_error(ok.error());

    auto summary = synthesize(o, a.output);
    // A failed write is reported with the usage status too, and no summary line is printed.
    if (!summary) return io.usage_error(summary.error());
    io.out << "wrote " << kestrune::escape_for_terminal(a.output) << ": " << summary->archive_bytes << " bytes, "
           << summary->files << " files (" << summary->compressed << " compressed); " << summary->language_strings
           << " LanguageString records, " << summary->total_chars << " total chars\n";
    return kExitOk;
}

}  // namespace

// The defaults named in these help texts are written by hand, as the values come from
// SynthOptions; the two have to be changed together.
CommandRun add_synth(CLI::App& command, CommandContext&) {
    auto a = std::make_shared<SynthArgs>();
    command.footer(std::string(kSynthDescription));
    command.add_option("OUTPUT", a->output, "the archive to write")->required()->option_text(" ");
    command.add_option("--seed", a->seed, "generator seed (default 1)")->type_name("N");
    command.add_option("--files", a->files, "number of files, language strings included (default 2000)")
        ->type_name("N");
    command.add_option("--language-strings", a->language_strings, "number of language strings (default 200)")
        ->type_name("N");
    command
        .add_option("--size", a->size,
                    "approximate archive size in bytes; K, M and G suffixes are powers of 1024 "
                    "(default: the files' natural sizes)")
        ->type_name("SIZE");
    command
        .add_option("--compressed-share", a->compressed_share,
                    "share of files stored compressed, 0 to 1 (default 0.25)")
        ->type_name("X");
    command.add_option("--block-size", a->block_size, "block size in bytes, 64 to 1048576 (default 1024)")
        ->type_name("N");
    command.add_option("--fan-out", a->fan_out, "entries per directory node, 1 to 61 (default 61)")->type_name("N");
    // command is captured by reference, so the CLI::App must still exist when the callback runs:
    // synth_command asks it which options were given.
    return [a, &command](const CommandIo& io) { return synth_command(io, command, *a); };
}

}  // namespace kestrune_dat_tool
