// strings: every language string, as text, JSON lines or a gettext PO file.
#include "commands.hpp"
#include "commands/command.hpp"
#include "selection.hpp"
#include "translation.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/writer.hpp>

#include <sys/stat.h>
#include <memory>

namespace kestrune_dat_tool {

using kestrune_dat::DatFileType;

namespace {

// What strings writes.
enum class StringsFormat { Text, Json, Po, Pot };
// What a run works from once the arguments agree. The parser fills archive, select, json and fill
// directly; run_strings sets format, output and lang, where nullopt means the option was not
// given.
struct StringsOptions {
    std::string archive;
    SelectionArgs select;
    bool json = false;
    StringsFormat format = StringsFormat::Text;
    bool fill = false;                  // --po: each translation is the text itself
    std::optional<std::string> output;  // --po/--pot: the file to write; "-" or none is standard output
    std::optional<std::string> lang;    // --po: the translation's language, LL or LL_CC
};

// The archive and the language strings the selection chooses; nullopt once
// a bad selection or an archive that does not open is reported (status 2).
struct ChosenStrings {
    kestrune_dat::DatDatabase db;
    Selected chosen;
};
// Shared by both output paths. The selection is parsed first, so a bad one is reported without
// opening the archive.
std::optional<ChosenStrings> choose_strings(const CommandIo& io, const StringsOptions& o) {
    const auto selection = Selection::parse(io, o.select);
    if (!selection) return std::nullopt;
    auto db = open_archive(io, o.archive);
    if (!db) return std::nullopt;
    Selected chosen = select(io, *db, *selection, DatFileType::LanguageString);
    return ChosenStrings{std::move(*db), std::move(chosen)};
}

// Prints one line for each string. One that cannot be read costs only its own line: of three
// identifiers with one bad, two are printed and the status is kExitSomeFailed.
int strings_command(const CommandIo& io, const StringsOptions& o) {
    const auto strings = choose_strings(io, o);
    if (!strings) return kExitUsage;
    const kestrune_dat::DatDatabase& db = strings->db;
    // A selector that matched nothing makes the run fail in part, even when every string found is
    // printed.
    bool failed = strings->chosen.unmatched > 0;
    for (const std::uint32_t id : strings->chosen.ids) {
        const auto record = read_language_string(db, id);
        if (!record) {
            io.file_failure(id, record.error());
            failed = true;
            continue;
        }
        if (o.json) {
            io.out << json_lines_entry(id, record->record.text) << '\n';
        } else {
            // Only this form passes through escape_for_terminal; json_lines_entry gets the text as
            // read, so the same string can look different in the two outputs.
            io.out << hex_id(id) << ' ' << kestrune::escape_for_terminal(record->record.text) << '\n';
        }
    }
    return failed ? kExitSomeFailed : kExitOk;
}

// --po and --pot: a gettext PO file or template.
int strings_po_command(const CommandIo& io, const StringsOptions& o) {
    // Tested before the archive is opened, so an unusable language is refused without reading
    // anything. A template never gets here with a language, since run_strings accepts --lang only
    // with --po.
    if (o.lang && !plural_forms(*o.lang)) {
        return io.usage_error("--lang '" + kestrune::escape_for_terminal(*o.lang) +
                              "': expected LL or LL_CC of a language whose plural rule is known (" +
                              known_plural_languages() + ")");
    }
    // The PO file would replace the archive it is made from.
    if (struct stat in{}, out{}; o.output && *o.output != "-" && o.archive != "-" &&
                                 ::stat(o.archive.c_str(), &in) == 0 && ::stat(o.output->c_str(), &out) == 0 &&
                                 in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
        // Equal device and inode numbers mean one file however it is spelled: for a.dat, ./a.dat
        // or a link to it ends here too. An output that does not exist yet fails its stat and
        // passes.
        return io.usage_error("-o " + kestrune::escape_for_terminal(*o.output) +
                              " is the archive itself; name another file for the PO file");
    }
    const auto strings = choose_strings(io, o);
    if (!strings) return kExitUsage;
    const kestrune_dat::DatDatabase& db = strings->db;
    bool failed = strings->chosen.unmatched > 0;

    PoWriter file(o.archive, o.lang, o.format == StringsFormat::Pot);
    for (const std::uint32_t id : strings->chosen.ids) {
        // Reads the stored form, not just the decoded record as strings_command does, because
        // stored_encoding needs the raw bytes.
        const auto stored = read_stored_string(db, id);
        if (!stored) {
            io.file_failure(id, stored.error());
            failed = true;
            continue;
        }
        file.add(id, stored->record.text, stored_encoding(stored->bytes), o.fill);
    }

    // Output is touched only after finish succeeds, so an error here leaves an existing output
    // file as it was.
    auto bytes = file.finish();
    if (!bytes) return io.usage_error("cannot write the PO file: " + bytes.error());
    if (o.output && *o.output != "-") {
        // Whole or not at all: a temporary file renamed into place.
        if (auto written = kestrune_dat::write_file(*o.output, *bytes); !written) {
            return io.usage_error("cannot write " + kestrune::escape_for_terminal(*o.output) + ": " +
                                  describe(written.error()));
        }
    } else {
        io.out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    }
    // Strings that could not be read are missing from the output, which is written all the same;
    // the status is the sign that it is incomplete.
    return failed ? kExitSomeFailed : kExitOk;
}

// The values as given, checked together once the line has parsed.
struct StringsArgs {
    StringsOptions o;
    bool po = false, pot = false;
    std::string output, lang;
    // Option handles, kept for their count(): an empty output or lang string cannot tell an option
    // left out from one given an empty value.
    CLI::Option* output_opt = nullptr;
    CLI::Option* lang_opt = nullptr;
};

int run_strings(const CommandIo& io, StringsArgs& a) {
    StringsOptions& strings = a.o;
    // Counts the formats asked for: --json with --po makes 2 and is refused, while 0 means plain
    // text.
    if (int(a.po) + int(a.pot) + int(strings.json) > 1) {
        return io.usage_error("--json, --po and --pot cannot be used together");
    }
    // Also refuses --fill with --pot, whose translations stay empty.
    if (strings.fill && !a.po) return io.usage_error("--fill goes with --po");
    if (a.lang_opt->count() > 0) {
        if (!a.po) return io.usage_error("--lang goes with --po (a template has no language)");
        strings.lang = a.lang;
    }
    if (a.output_opt->count() > 0) {
        if (!a.po && !a.pot) return io.usage_error("-o goes with --po or --pot");
        strings.output = a.output;
    }
    if (a.po || a.pot) {
        // At most one of the two flags is set by now, so not --po means --pot.
        strings.format = a.po ? StringsFormat::Po : StringsFormat::Pot;
        return strings_po_command(io, strings);
    }
    return strings_command(io, strings);
}

}  // namespace

CommandRun add_strings(CLI::App& command, CommandContext& context) {
    // The parser stores into this object after add_strings returns, and the callback's copy of the
    // pointer keeps it alive. The option handles belong to command, which must therefore still
    // exist when the callback runs.
    auto a = std::make_shared<StringsArgs>();
    add_archive(command, a->o.archive);
    add_selection(&command, a->o.select);
    command.add_flag("--json", a->o.json, "one JSON object a line, text unescaped");
    command.add_flag("--po", a->po, "a gettext PO file: msgctxt the identifier, msgid the text");
    command.add_flag("--pot", a->pot, "a gettext template: as --po, every translation empty");
    command.add_flag("--fill", a->o.fill, "with --po, each translation is the text itself");
    a->output_opt =
        command.add_option("-o,--output", a->output, "with --po or --pot, the file to write (replaced whole)")
            ->type_name("FILE");
    a->lang_opt =
        command.add_option("--lang", a->lang, "with --po, the translation's language: its Language and Plural-Forms")
            ->type_name("LL[_CC]");
    add_reporting(command, context.reporting, false);
    return [a](const CommandIo& io) { return run_strings(io, *a); };
}

}  // namespace kestrune_dat_tool
