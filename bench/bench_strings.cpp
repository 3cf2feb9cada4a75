// A translator's round trip on 20,000 language strings: exporting a PO file
// against strings --json on the same archive, and importing 20,000 changed
// translations against building an archive of the same records.
#include "archive_arg.hpp"
#include "figures.hpp"

#include "cli.hpp"

#include <kestrune/hex_id.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/writer.hpp>

#include <gettext-po.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// main fills the two paths from the flags and prepare() sets up the rest before anything is
// registered, so the benchmarks share these globals without building them inside a timed loop.
std::string g_archive;                            // --archive=, language strings only
std::string g_dir;                                // --dir=, scratch
std::string g_copy;                               // the archive the imports change
std::string g_po[2];                              // two translations of every record
std::vector<kestrune_dat::WriterFile> g_records;  // the first translation's records
po_file_t g_exported = nullptr;                   // the export, as libgettextpo holds it

// Runs the command-line tool inside this process, so the timings hold no process start. Its error
// text is kept aside and printed only when the status is not 0; callers must check that status.
int tool(const std::vector<std::string_view>& args, std::ostringstream& out) {
    std::ostringstream err;
    // Drops the previous run's output; without this the text would pile up in the caller's stream
    // from one iteration to the next.
    out.str({});
    const int status = kestrune_dat_tool::run(args, out, err, kestrune_dat_tool::Console{});
    if (status != 0) std::fprintf(stderr, "bench_strings: %s\n", err.str().c_str());
    return status;
}

void strings_json(benchmark::State& state) {
    std::ostringstream out;
    for (auto _ : state) {
        if (tool({"strings", g_archive, "--json"}, out) != 0) return state.SkipWithError("strings --json failed");
        // str() copies the whole output within the timed loop. strings_po does the same, so the
        // cost falls on both sides of their ratio.
        benchmark::DoNotOptimize(out.str().size());
    }
}

void strings_po(benchmark::State& state) {
    std::ostringstream out;
    for (auto _ : state) {
        if (tool({"strings", g_archive, "--po", "--fill"}, out) != 0) return state.SkipWithError("strings --po failed");
        benchmark::DoNotOptimize(out.str().size());
    }
}

// Each round imports the other translation, so every record changes.
void import_strings(benchmark::State& state) {
    // The imports go to g_copy, which leaves g_archive with the original text for the two export
    // benchmarks to read.
    std::ostringstream out;
    std::size_t round = 0;
    for (auto _ : state) {
        if (tool({"import-strings", g_copy, g_po[round % 2]}, out) != 0) {
            return state.SkipWithError("import-strings failed");
        }
        ++round;
    }
}

void build_records(benchmark::State& state) {
    for (auto _ : state) {
        // The image is built in memory and released at the end of each iteration; this loop writes
        // no file.
        auto image = kestrune_dat::build_archive(g_records, kestrune_dat::WriterOptions{});
        if (!image) return state.SkipWithError("build_archive failed");
        benchmark::DoNotOptimize(image->data());
    }
}

// Makes one PO string literal, outer quotes included. A quote or backslash gets a backslash first
// and is then added itself by the last branch, while a newline or tab becomes a two-character
// escape. So the three characters a, quote, newline come out as "a\"\n". Other bytes pass
// unchanged, which keeps UTF-8 sequences whole.
std::string po_quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out + '"';
}

// libgettextpo alone, on the same files: the floor under export and import.
// The files are valid, so an error here ends the benchmark.
void po_fatal(int severity, po_message_t, const char*, std::size_t, std::size_t, int, const char* text) {
    if (severity == PO_SEVERITY_WARNING) return;
    std::fprintf(stderr, "bench_strings: libgettextpo: %s\n", text);
    std::abort();
}
// libgettextpo calls this one for a problem that involves two messages. Only the first text is
// printed; the severity is passed on, so warnings are let through here too.
void po_fatal2(int severity, po_message_t, const char*, std::size_t, std::size_t, int, const char* text, po_message_t,
               const char*, std::size_t, std::size_t, int, const char*) {
    po_fatal(severity, nullptr, nullptr, 0, 0, 0, text);
}
const po_xerror_handler kPoFatal = {po_fatal, po_fatal2};

void gettext_write(benchmark::State& state) {
    const std::string path = g_dir + "/written.po";
    for (auto _ : state) {
        // g_exported was parsed once in prepare(), so only the writing is timed; each iteration
        // overwrites the same file.
        if (po_file_write(g_exported, path.c_str(), &kPoFatal) == nullptr) return state.SkipWithError("write failed");
    }
}

void gettext_read(benchmark::State& state) {
    for (auto _ : state) {
        po_file_t file = po_file_read(g_po[0].c_str(), &kPoFatal);
        if (file == nullptr) return state.SkipWithError("read failed");
        // Each read allocates a new file object, so it is freed within the loop, and the freeing
        // counts in the time.
        po_file_free(file);
    }
}

// Two PO files whose every translation differs from the text and from the
// other file's, and the records of the first, stored as the archive stores them.
bool prepare() {
    auto db = kestrune_dat::DatDatabase::open(g_archive);
    if (!db) return false;
    std::string po[2];
    // The entry with an empty msgid is the PO header; its charset makes libgettextpo take the text
    // as UTF-8.
    for (auto& p : po) p = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    for (const std::uint32_t id : db->sorted_ids()) {
        auto bytes = db->get_file(id);
        if (!bytes) return false;
        auto record = kestrune_dat::LanguageString::parse(*bytes);
        // The emptiness test must come before front() and back(), which need at least one
        // character. Gettext's checks want msgid and msgstr to agree on a leading newline, and the
        // prefix added below would break that. A record skipped here is missing from both PO files
        // and from g_records, so the three stay matched.
        if (!record || record->id != id || record->text.empty() || record->text.front() == '\n' ||
            record->text.back() == '\n') {
            continue;
        }
        for (int k = 0; k < 2; ++k) {
            // "Yes" becomes "T: Yes" in the first file and "U: Yes" in the second.
            const std::string translation = (k == 0 ? "T: " : "U: ") + record->text;
            // PO entries are told apart by context and msgid together, so the identifier as
            // context keeps records with the same text from being duplicates.
            po[k] += "msgctxt \"" + kestrune::hex_id(id) + "\"\nmsgid " + po_quote(record->text) + "\nmsgstr " +
                     po_quote(translation) + "\n\n";
            if (k != 0) continue;
            auto encoded = kestrune_dat::encode_language_string(kestrune_dat::LanguageString{id, translation},
                                                                text_encoding::Encoding::Utf8);
            if (!encoded) return false;
            // The compressed flag is carried over from the record's entry in the source archive.
            g_records.push_back({id, std::move(*encoded), db->find(id)->is_compressed(), 0, 0, 0});
        }
    }
    for (int k = 0; k < 2; ++k) {
        g_po[k] = g_dir + (k == 0 ? "/t.po" : "/u.po");
        // The temporary stream closes at the end of this statement, so the file is flushed before
        // anything reads it.
        std::ofstream(g_po[k], std::ios::binary) << po[k];
    }
    std::ostringstream out;
    const std::string exported = g_dir + "/exported.po";
    // Same flags as strings_po, so gettext_write handles the same content as the export it is
    // compared with.
    if (tool({"strings", g_archive, "--po", "--fill", "-o", exported}, out) != 0) return false;
    g_exported = po_file_read(exported.c_str(), &kPoFatal);
    g_copy = g_dir + "/strings.dat";
    std::error_code ec;
    // Overwriting discards a copy that an earlier run's imports have changed.
    std::filesystem::copy_file(g_archive, g_copy, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
}

}  // namespace

int main(int argc, char** argv) {
    g_dir = kestrune_bench::take_flag(argc, argv, "--dir");
    g_archive = kestrune_bench::take_flag(argc, argv, "--archive");
    if (g_dir.empty() || g_archive.empty()) {
        std::fprintf(stderr, "usage: bench_strings --dir=SCRATCH --archive=STRINGS.dat [benchmark flags]\n");
        return 2;
    }
    // Must precede the benchmarks, which use the records, files and parsed export it leaves in the
    // globals.
    if (!prepare()) {
        std::fprintf(stderr, "bench_strings: cannot prepare the translations of %s\n", g_archive.c_str());
        return 1;
    }
    std::fprintf(stderr, "bench_strings: %zu records\n", g_records.size());
    // Wall-clock time, here and below, so that waiting for files counts as well as processor time.
    benchmark::RegisterBenchmark("strings/json", strings_json)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("strings/po_fill", strings_po)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("strings/import_all_changed", import_strings)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("strings/build_archive_same_records", build_records)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("strings/gettext_write_alone", gettext_write)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("strings/gettext_read_alone", gettext_read)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    // The figures find benchmarks by their registered names, so a name must change in both places.
    // Each gives the measured one, then its baseline: an export of 200 ms against 100 ms of JSON
    // is a ratio of 2.0, the first target.
    return kestrune_bench::run_with_figures(
        argc, argv,
        {
            {"export a PO file vs strings --json, same archive", "strings/po_fill", "strings/json",
             kestrune_bench::Metric::Time, 2.0, false},
            {"import every record changed vs build_archive of the same records", "strings/import_all_changed",
             "strings/build_archive_same_records", kestrune_bench::Metric::Time, 3.0, false},
            // What the export and the import add to libgettextpo's own work.
            {"export a PO file vs libgettextpo writing the same file", "strings/po_fill", "strings/gettext_write_alone",
             kestrune_bench::Metric::Time, 1.5, false},
            {"import every record changed vs libgettextpo reading the same file", "strings/import_all_changed",
             "strings/gettext_read_alone", kestrune_bench::Metric::Time, 2.0, false},
        });
}
