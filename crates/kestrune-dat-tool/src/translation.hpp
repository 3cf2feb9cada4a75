// Translations as files: the gettext PO files strings --po and --pot write,
// and the PO and JSON-lines files import-strings reads.
#pragma once

#include <kestrune/compat.hpp>
#include <text_encoding/decode.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_dat_tool {

// gettext's Plural-Forms value for a language (LL or LL_CC); nullopt for a
// malformed code or a language without a known rule.
std::optional<std::string_view> plural_forms(std::string_view lang);
// The languages plural_forms() knows, separated by spaces, for messages.
std::string known_plural_languages();

// A PO file being written: its header, then one entry a language string.
class PoWriter {
public:
    // The header names the archive; a template (pot) keeps xgettext's
    // placeholders, and lang gives Language and Plural-Forms.
    PoWriter(const std::string& archive, const std::optional<std::string>& lang, bool pot);
    PoWriter(const PoWriter&) = delete;
    PoWriter& operator=(const PoWriter&) = delete;
    ~PoWriter();

    // msgctxt the identifier, msgid the text, msgstr the text itself when
    // fill (empty otherwise); an extracted comment names the encoding the
    // record stores its text in.
    void add(std::uint32_t id, const std::string& text, text_encoding::Encoding stored_as, bool fill);
    // The file's bytes, as libgettextpo writes it; nothing can be added after.
    kestrune::expected<std::vector<std::uint8_t>, std::string> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A language string as a JSON line, as strings --json prints it and
// import-strings reads it: {"id": "0x31000010", "text": "..."}.
std::string json_lines_entry(std::uint32_t id, const std::string& text);

// One entry of a translation file, as read.
struct TranslationEntry {
    enum class State { Translated, Untranslated, Fuzzy, Rejected };
    std::string where;  // for messages: the identifier as written, or file:line
    std::optional<std::uint32_t> id;
    State state = State::Translated;
    std::string text;  // the new text, or why the entry is rejected
    // The text the translation was made against (a PO entry's msgid), when
    // the file says.
    std::optional<std::string> source;
};

// The entries of a translation file: JSON lines when it is named .jsonl,
// .json or .ndjson, a PO file otherwise. The error is why the file cannot be
// used, a line a problem.
kestrune::expected<std::vector<TranslationEntry>, std::string> read_translations(const std::string& path);

}  // namespace kestrune_dat_tool
