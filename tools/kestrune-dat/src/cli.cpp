/*
 * Turns command-line words into a synthetic archive and an exit status. run() picks the command
 * from the first word and passes the rest to synth_command(), which fills a SynthOptions through
 * the small parsers, has validate() judge it as a whole, and only then calls synthesize(). Results
 * and requested help go to out, errors to err. Status 2 covers bad usage and failed synthesis
 * alike, while 1 means the summary line could not be written.
 */
#include "cli.hpp"

#include "synth.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string>

namespace kestrune_tool {
namespace {

constexpr std::string_view kUsage =
    "Usage: kestrune-dat <command> [options]\n"
    "\n"
    "Commands:\n"
    "  synth    write a synthetic portal archive\n"
    "\n"
    "Run 'kestrune-dat <command> --help' for the options of a command.\n";

constexpr std::string_view kSynthUsage =
    "Usage: kestrune-dat synth [options] <output.dat>\n"
    "\n"
    "Writes a synthetic portal archive: files under many portal prefixes, sizes\n"
    "from a few bytes to hundreds of KiB, a share of them stored compressed, a\n"
    "multi-level directory, and language strings in windows-1252, UTF-8, UTF-16LE\n"
    "and UTF-16BE, among them the known record 0x31000010. The same options always\n"
    "give the same archive.\n"
    "\n"
    "Options:\n"
    "  --seed N                generator seed (default 1)\n"
    "  --files N               number of files, language strings included (default 2000)\n"
    "  --language-strings N    number of language strings (default 200)\n"
    "  --size SIZE             approximate archive size in bytes; K, M and G suffixes\n"
    "                          are powers of 1024 (default: the files' natural sizes)\n"
    "  --compressed-share X    share of files stored compressed, 0 to 1 (default 0.25)\n"
    "  --block-size N          block size in bytes, 64 to 1048576 (default 1024)\n"
    "  --fan-out N             entries per directory node, 1 to 61 (default 61)\n"
    "  -h, --help              show this help\n"
    "\n"
    "On success it prints one line to standard output:\n"
    "  wrote <path>: <bytes> bytes, <files> files (<compressed> compressed); "
    "<N> LanguageString records, <T> total chars\n"
    "where N and T are the counts the archive check reports for the archive\n"
    "(T counts Unicode scalar values).\n";

// Accepts plain decimal digits only: from_chars takes no leading space, plus sign or, for an
// unsigned type, minus sign. The end check rejects trailing text, so "12x" fails although
// from_chars reads 12 from it. A number too big for 64 bits comes back as an error in ec, and max
// sets the tighter limit a caller needs.
std::optional<std::uint64_t> parse_uint(std::string_view s, std::uint64_t max) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_size(std::string_view s) {
    std::uint64_t unit = 1;
    std::string_view digits = s;
    if (!s.empty()) {
        switch (s.back()) {
            case 'k': case 'K': unit = std::uint64_t{1} << 10; break;
            case 'm': case 'M': unit = std::uint64_t{1} << 20; break;
            case 'g': case 'G': unit = std::uint64_t{1} << 30; break;
            default: break;
        }
        // A unit of 1 means no suffix was found, so the last character is still a digit to parse.
        // A lone "K" leaves nothing here, which parse_uint() rejects.
        if (unit != 1) digits.remove_suffix(1);
    }
    // Dividing the limit by the unit first keeps the product below from wrapping. For "4G" the
    // unit is 2^30, so up to 2^34 - 1 is allowed and 4 becomes 4294967296.
    const auto v = parse_uint(digits, std::numeric_limits<std::uint64_t>::max() / unit);
    if (!v) return std::nullopt;
    return *v * unit;
}

// Checks the syntax only. A number outside 0 to 1, such as "1.5", is returned as it is and goes on
// to validate() with the other options.
std::optional<double> parse_share(std::string_view s) {
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Returns the exit status so that a caller can report and leave in one statement.
int fail(std::ostream& err, std::string_view message) {
    err << "kestrune-dat synth: error: " << message << "\n"
        << "Run 'kestrune-dat synth --help' for usage.\n";
    return 2;
}

// Reads the words from left to right and stops at the first error or help request, so nothing is
// written until every word has been accepted. Options and the output path may come in any order,
// and a repeated option keeps its last value.
int synth_command(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    SynthOptions o;
    std::optional<std::string_view> output;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" counts as a path, and after "--" so does a word with a leading dash. An empty
        // word also lands here, which keeps arg[0] from reading an empty view.
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            if (output) return fail(err, "more than one output path given");
            output = arg;
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            out << kSynthUsage;
            return 0;
        }
        std::string_view name = arg;
        std::optional<std::string_view> value;
        // Splits at the first '=' only, so a value may contain more of them. "--seed=" gives an
        // empty value rather than none, so it fails in the parser and does not take the next word.
        if (const auto eq = arg.find('='); eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const bool known = name == "--seed" || name == "--files" || name == "--language-strings" ||
                           name == "--size" || name == "--compressed-share" ||
                           name == "--block-size" || name == "--fan-out";
        // Tested before a value is fetched, so an unknown option at the end is reported as unknown
        // and not as lacking a value.
        if (!known) return fail(err, "unknown option '" + std::string(name) + "'");
        if (!value) {
            if (i + 1 == args.size()) return fail(err, std::string(name) + " needs a value");
            // Takes the next word whatever it looks like and steps i past it. In "--seed --files
            // 5" the seed's value is "--files", which is then refused as a number.
            value = args[++i];
        }
        const std::string bad = "invalid value '" + std::string(*value) + "' for " + std::string(name);
        constexpr std::uint64_t u32max = std::numeric_limits<std::uint32_t>::max();
        if (name == "--seed") {
            const auto v = parse_uint(*value, std::numeric_limits<std::uint64_t>::max());
            if (!v) return fail(err, bad + ": expected an unsigned integer");
            o.seed = *v;
        } else if (name == "--size") {
            const auto v = parse_size(*value);
            if (!v) return fail(err, bad + ": expected bytes, optionally with K, M or G");
            o.target_size = *v;
        } else if (name == "--compressed-share") {
            const auto v = parse_share(*value);
            if (!v) return fail(err, bad + ": expected a number from 0 to 1");
            o.compressed_share = *v;
        } else {
            // The remaining options are 32-bit, and this limit makes the narrowing cast below
            // lossless: 4294967296 is refused instead of turning into 0.
            const auto v = parse_uint(*value, u32max);
            if (!v) return fail(err, bad + ": expected an unsigned integer");
            const auto n = static_cast<std::uint32_t>(*v);
            if (name == "--files") o.files = n;
            if (name == "--language-strings") o.language_strings = n;
            if (name == "--block-size") o.block_size = n;
            if (name == "--fan-out") o.fan_out = n;
        }
    }
    if (!output) return fail(err, "no output path given");
    // Runs after the loop because only then are all options, defaults included, final.
    if (auto ok = validate(o); !ok) return fail(err, ok.error());

    auto summary = synthesize(o, std::string(*output));
    if (!summary) return fail(err, summary.error());
    out << "wrote " << *output << ": " << summary->archive_bytes << " bytes, " << summary->files
        << " files (" << summary->compressed << " compressed); " << summary->language_strings
        << " LanguageString records, " << summary->total_chars << " total chars\n";
    // The stream's state tells whether the summary could be written; the archive has already been
    // made by then.
    return out ? 0 : 1;
}

}  // namespace

int run(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        err << kUsage;
        return 2;
    }
    if (args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
        out << kUsage;
        return 0;
    }
    if (args[0] == "synth") return synth_command(args.subspan(1), out, err);
    err << "kestrune-dat: error: unknown command '" << args[0] << "'\n\n" << kUsage;
    return 2;
}

}  // namespace kestrune_tool
