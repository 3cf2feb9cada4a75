// import-strings: translations from a PO or JSON-lines file into the
// archive's language strings, in one change.
#include "commands.hpp"
#include "commands/command.hpp"
#include "progress.hpp"
#include "translation.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/editor.hpp>

#include <sys/stat.h>
#include <algorithm>
#include <memory>

namespace kestrune_dat_tool {

using kestrune_dat::DatFileType;

namespace {

// Checks a file of translations entry by entry against the archive's current strings and stages
// the ones that differ. import_strings_command reads, sorts and checks the whole file before it
// opens the archive, so an unusable file never gets that far. Each entry then ends in one of six
// counters, which decide at the end whether the staged records are committed, what the summary
// says and which exit status is returned. A dry run takes the same path without an edit target.
// add_import_strings declares the options and returns the function that runs the command.
constexpr std::string_view kImportStringsFooter =
    "An entry replaces its record when its translation is not empty, not fuzzy and not the\n"
    "record's text already; its msgctxt names the record (0xXXXXXXXX). An entry whose msgid is\n"
    "not the record's current text is stale: it was made against another text (run msgmerge\n"
    "with a new template); --accept-stale takes it. The record keeps its encoding when that can\n"
    "hold the new text, and becomes UTF-8 otherwise; it stays compressed when it was. Every\n"
    "other file keeps its bytes. All of it is one change: an interruption leaves the archive as\n"
    "it was.\n"
    "\n"
    "Exit status: 0 when every entry was used; 1 when some were stale or rejected (an identifier\n"
    "the archive has no language string for, a plural entry, a NUL in the translation): nothing\n"
    "is changed then, unless --partial commits the accepted entries; 2 when the file cannot be\n"
    "read or parsed, or holds two entries for one identifier: nothing is changed then.\n";

// output and dry_run exclude each other; the function returned by add_import_strings refuses the
// pair before the command starts.
struct ImportStringsOptions {
    std::string archive;
    std::string file;  // .jsonl, .json or .ndjson: JSON lines; anything else: PO
    bool dry_run = false;
    bool accept_stale = false;          // take entries made against another text
    bool partial = false;               // commit the accepted entries when others are rejected
    std::optional<std::string> output;  // -o: change a copy written there
};

// The result is kExitSomeFailed when any entry was stale or rejected, even if --partial committed
// the others. A failed commit returns its own status, without a summary.
int import_strings_command(const CommandIo& io, const ImportStringsOptions& o) {
    // The changed copy would replace the translator's file.
    if (struct stat file{}, out{}; o.output && ::stat(o.file.c_str(), &file) == 0 &&
                                   ::stat(o.output->c_str(), &out) == 0 && file.st_dev == out.st_dev &&
                                   file.st_ino == out.st_ino) {
        return io.usage_error("-o " + kestrune::escape_for_terminal(*o.output) +
                              " is the file of translations; name another file for the changed archive");
    }
    // The file first: one that cannot be used changes nothing.
    auto read = read_translations(o.file);
    if (!read) {
        // One error line per problem gettext found.
        std::string_view rest = read.error();
        // Cuts the text at newlines. For "a\nb" the first pass reports "a" and removes two
        // characters, the second finds no newline, reports "b" and leaves nothing. Both min calls
        // keep the last line within bounds, and a newline at the end adds no empty message.
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            io.usage_error(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        return kExitUsage;
    }
    std::vector<TranslationEntry>& entries = *read;
    // Brings entries for one identifier together. Those without an identifier sort as 0, ahead of
    // the nonzero ones, and the stable sort keeps equal keys in file order.
    std::stable_sort(entries.begin(), entries.end(), [](const TranslationEntry& a, const TranslationEntry& b) {
        return a.id.value_or(0) < b.id.value_or(0);
    });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        // Both must have an identifier, so two entries without one are not duplicates. The state
        // is not looked at: a fuzzy entry and a translated one for the same record still stop the
        // import.
        if (entries[i].id && entries[i - 1].id && *entries[i].id == *entries[i - 1].id) {
            return io.usage_error(kestrune::escape_for_terminal(o.file) + ": " + hex_id(*entries[i].id) +
                                  " has more than one entry; nothing imported");
        }
    }

    // Held from before the reading of the current texts to the commit: no
    // other writer changes them in between.
    std::optional<EditTarget> target;
    if (!o.dry_run) {
        auto opened = EditTarget::open(io, o.archive, o.output);
        if (!opened) return kExitUsage;
        target.emplace(std::move(*opened));
    }
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;

    // Every entry adds to exactly one of these, so after the loop their sum is the number of
    // entries.
    std::uint64_t replaced = 0, unchanged = 0, untranslated = 0, fuzzy = 0, stale = 0, rejected = 0;
    Progress progress(io.err, io.progress(), io.console.columns, entries.size(), "importing");
    // Names the entry by its identifier or, if it has none, by its place in the file. The caller
    // must still leave the entry, since this only reports and counts.
    const auto reject = [&](const TranslationEntry& e, std::string_view why) {
        progress.note("kestrune-dat " + std::string(io.command) + ": " + (e.id ? hex_id(*e.id) : e.where) + ": " +
                      std::string(why));
        ++rejected;
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        progress.update(i);
        const TranslationEntry& e = entries[i];
        // continue goes to the next entry of the outer loop, while break leaves only the switch,
        // so just translated entries reach the code below. A rejected entry carries its reason in
        // text.
        switch (e.state) {
            case TranslationEntry::State::Rejected: reject(e, e.text); continue;
            case TranslationEntry::State::Untranslated: ++untranslated; continue;
            case TranslationEntry::State::Fuzzy: ++fuzzy; continue;
            case TranslationEntry::State::Translated: break;
        }
        // Needs every entry in the Translated state to have an identifier.
        const std::uint32_t id = *e.id;
        const kestrune_dat::DatFileEntry* entry = db->find(id);
        if (entry == nullptr) {
            reject(e, "no such file in the archive");
            continue;
        }
        // Runs before the record is read, so that bytes of another file type are not decoded as a
        // string.
        if (type_of(*db, id) != DatFileType::LanguageString) {
            reject(e, "not a language string (" + std::string(type_of(*db, id).name()) + ")");
            continue;
        }
        const auto stored = read_stored_string(*db, id);
        if (!stored) {
            reject(e, stored.error());
            continue;
        }
        // A translation of another text (the record changed since the file
        // was made, and msgmerge was not run) is not this record's.
        if (e.source && *e.source != stored->record.text && !o.accept_stale) {
            progress.note("kestrune-dat " + std::string(io.command) + ": " + hex_id(id) +
                          ": stale: translated from another text than the record's (msgmerge the file with a new "
                          "template, or --accept-stale)");
            ++stale;
            continue;
        }
        // Compares decoded text, not bytes, so a record with the same text is not rewritten merely
        // to change its encoding.
        if (stored->record.text == e.text) {
            ++unchanged;
            continue;
        }
        // The stored encoding when it carries the text, UTF-8 otherwise.
        const text_encoding::Encoding was = stored_encoding(stored->bytes);
        const kestrune_dat::LanguageString next{id, e.text};
        text_encoding::Encoding now = was;
        // If the stored encoding cannot hold the text, a second try uses UTF-8, and now records
        // the switch for the dry-run line. Only when that fails as well is the entry rejected.
        auto encoded = kestrune_dat::encode_language_string(next, was);
        if (!encoded) {
            now = text_encoding::Encoding::Utf8;
            encoded = kestrune_dat::encode_language_string(next, now);
        }
        if (!encoded) {
            reject(e, encoded.error().display());
            continue;
        }
        // Counted before staging so that a dry run, which leaves the loop body just below, counts
        // the same way. A failed put takes it back.
        ++replaced;
        if (o.dry_run) {
            // The sizes are those of the encoded records, not of the texts. The encoding is shown
            // as a change only when it had to switch.
            std::string line = hex_id(id) + ": would be replaced (" + std::string(text_encoding::name(was));
            if (now != was) line += " -> " + std::string(text_encoding::name(now));
            line += ", " + std::to_string(stored->bytes.size()) + " -> " + std::to_string(encoded->size()) + " bytes)";
            // Removes the progress display first, as both streams may go to one terminal and the
            // line would run into it.
            progress.clear();
            io.out << line << '\n';
            continue;
        }
        kestrune_dat::PutOptions put;
        // Carries over how the record was stored and its metadata, so that the replacement changes
        // only the string.
        put.compress = entry->is_compressed();
        put.extra_flags = entry->bit_flags;
        put.timestamp = entry->timestamp;
        put.version = entry->version;
        // Dereferencing target is valid here because a dry run, the one case where it is empty,
        // has already continued.
        if (auto staged = target->editor().put(id, *encoded, put); !staged) {
            // Moves the entry from replaced to rejected, which also makes it block the commit
            // unless --partial is given.
            --replaced;
            reject(e, describe(staged.error()));
        } else if (io.reporting.verbose) {
            progress.clear();
            io.out << hex_id(id) << ": replaced\n";
        }
    }
    progress.finish(entries.size());
    const bool problems = stale + rejected > 0;
    // All or nothing, as import: a file with stale or rejected entries
    // changes nothing unless --partial asks for the rest.
    const bool commit_now = target && (!problems || o.partial);
    if (commit_now) {
        if (const int status = target->commit(io); status != kExitOk) return status;
    }
    const std::string counts = std::to_string(unchanged) + " unchanged, " + std::to_string(untranslated) +
                               " untranslated, " + std::to_string(fuzzy) + " fuzzy, " + std::to_string(stale) +
                               " stale, " + std::to_string(rejected) + " rejected";
    // A dry run has no target to ask for its name, so the name comes from the ARCHIVE argument.
    const std::string shown = target ? kestrune::escape_for_terminal(target->shown()) : archive_name(o.archive);
    if (!io.reporting.quiet) {
        if (o.dry_run) {
            io.out << "dry run, " << shown << " not changed: " << replaced << " would be replaced, " << counts << '\n';
        } else if (!commit_now) {
            // Says "would be replaced" because the staged entries were not committed.
            io.out << shown << " not changed: " << replaced << " would be replaced, " << counts
                   << "; --partial imports the accepted entries\n";
        } else {
            io.out << shown << ": " << replaced << " replaced, " << counts << '\n';
        }
    }
    // Quiet reporting hides the summary but does not affect this status.
    return problems ? kExitSomeFailed : kExitOk;
}

}  // namespace

CommandRun add_import_strings(CLI::App& command, CommandContext& context) {
    struct Args {
        ImportStringsOptions o;
        std::string output;
        CLI::Option* output_opt = nullptr;
    };
    // Shared with the returned function because the parser writes into these fields after this
    // function has ended.
    auto a = std::make_shared<Args>();
    command.footer(std::string(kImportStringsFooter));
    command.add_option("ARCHIVE", a->o.archive, "the archive (.dat) to change")->required()->option_text(" ");
    command.add_option("FILE", a->o.file, "a PO file, or JSON lines as strings --json prints them (.jsonl)")
        ->required()
        ->option_text(" ");
    command.add_flag("-n,--dry-run", a->o.dry_run, "list what would change; change nothing");
    command.add_flag("--accept-stale", a->o.accept_stale, "take entries whose msgid is not the record's current text");
    command.add_flag("--partial", a->o.partial, "commit the accepted entries when others are rejected");
    a->output_opt =
        command.add_option("-o,--output", a->output, "change a copy written to OUT; ARCHIVE stays as it is")
            ->type_name("OUT");
    add_reporting(command, context.reporting, true);
    return [a](const CommandIo& io) {
        if (a->output_opt->count() > 0) {
            // Checked when the command runs, once both options are known, and before any file is
            // read.
            if (a->o.dry_run) return io.usage_error("-o writes a changed copy; a dry run writes nothing");
            a->o.output = a->output;
        }
        return import_strings_command(io, a->o);
    };
}

}  // namespace kestrune_dat_tool
