// strings --po/--pot and import-strings through the built tool, with gettext's
// own msgfmt and msgmerge as the clients of the files it writes.
#include "tool_fixture.hpp"

#include <kestrune/hex_id.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/editor.hpp>
#include <text_encoding/decode.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <parity_process.hpp>
#include <test_support/process.hpp>

#include <map>

namespace kestrune_dat_tool {
namespace {

using namespace testing;
using kestrune::hex_id;
using test_support::ProcessResult;
using test_support::run_process;
using text_encoding::Encoding;

// Goes through a child process, so status, out and err are what a shell user would get; run_cli in
// the fixture runs a command line inside the test process instead.
ProcessResult tool(const std::vector<std::string>& args) { return run_process(KESTRUNE_DAT_EXE, args); }

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before a child process opens it. Binary mode and the view's explicit length let NUL bytes and
// bare \n through unchanged.
void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A synth archive with extra language strings that hold what PO files make
// awkward, in every encoding, stored raw and compressed.
fs::path awkward_archive(const TempDir& dir) {
    // The checks here are EXPECT with an early return because ASSERT macros need a function that
    // returns void. After a failed open the caller still gets a path, to an archive without the
    // extra records.
    const fs::path archive = dir / "s.dat";
    const ProcessResult synth = tool({"synth", archive.string(), "--files", "300", "--language-strings", "120"});
    EXPECT_EQ(synth.status, 0) << synth.err;
    // The explicit length 17 (3 + the NUL + 13) keeps the text whole; converted from a plain
    // literal it would end after "nul".
    const std::string texts[] = {
        std::string("nul\0in the middle", 17),
        "line one\nline two\ttabbed \"quoted\" back\\slash \\x41 \\\\",
        "\x1B[31mred\x1B[0m bell\x07 cr\r\n del\x7F c1\xC2\x85\xC2\x9F end\x01",
        "\xF0\x9F\x97\xA1 astral and \xCE\xBB \x02 \xC3\xA9",
        "\n leading and trailing newline\n",
    };
    auto editor = kestrune_dat::DatEditor::open(archive);
    EXPECT_TRUE(editor.has_value());
    if (!editor) return archive;
    // Identifiers run on through encodings and texts, five per encoding: UTF-8 takes 0x31F00000 to
    // 04, UTF-16LE 05 to 09, UTF-16BE 0A to 0E, and windows-1252 starts at 0F. The export test
    // looks for 0x31F0000A by name, so adding a text or reordering the encodings means changing it
    // there too.
    std::uint32_t id = 0x31F00000;
    for (const Encoding e : {Encoding::Utf8, Encoding::Utf16Le, Encoding::Utf16Be, Encoding::Windows1252}) {
        for (const std::string& text : texts) {
            auto bytes = kestrune_dat::encode_language_string({id, text}, e);
            if (!bytes) continue;  // windows-1252 lacks the astral characters
            kestrune_dat::PutOptions put;
            // Five texts per encoding is an odd number, so the parity shifts from one encoding to
            // the next: the first text is compressed as UTF-8 (0x31F00000) and raw as UTF-16LE
            // (0x31F00005).
            put.compress = id % 2 == 0;
            EXPECT_TRUE(editor->put(id, *bytes, put).has_value());
            // Advances after a successful put, so a text the encoding cannot hold leaves no gap in
            // the identifiers.
            ++id;
        }
    }
    EXPECT_TRUE(editor->commit().has_value());
    return archive;
}

// The compiled catalogue is thrown away, as the verdict is in the status. --statistics prints its
// counts to standard error, so err is not empty even for a good file; a test that wants silence
// has to call msgfmt itself.
ProcessResult msgfmt_check(const fs::path& po) {
    return run_process("msgfmt", {"--check", "--statistics", "-o", "/dev/null", po.string()});
}

// Identifier to text, as strings --json prints them.
std::map<std::uint32_t, std::string> texts_of(const fs::path& archive) {
    const ProcessResult r = tool({"strings", archive.string(), "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::map<std::uint32_t, std::string> texts;
    std::istringstream in(r.out);
    // One JSON object per line. A line that does not parse throws, which ends the calling test as
    // a failure.
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line);
        // The identifier is a string such as "0x31000010"; std::stoul in base 16 accepts the 0x
        // prefix. As the map is ordered, tests that walk it meet the records in rising identifier
        // order.
        texts[static_cast<std::uint32_t>(std::stoul(j["id"].get<std::string>(), nullptr, 16))] = j["text"];
    }
    return texts;
}

// Every file's stored bytes and entry, to see what a change left alone.
struct Stored {
    std::string bytes;
    bool compressed;
    // Compares the flag as well as the bytes, so a record written back with the same content but a
    // different compression counts as changed.
    friend bool operator==(const Stored&, const Stored&) = default;
};
// A failed open is recorded and gives an empty map; a later .at() on it then throws instead of
// comparing nothing with nothing.
std::map<std::uint32_t, Stored> stored_files(const fs::path& archive) {
    std::map<std::uint32_t, Stored> files;
    auto db = kestrune_dat::DatDatabase::open(archive);
    EXPECT_TRUE(db.has_value());
    if (!db) return files;
    for (const std::uint32_t id : db->sorted_ids()) {
        auto bytes = db->get_file(id);
        EXPECT_TRUE(bytes.has_value());
        // The identifier comes from sorted_ids() of the same open database, which is why find() is
        // dereferenced without a check.
        if (bytes) files[id] = {std::string(bytes->begin(), bytes->end()), db->find(id)->is_compressed()};
    }
    return files;
}

// Steps over the 4-byte identifier and a packed length whose first byte tells its own width: below
// 0x80 one byte, 0x80 to 0xBF two, from 0xC0 four. With 0x85 at offset 4 the text starts at offset
// 6, and a 20-byte record leaves 14 bytes for it. The record must hold at least the identifier and
// the length, since the subtraction is unsigned.
Encoding encoding_of(const std::string& record) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(record.data());
    const std::size_t packed = p[4] < 0x80 ? 1 : p[4] < 0xC0 ? 2 : 4;
    return kestrune_dat::language_string_encoding(std::span(p + 4 + packed, record.size() - 4 - packed)).first;
}

// A PO string literal, as a translator's editor writes one.
std::string po_quote(std::string_view text) {
    // Escapes quote, backslash, newline and tab, and copies other bytes as they are, UTF-8
    // included. Other control characters would reach the file raw, so the caller leaves out
    // records that hold them.
    std::string out = "\"";
    for (const char c : text) {
        // Adds just the backslash; the character itself follows from the last branch below. The
        // four characters \x41 therefore become \\x41, which gettext reads back as the same four.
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

// Exports the awkward archive both ways and has msgfmt judge each file. The filled PO is then
// imported into the archive it came from, where each translation equals its source, so the import
// must find nothing to do.
TEST(TranslateStrings, FilledExportImportsBackWithoutRewritingAnything) {
    TempDir dir;
    const fs::path archive = awkward_archive(dir);
    const std::string before = read_all(archive);
    const auto texts = texts_of(archive);

    for (const std::string_view mode : {"--pot", "--po"}) {
        const fs::path po = dir / "out.po";
        std::vector<std::string> args = {"strings", archive.string(), std::string(mode), "-o", po.string()};
        // --fill goes with --po alone; together with --pot the program refuses it, as a later test
        // checks.
        if (mode == "--po") args.push_back("--fill");
        const ProcessResult exported = tool(args);
        ASSERT_EQ(exported.status, 0) << exported.err;
        const ProcessResult check = msgfmt_check(po);
        EXPECT_EQ(check.status, 0) << check.err;
        const std::string po_text = read_all(po);
        EXPECT_NE(po_text.find("\"Content-Type: text/plain; charset=UTF-8\\n\""), std::string::npos);
        // 0x31F0000A is the first awkward text, the one with the NUL, in UTF-16BE: ten records of
        // the two earlier encodings come before it. It shows the encoding note and the note on
        // controls in one entry.
        EXPECT_NE(po_text.find("#. encoding: UTF-16BE\n#. controls written as \\xHH, backslashes doubled\n"
                               "msgctxt \"0x31F0000A\"\n"),
                  std::string::npos)
            << "an entry with controls says how they are written";
        // A template carries no translations, so there is nothing to import from it.
        if (mode == "--pot") continue;
        // The counts come from texts.size(), not from a fixed number, because the synth archive
        // decides how many records there are. The record with empty text has an empty msgstr too,
        // which gettext counts as untranslated.
        EXPECT_NE(check.err.find(std::to_string(texts.size() - 1) + " translated messages, 1 untranslated"),
                  std::string::npos)
            << check.err << "(one text is empty)";

        const ProcessResult imported = tool({"import-strings", archive.string(), po.string()});
        EXPECT_EQ(imported.status, 0) << imported.err;
        EXPECT_EQ(imported.out, archive.string() + ": 0 replaced, " + std::to_string(texts.size() - 1) +
                                    " unchanged, 1 untranslated, 0 fuzzy, 0 stale, 0 rejected\n");
        // Compared inside EXPECT_TRUE so that a failure does not print two whole binary archives.
        EXPECT_TRUE(read_all(archive) == before) << "nothing rewritten";
    }
}

// Builds a PO file by hand from the archive's own texts, imports it first as a dry run and then
// for real, and compares texts, stored bytes, compression and encodings with those from before.
// The parity program then reads the result as an independent check.
TEST(TranslateStrings, TranslationReplacesOnlyChangedRecordsAndParityStillPasses) {
    TempDir dir;
    const fs::path archive = awkward_archive(dir);
    const auto texts = texts_of(archive);
    const auto files_before = stored_files(archive);

    // Every third record gets a new text; one windows-1252 record gets a
    // character windows-1252 lacks, one entry stays fuzzy.
    std::string po = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    // Starts as the old texts and is overwritten just for records whose translation should be
    // taken. Whatever is skipped or fuzzy below is thereby expected to keep its text.
    std::map<std::uint32_t, std::string> expected = texts;
    // Zero means not chosen yet; the two ASSERT_NE after the loop make sure that the archive
    // offered a candidate for each.
    std::uint32_t widened = 0, fuzzy = 0;
    std::size_t n = 0;
    for (const auto& [id, text] : texts) {
        std::string translation = text;
        // The && stops before n++ for 0x31000010, so that record is not counted. Of the others,
        // those numbered 0, 3, 6 and so on are changed.
        const bool change = id != 0x31000010 && n++ % 3 == 0;  // the parity check knows 0x31000010's text
        if (change) {
            const bool w1252 = encoding_of(files_before.at(id).bytes) == Encoding::Windows1252;
            // The literal is split because b and e are hexadecimal digits: in one piece, the \x9C
            // escape would swallow them. The first character exists in windows-1252, so this text
            // alone does not force a record out of that encoding.
            translation =
                "\xC3\x9C"
                "bersetzt: " +
                std::to_string(id);
            // msgfmt wants a translation to begin and end with a newline as its msgid does.
            if (!text.empty() && text.front() == '\n') translation.insert(0, "\n");
            // The first changed windows-1252 record with text gets a Greek letter and an astral
            // character, neither of which windows-1252 has. It is the one record expected to
            // change encoding.
            if (w1252 && widened == 0 && !text.empty()) {
                translation += " \xCE\xBB\xF0\x9F\x90\x89";
                widened = id;
            } else if (!w1252 && fuzzy == 0) {
                fuzzy = id;
            }
            // Has to come after the widening suffix; added earlier, the newline would end up in
            // the middle and msgfmt would refuse the entry.
            if (!text.empty() && text.back() == '\n') translation += '\n';
        }
        // The length 7 keeps the closing NUL in the set of characters searched for; without it,
        // records whose only control is a NUL would slip through to po_quote. U+0085 is looked for
        // apart because it takes two bytes in UTF-8, and find_first_of matches single bytes.
        if (text.empty() || text.find_first_of(std::string("\x01\x02\x07\x1B\x7F\r\0", 7)) != std::string::npos ||
            text.find("\xC2\x85") != std::string::npos) {
            continue;  // the awkward records (and the empty one, msgid "" being the header's) stay untranslated
        }
        // The fuzzy entry has a new msgstr in the file, but the import must pass over it, so its
        // old text stays the expected one.
        if (change && id != fuzzy) expected[id] = translation;
        // Records that are not changed are written too, with msgstr equal to msgid, so the import
        // also meets entries it should count as unchanged.
        po += (id == fuzzy ? "#, fuzzy\n" : "") + std::string("msgctxt \"") + hex_id(id) + "\"\nmsgid " +
              po_quote(text) + "\nmsgstr " + po_quote(translation) + "\n\n";
    }
    ASSERT_NE(widened, 0u);
    ASSERT_NE(fuzzy, 0u);
    write_text(dir / "de.po", po);
    // Checks the hand-made file first, so that a mistake in it does not look like a fault of the
    // import.
    ASSERT_EQ(msgfmt_check(dir / "de.po").status, 0) << msgfmt_check(dir / "de.po").err;

    const std::string before = read_all(archive);
    const ProcessResult dry = tool({"import-strings", archive.string(), (dir / "de.po").string(), "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    // The dry run already has to announce the change of encoding, so a translator can see it
    // before anything is written.
    EXPECT_NE(dry.out.find(hex_id(widened) + ": would be replaced (windows-1252 -> UTF-8, "), std::string::npos)
        << dry.out;
    EXPECT_TRUE(read_all(archive) == before) << "a dry run writes nothing";

    const ProcessResult imported = tool({"import-strings", archive.string(), (dir / "de.po").string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_NE(imported.out.find(" 1 fuzzy, 0 stale, 0 rejected\n"), std::string::npos) << imported.out;
    // Compares the complete maps, so a record that vanished, appeared or changed by accident fails
    // here as well.
    EXPECT_EQ(texts_of(archive), expected);

    const auto files_after = stored_files(archive);
    ASSERT_EQ(files_after.size(), files_before.size());
    for (const auto& [id, was] : files_before) {
        const Stored& now = files_after.at(id);
        // Holds for replaced records too: an import keeps the raw or compressed form it finds.
        EXPECT_EQ(now.compressed, was.compressed) << hex_id(id);
        // Files missing from expected are not language strings. They, and the records whose text
        // stays the same, must keep their bytes exactly.
        if (expected.count(id) == 0 || expected.at(id) == texts.at(id)) {
            EXPECT_TRUE(now == was) << hex_id(id) << " keeps its bytes";
            continue;
        }
        const Encoding old_encoding = encoding_of(was.bytes);
        // A replaced record stays in its old encoding as long as that can hold the new text; the
        // widened one falls back to UTF-8.
        EXPECT_EQ(encoding_of(now.bytes), id == widened ? Encoding::Utf8 : old_encoding) << hex_id(id);
    }

    // Counts characters, not bytes, to match the total that the parity program prints: the first
    // letter of the new texts is two bytes in UTF-8 but counts as one. The sum runs over the texts
    // expected after the import.
    std::uint64_t chars = 0;
    for (const auto& [id, text] : expected) chars += text_encoding::count_scalar_values(text);
    const ProcessResult parity = parity_e2e::run_parity({"--show-output"}, archive.string());
    EXPECT_EQ(parity.status, 0) << parity.out << parity.err;
    EXPECT_NE(parity.out.find("Parsed " + std::to_string(expected.size()) + " LanguageString records, " +
                              std::to_string(chars) + " total chars"),
              std::string::npos)
        << parity.out;
}

// Takes a filled PO from the old archive, changes a copy of that archive, and lets msgmerge carry
// the entries over to the new template. The merged file must import without complaint and without
// writing, since the entries still valid repeat the archive's own texts.
TEST(TranslateStrings, MsgmergedTranslationOfANewArchiveImportsCleanly) {
    TempDir dir;
    const fs::path old_archive = awkward_archive(dir);
    ASSERT_EQ(tool({"strings", old_archive.string(), "--po", "--fill", "-o", (dir / "old.po").string()}).status, 0);

    // The new version: two records gone, one added, one with a new text.
    const fs::path archive = dir / "new.dat";
    fs::copy_file(old_archive, archive);
    // Read before the edits, so the identifiers picked from it below are those of records the old
    // PO file has entries for.
    const auto texts = texts_of(archive);
    // Three neighbours in identifier order, the sixth to the eighth record: two to remove and one
    // to edit. The archive must hold at least eight language strings.
    auto it = std::next(texts.begin(), 5);
    const std::uint32_t gone1 = it->first, gone2 = std::next(it)->first, edited = std::next(it, 2)->first;
    {
        // The block ends the editor's life before the tool opens the same file in another process.
        auto editor = kestrune_dat::DatEditor::open(archive);
        ASSERT_TRUE(editor.has_value());
        ASSERT_TRUE(editor->remove(gone1).has_value());
        ASSERT_TRUE(editor->remove(gone2).has_value());
        ASSERT_TRUE(editor->put(0x31EEEEEE, language_string(0x31EEEEEE, "A new quest")).has_value());
        ASSERT_TRUE(editor->put(edited, language_string(edited, "An edited line")).has_value());
        ASSERT_TRUE(editor->commit().has_value());
    }
    ASSERT_EQ(tool({"strings", archive.string(), "--pot", "-o", (dir / "new.pot").string()}).status, 0);
    // msgmerge takes the old translations first and the new template second. Swapped, it would
    // merge the other way round and keep the old archive's entries.
    const ProcessResult merge = run_process("msgmerge", {"--quiet", "-o", (dir / "merged.po").string(),
                                                         (dir / "old.po").string(), (dir / "new.pot").string()});
    ASSERT_EQ(merge.status, 0) << merge.err;
    EXPECT_EQ(msgfmt_check(dir / "merged.po").status, 0);
    // The #~ mark turns an entry into a comment, so removed records do not reach the import as
    // unknown identifiers.
    EXPECT_NE(read_all(dir / "merged.po").find("#~ msgctxt \"" + hex_id(gone1) + "\""), std::string::npos)
        << "a removed record's entry is obsolete";

    const std::string before = read_all(archive);
    const ProcessResult imported = tool({"import-strings", archive.string(), (dir / "merged.po").string()});
    EXPECT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.err, "");
    // The added and the edited record come out of msgmerge either empty or fuzzy, and neither kind
    // is written. How they divide is msgmerge's matter, so the counts after this one are not
    // checked.
    EXPECT_NE(imported.out.find(": 0 replaced, "), std::string::npos) << imported.out;
    EXPECT_TRUE(read_all(archive) == before);
}

TEST(TranslateStrings, BadFilesAreRefusedAndLeaveTheArchiveAlone) {
    TempDir dir;
    const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
    const std::string before = read_all(archive);
    const std::string header = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    const std::string good = "msgctxt \"0x31000010\"\nmsgid \"Hello, world\"\nmsgstr \"Hallo, Welt\"\n\n";
    // Status 2 stands for a file that is refused as a whole, for its syntax, charset, domain or
    // repeated identifiers; status 1 for a file that reads well but has an entry the archive
    // cannot take. The message is looked for anywhere in standard error.
    const struct {
        std::string name;
        std::string content;
        int status;
        std::string message;
    } cases[] = {
        {"syntax.po", header + good + "msgctxt \"0x31000011\"\nmsgid \"x\"\nmsgstr \"unterminated\n", 2,
         "syntax.po:11: end-of-line within string"},
        {"dupctx.po", header + good + good, 2, "dupctx.po:9: duplicate message definition"},
        {"dupid.po", header + good + "msgctxt \"0x31000010\"\nmsgid \"other\"\nmsgstr \"Salut\"\n", 2,
         "0x31000010 has more than one entry; nothing imported"},
        {"plural.po", header + "msgctxt \"0x31000010\"\nmsgid \"a\"\nmsgid_plural \"b\"\nmsgstr[0] \"c\"\n", 1,
         "0x31000010: has plural forms, but a record holds one text"},
        {"unknown.po", header + "msgctxt \"0x31000099\"\nmsgid \"a\"\nmsgstr \"b\"\n", 1,
         "0x31000099: no such file in the archive"},
        {"other.po", header + "msgctxt \"0x01000001\"\nmsgid \"a\"\nmsgstr \"b\"\n", 1,
         "0x01000001: not a language string"},
        {"latin1.po",
         "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\nmsgctxt \"0x31000010\"\n"
         "msgid \"a\"\nmsgstr \"caf\xE9\"\n",
         2, "latin1.po:6:12: invalid multibyte sequence"},
        // gettext reads the syntax as ASCII; UTF-16 would turn "ab" into one other character.
        {"utf16.po",
         "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-16\\n\"\n\nmsgctxt \"0x31000010\"\n"
         "msgid \"Hello, world\"\nmsgstr \"Hallo, Welt!\"\n",
         2, "utf16.po: charset UTF-16 is not a superset of ASCII"},
        {"domain.po", header + "domain \"other\"\n\n" + good, 2,
         "domain.po: holds the domain \"other\"; import-strings reads the default domain only\n"},
        {"bad.jsonl", "{\"id\": \"0x31000010\", \"text\": \"x\"}\n{\"id\": 1\n", 2, "bad.jsonl:2: "},
        {"twice.jsonl", "{\"id\": \"0x31000010\", \"text\": \"x\"}\n{\"id\": \"0x31000010\", \"text\": \"y\"}\n", 2,
         "0x31000010 has more than one entry"},
    };
    // The cases share one archive, which works because each must leave it byte for byte as it was,
    // even where a good entry comes before the bad one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(dir / c.name, c.content);
        const ProcessResult r = tool({"import-strings", archive.string(), (dir / c.name).string()});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(read_all(archive) == before);
    }
}

TEST(TranslateStrings, JsonLinesImportKeepsEncodingAndCompression) {
    TempDir dir;
    const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
    const ProcessResult listed = tool({"strings", archive.string(), "--json"});
    ASSERT_EQ(listed.status, 0);
    std::string lines = listed.out;
    const std::string from = "\"Hello, world\"";
    // Replaces the JSON literal with its quotes, so the new value carries JSON escapes of its own:
    // \" and \n in the file become a quote and a newline in the record. If the literal were not
    // found, replace() would throw and end the test.
    lines.replace(lines.find(from), from.size(), "\"Grüß dich, \\\"Welt\\\"\\n\"");
    write_text(dir / "t.jsonl", lines);
    const auto files_before = stored_files(archive);

    const ProcessResult r = tool({"import-strings", archive.string(), (dir / "t.jsonl").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    // The sample archive has two language strings: the edited 0x31000010, and 0x31000011, whose
    // exported line goes back in untouched.
    EXPECT_EQ(r.out, archive.string() + ": 1 replaced, 1 unchanged, 0 untranslated, 0 fuzzy, 0 stale, 0 rejected\n");
    const auto files_after = stored_files(archive);
    EXPECT_EQ(texts_of(archive).at(0x31000010), "Grüß dich, \"Welt\"\n");
    // The fixture writes the sample strings with a UTF-8 mark, and the replacement has to keep it,
    // as its letters outside ASCII depend on it.
    EXPECT_EQ(encoding_of(files_after.at(0x31000010).bytes), Encoding::Utf8);
    EXPECT_TRUE(files_after.at(0x31000011) == files_before.at(0x31000011));
    EXPECT_TRUE(files_after.at(0x31000011).compressed);
}

TEST(TranslateStrings, ExportOptionsThatDoNotGoTogetherAreRefused) {
    TempDir dir;
    const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
    // The last case gives -o without --po or --pot. It is the one that names x.po, which must not
    // appear even though the path could be written.
    const std::vector<std::vector<std::string>> cases = {
        {"strings", archive.string(), "--po", "--pot"},
        {"strings", archive.string(), "--pot", "--fill"},
        {"strings", archive.string(), "--json", "--po"},
        {"strings", archive.string(), "-o", (dir / "x.po").string()},
    };
    for (const auto& args : cases) {
        // Run in this process, which is enough to see the options refused; args[2], the first
        // option after the archive, names the case on failure.
        const CliRun r = run_cli(args);
        EXPECT_EQ(r.status, 2) << args[2];
        EXPECT_FALSE(fs::exists(dir / "x.po"));
    }
}

// The translator's round: a --lang export that msgfmt passes without a
// word, a record whose text changes meanwhile, and the entry made against
// the old text caught as stale until msgmerge has been run.
TEST(TranslateStrings, LanguageExportPassesMsgfmtAndStaleEntriesAreCaught) {
    TempDir dir;
    const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
    const fs::path po = dir / "de.po";
    const ProcessResult exported = tool({"strings", archive.string(), "--po", "--lang", "de_AT", "-o", po.string()});
    ASSERT_EQ(exported.status, 0) << exported.err;
    // Not msgfmt_check, because its --statistics would write to standard error, which has to stay
    // empty here.
    const ProcessResult strict = run_process("msgfmt", {"--check", "-o", "/dev/null", po.string()});
    EXPECT_EQ(strict.status, 0);
    EXPECT_EQ(strict.err, "") << "msgfmt warns on the export";
    std::string text = read_all(po);
    // The dates are matched just as far as the century, so the test does not depend on the day it
    // runs.
    for (const std::string_view field :
         {"\"Language: de_AT\\n\"", "\"Plural-Forms: nplurals=2; plural=(n != 1);\\n\"", "\"POT-Creation-Date: 20",
          "\"PO-Revision-Date: 20", "\"X-Generator: kestrune-dat "}) {
        EXPECT_NE(text.find(field), std::string::npos) << field;
    }
    const ProcessResult pot = tool({"strings", archive.string(), "--pot", "-o", (dir / "old.pot").string()});
    ASSERT_EQ(pot.status, 0) << pot.err;
    EXPECT_TRUE(read_all(dir / "old.pot").starts_with("#, fuzzy\nmsgid \"\"\n")) << "a template's header is fuzzy";

    const std::string entry = "msgid \"Hello, world\"\nmsgstr \"\"\n";
    ASSERT_NE(text.find(entry), std::string::npos);
    // Plays the translator: fills in one empty msgstr and leaves 0x31000011 untranslated, which
    // accounts for the "1 untranslated" in the results below.
    text.replace(text.find(entry), entry.size(), "msgid \"Hello, world\"\nmsgstr \"Hallo, Welt\"\n");
    write_text(po, text);
    {
        auto editor = kestrune_dat::DatEditor::open(archive);
        ASSERT_TRUE(editor.has_value());
        // One added exclamation mark is enough: the msgid in de.po no longer equals the record's
        // text.
        ASSERT_TRUE(editor->put(0x31000010, language_string(0x31000010, "Hello, world!")).has_value());
        ASSERT_TRUE(editor->commit().has_value());
    }
    // Taken after the edit, so the comparisons below are against the changed archive and not the
    // one first exported.
    const std::string before = read_all(archive);
    const ProcessResult stale = tool({"import-strings", archive.string(), po.string()});
    // One stale entry blocks the whole import with status 1. The summary then says "would be
    // replaced", and the archive stays as it is.
    EXPECT_EQ(stale.status, 1);
    EXPECT_TRUE(stale.err.starts_with("kestrune-dat import-strings: 0x31000010: stale: ")) << stale.err;
    EXPECT_EQ(stale.out, archive.string() +
                             " not changed: 0 would be replaced, 0 unchanged, 1 untranslated, 0 fuzzy, 1 stale, 0 "
                             "rejected; --partial imports the accepted entries\n");
    EXPECT_TRUE(read_all(archive) == before);

    // Taken when asked, into a copy: the archive itself stays as it is.
    const fs::path copy = dir / "copy.dat";
    const ProcessResult taken =
        tool({"import-strings", archive.string(), po.string(), "--accept-stale", "-o", copy.string()});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_EQ(texts_of(copy).at(0x31000010), "Hallo, Welt");
    EXPECT_TRUE(read_all(archive) == before);

    // msgmerge against the new template marks the entry fuzzy; once the
    // translator has looked at it, it imports.
    ASSERT_EQ(tool({"strings", archive.string(), "--pot", "-o", (dir / "new.pot").string()}).status, 0);
    const fs::path merged = dir / "merged.po";
    const ProcessResult merge =
        run_process("msgmerge", {"--quiet", "-o", merged.string(), po.string(), (dir / "new.pot").string()});
    ASSERT_EQ(merge.status, 0) << merge.err;
    const ProcessResult fuzzy = tool({"import-strings", archive.string(), merged.string()});
    // A fuzzy entry is passed over and counted, but unlike a stale one it is no error, so the
    // status is 0.
    EXPECT_EQ(fuzzy.status, 0) << fuzzy.err;
    EXPECT_EQ(fuzzy.out,
              archive.string() + ": 0 replaced, 0 unchanged, 1 untranslated, 1 fuzzy, 0 stale, 0 rejected\n");
    EXPECT_TRUE(read_all(archive) == before);
    std::string reviewed = read_all(merged);
    // Searching for the flag together with the msgctxt line picks this entry's flag and not
    // another one in the file.
    const std::string flag = "#, fuzzy\nmsgctxt \"0x31000010\"\n";
    ASSERT_NE(reviewed.find(flag), std::string::npos) << reviewed;
    // Nine characters are "#, fuzzy" and its newline; the msgctxt line after it stays. Removing
    // the flag is how a translator accepts an entry.
    reviewed.erase(reviewed.find(flag), 9);
    write_text(merged, reviewed);
    const ProcessResult done = tool({"import-strings", archive.string(), merged.string()});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(texts_of(archive).at(0x31000010), "Hallo, Welt");
}

// Each case puts one doubtful entry, often next to a good one, into a fresh archive. Status,
// message and the text of 0x31000010 afterwards show whether the good entry was held back with it.
TEST(TranslateStrings, TranslationsThatWouldGoWrongSilentlyAreRefused) {
    const std::string header = "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    // Pastes its arguments in without escaping. "cut\\0short" thus reaches the file as a PO
    // escape, while the std::string built with length 9 puts a real NUL byte there. The msgid "x"
    // is not the record's text either, yet the complaint expected is the one about the NUL.
    const auto entry = [](std::string_view ctxt, std::string_view msgid, std::string_view msgstr) {
        return "msgctxt \"" + std::string(ctxt) + "\"\nmsgid \"" + std::string(msgid) + "\"\nmsgstr \"" +
               std::string(msgstr) + "\"\n\n";
    };
    const std::string good = entry("0x31000010", "Hello, world", "Hallo, Welt");
    std::string not_po;
    // Far more bad lines than the reader will report, to show that it gives up after 20 errors.
    for (int i = 0; i < 500; ++i) not_po += "this is { not : a PO file\n";
    const struct {
        std::string name;
        std::string content;
        std::vector<std::string> options;
        int status;
        std::string message;     // in standard error
        // Tells all or nothing from partial: one rejected entry keeps "Hello, world" in place,
        // while --partial lets "Hallo, Welt" in and still returns 1.
        std::string text_after;  // 0x31000010's text afterwards
    } cases[] = {
        {"raw-nul.po",
         header + good + entry("0x31000011", "x", std::string("cut\0short", 9)),
         {},
         1,
         "0x31000011: the translation holds a NUL character",
         "Hello, world"},
        {"escaped-nul.po",
         header + good + entry("0x31000011", "x", "cut\\0short"),
         {},
         1,
         "0x31000011: the translation holds a NUL character",
         "Hello, world"},
        {"hex-nul.po",
         header + good + entry("0x31000011", "x", "cut\\x00short"),
         {},
         1,
         "0x31000011: the translation holds a NUL character",
         "Hello, world"},
        // gettext joins a msgctxt written in pieces and undoes its escapes.
        {"split-context.po",
         header + good + "msgctxt \"\"\n\"0x3100\" \"0011\"\nmsgid \"x\"\nmsgstr \"cut\\0short\"\n",
         {},
         1,
         "0x31000011: the translation holds a NUL character",
         "Hello, world"},
        {"escaped-context.po",
         header + good + "msgctxt\n\"\\x30x3100\\060011\"\nmsgid \"x\"\nmsgstr \"cut\\0short\"\n",
         {},
         1,
         "0x31000011: the translation holds a NUL character",
         "Hello, world"},
        // gettext keeps an escape's low byte: 0x100 and octal 400 are NUL.
        {"wide-hex-nul.po",
         header + good + entry("0x31000011", "x", "cut\\x100short"),
         {},
         1,
         "0x31000011: the translation holds a NUL character",
         "Hello, world"},
        {"wide-octal-nul.po",
         header + good + entry("0x31000011", "x", "cut\\400short"),
         {},
         1,
         "0x31000011: the translation holds a NUL character",
         "Hello, world"},
        {"partial.po",
         header + good + entry("0x31000011", "x", "cut\\0short"),
         {"--partial"},
         1,
         "0x31000011: the translation holds a NUL character",
         "Hallo, Welt"},
        {"bad-escaped-msgid.po",
         header + "#. controls written as \\xHH, backslashes doubled\n" +
             entry("0x31000010", "Hello, \\\\q world", "Hallo, Welt"),
         {},
         1,
         "0x31000010: stale: ",
         "Hello, world"},
        {"bom.po", "\xEF\xBB\xBF" + header + good, {}, 0, "", "Hallo, Welt"},
        {"bad-id.po",
         header + good + entry("0xZZ", "x", "y"),
         {},
         1,
         "0xZZ: msgctxt is not an identifier (0x and up to 8 hexadecimal digits, or a decimal number below 2^32)",
         "Hello, world"},
        {"not-po.po", not_po, {}, 2, "not-po.po: too many errors; stopped after 20\n", "Hello, world"},
        {"twice.jsonl",
         "{\"id\": \"0x31000010\", \"text\": \"a\", \"text\": \"b\"}\n",
         {},
         2,
         "twice.jsonl:1: the key \"text\" is given more than once",
         "Hello, world"},
        {"stale.jsonl",
         "{\"id\": \"0x31000010\", \"text\": \"a\", \"source\": \"Hello\"}\n",
         {},
         1,
         "0x31000010: stale: ",
         "Hello, world"},
        {"fresh.jsonl", "{\"id\": \"0x31000010\", \"text\": \"a\", \"source\": \"Hello, world\"}\n", {}, 0, "", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory and archive for each case, since some of them do change the archive and
        // would spoil the starting text for the next.
        TempDir dir;
        const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
        write_text(dir / c.name, c.content);
        std::vector<std::string> args = {"import-strings", archive.string(), (dir / c.name).string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ProcessResult r = tool(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // An empty message is found in any string, so the check above proves nothing for the cases
        // that succeed; they must leave standard error empty.
        if (c.message.empty()) {
            EXPECT_EQ(r.err, "");
        }
        // At most 20 errors and the line that says the reading stopped.
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 21) << r.err;
        EXPECT_EQ(texts_of(archive).at(0x31000010), c.text_after);
        // None of the cases holds an acceptable entry for this record, so its text must be the
        // same after each of them, --partial included.
        EXPECT_EQ(texts_of(archive).at(0x31000011), "two\nlines \x1B[31mred\xC2\x9B caf\xC3\xA9");
    }
}

// Every refusal must come as status 2 with a single line on standard error and nothing on standard
// output, and before any file is touched.
TEST(TranslateStrings, LanguageAndCopyOptionsThatCannotWorkAreRefused) {
    TempDir dir;
    const fs::path archive = write_archive(dir, "a.dat", build(sample_files()));
    // A valid file of translations, so a refusal can be due to the options alone.
    write_text(dir / "t.jsonl", "{\"id\": \"0x31000010\", \"text\": \"a\"}\n");
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"strings", archive.string(), "--po", "--lang", "xx"},
         "kestrune-dat strings: error: --lang 'xx': expected LL or LL_CC of a language whose plural rule is known ("},
        {{"strings", archive.string(), "--po", "--lang", "fr-FR"}, "kestrune-dat strings: error: --lang 'fr-FR'"},
        {{"strings", archive.string(), "--pot", "--lang", "fr"},
         "kestrune-dat strings: error: --lang goes with --po (a template has no language)\n"},
        {{"strings", archive.string(), "--pot", "-o", archive.string()},
         "kestrune-dat strings: error: -o " + archive.string() + " is the archive itself"},
        {{"import-strings", archive.string(), (dir / "t.jsonl").string(), "-n", "-o", (dir / "x.dat").string()},
         "kestrune-dat import-strings: error: -o writes a changed copy; a dry run writes nothing\n"},
        {{"import-strings", archive.string(), (dir / "t.jsonl").string(), "-o", (dir / "t.jsonl").string()},
         "kestrune-dat import-strings: error: -o " + (dir / "t.jsonl").string() + " is the file of translations"},
        {{"import-strings", archive.string(), (dir / "t.jsonl").string(), "-o", archive.string()},
         "kestrune-dat import-strings: error: -o " + archive.string() + " is the archive itself"},
    };
    const std::string before = read_all(archive);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CliRun r = run_cli(c.args);
        EXPECT_EQ(r.status, 2);
        // Compared from the first character on, so the command named in the message counts too;
        // what follows the given part is left open.
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Two cases name the archive as the output and one names the translations, so both inputs are
    // read back to show that neither was overwritten or truncated. x.dat belongs to the dry run,
    // which must not create it.
    EXPECT_TRUE(read_all(archive) == before);
    EXPECT_EQ(read_all(dir / "t.jsonl"), "{\"id\": \"0x31000010\", \"text\": \"a\"}\n");
    EXPECT_FALSE(fs::exists(dir / "x.dat"));
}

}  // namespace
}  // namespace kestrune_dat_tool
