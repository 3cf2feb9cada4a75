// strings --po/--pot and import-strings: an archive's language strings to a
// gettext PO file and back, for translators and their tools.
//
// PO files are read and written by GNU gettext's libgettextpo, so that its
// escaping, line wrapping, obsolete entries and syntax errors are gettext's own.
// An entry's msgctxt is its identifier, so msgmerge matches entries by record.
//
// Controls other than newline and tab do not travel well in a PO file (NUL
// cannot be in one at all, and editors and tools rewrite carriage returns):
// an entry whose text holds any is written with each such control as \xHH
// and each backslash doubled, and says so in an extracted comment
// (kEscapedNote), which msgmerge carries over from the template with the
// msgid. Import undoes the escaping only in entries that carry the note.
#include "commands.hpp"
#include "selection.hpp"

#include <binread/io_error.hpp>
#include <binread/reader.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/editor.hpp>
#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/writer.hpp>
#include <text_encoding/decode.hpp>

#include <gettext-po.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <iconv.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace kestrune_dat_tool {

namespace {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileType;
using kestrune_dat::LanguageString;
using text_encoding::Encoding;

constexpr std::string_view kEncodingNote = "encoding: ";
// No backslash at its end: gettext would join the next line to the comment.
constexpr std::string_view kEscapedNote = "controls written as \\xHH, backslashes doubled";

// Larger than any PO or JSON-lines file of an archive's strings.
constexpr std::uint64_t kMaxInputBytes = std::uint64_t{1} << 31;

// --- libgettextpo --------------------------------------------------------

// libgettextpo reports through a handler that must not return on a fatal
// error: the handler keeps the messages and jumps back to the call, whose
// frame holds nothing that needs destroying.
thread_local std::string* t_po_messages = nullptr;
thread_local std::jmp_buf* t_po_jump = nullptr;

void keep_po_message(int severity, const char* filename, std::size_t lineno, std::size_t column, const char* text) {
    if (t_po_messages == nullptr) return;
    std::string line;
    if (filename != nullptr) {
        line += filename;
        if (lineno != static_cast<std::size_t>(-1)) {
            line += ':' + std::to_string(lineno);
            if (column != static_cast<std::size_t>(-1)) line += ':' + std::to_string(column);
        }
        line += ": ";
    }
    if (severity == PO_SEVERITY_WARNING) line += "warning: ";
    std::string message = text == nullptr ? std::string() : std::string(text);
    while (!message.empty() && message.back() == '\n') message.pop_back();
    line += message;
    *t_po_messages += kestrune::escape_for_terminal(line);
    *t_po_messages += '\n';
}

extern "C" void po_error_handler(int severity, po_message_t, const char* filename, std::size_t lineno,
                                 std::size_t column, int, const char* text) {
    keep_po_message(severity, filename, lineno, column, text);
    if (severity == PO_SEVERITY_FATAL_ERROR && t_po_jump != nullptr) std::longjmp(*t_po_jump, 1);
}

extern "C" void po_error_handler2(int severity, po_message_t, const char* filename1, std::size_t lineno1,
                                  std::size_t column1, int, const char* text1, po_message_t, const char* filename2,
                                  std::size_t lineno2, std::size_t column2, int, const char* text2) {
    keep_po_message(severity == PO_SEVERITY_FATAL_ERROR ? PO_SEVERITY_ERROR : severity, filename1, lineno1, column1,
                    text1);
    // The second half ("this is the location of the first definition") comes
    // without a file or line from the library: it would say nothing.
    if (filename2 != nullptr) keep_po_message(severity, filename2, lineno2, column2, text2);
    if (severity == PO_SEVERITY_FATAL_ERROR && t_po_jump != nullptr) std::longjmp(*t_po_jump, 1);
}

const po_xerror_handler kPoHandler = {po_error_handler, po_error_handler2};

struct PoFileFree {
    void operator()(po_file_t f) const { po_file_free(f); }
};
using PoFile = std::unique_ptr<std::remove_pointer_t<po_file_t>, PoFileFree>;

// Reads a PO file; nullptr when it does not parse. messages gets what
// gettext said, errors and warnings alike.
po_file_t read_po_raw(const char* path, std::string* messages) {
    std::jmp_buf jump;
    t_po_messages = messages;
    t_po_jump = &jump;
    po_file_t volatile file = nullptr;
    if (setjmp(jump) == 0) file = po_file_read(path, &kPoHandler);
    t_po_messages = nullptr;
    t_po_jump = nullptr;
    return file;
}

bool write_po_raw(po_file_t file, const char* path, std::string* messages) {
    std::jmp_buf jump;
    t_po_messages = messages;
    t_po_jump = &jump;
    volatile bool written = false;
    if (setjmp(jump) == 0) written = po_file_write(file, path, &kPoHandler) != nullptr;
    t_po_messages = nullptr;
    t_po_jump = nullptr;
    return written;
}

// --- texts in PO files ---------------------------------------------------

// Byte length of the control (other than newline and tab) at text[i], or 0:
// C0 controls, DEL, and the C1 controls U+0080 to U+009F (C2 80 to C2 9F).
std::size_t control_at(std::string_view text, std::size_t i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) return 1;
    if (b == 0xC2 && i + 1 < text.size()) {
        const auto c = static_cast<std::uint8_t>(text[i + 1]);
        if (c >= 0x80 && c <= 0x9F) return 2;
    }
    return 0;
}

bool has_controls(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (control_at(text, i) != 0) return true;
    }
    return false;
}

std::string escape_controls(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t n = control_at(text, i);
        if (n == 0) {
            if (text[i] == '\\') out += '\\';
            out += text[i];
            continue;
        }
        const auto value = static_cast<std::uint8_t>(n == 1 ? text[i] : text[i + 1]);
        out += "\\x";
        out += kHex[value >> 4];
        out += kHex[value & 0xF];
        i += n - 1;
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Undoes escape_controls(); \xHH stands for U+00HH.
std::optional<std::string> unescape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        if (i + 3 >= text.size() || text[i + 1] != 'x') return std::nullopt;
        const int hi = hex_digit(text[i + 2]);
        const int lo = hex_digit(text[i + 3]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const auto value = static_cast<unsigned>(hi * 16 + lo);
        if (value < 0x80) {
            out += static_cast<char>(value);
        } else {
            out += static_cast<char>(0xC0 | (value >> 6));
            out += static_cast<char>(0x80 | (value & 0x3F));
        }
        i += 3;
    }
    return out;
}

// The encoding a record's bytes store their text in; the bytes have parsed.
Encoding stored_encoding(std::span<const std::uint8_t> record) {
    const std::uint8_t b0 = record[4];
    const std::size_t packed = b0 < 0x80 ? 1 : b0 < 0xC0 ? 2 : 4;
    return kestrune_dat::language_string_encoding(record.subspan(4 + packed)).first;
}

// The bytes of a PO file as libgettextpo writes it.
kestrune::expected<std::vector<std::uint8_t>, std::string> po_bytes(po_file_t file) {
    const int fd = ::memfd_create("kestrune-po", MFD_CLOEXEC);
    if (fd < 0) return kestrune::unexpected(binread::IoError::from_os(errno).display());
    std::string messages;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const bool written = write_po_raw(file, path.c_str(), &messages);
    if (!written) {
        ::close(fd);
        return kestrune::unexpected(messages.empty() ? std::string("libgettextpo wrote nothing") : messages);
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        const int e = errno;
        ::close(fd);
        return kestrune::unexpected(binread::IoError::from_os(e).display());
    }
    auto bytes = read_to_end(fd, kMaxInputBytes, "the PO file is larger than 2 GiB");
    ::close(fd);
    return bytes;
}

std::string header_text(const std::string& archive) {
    std::string name = std::filesystem::path(archive).filename().string();
    if (archive == "-") name = "standard input";
    return "Project-Id-Version: " + kestrune::escape_for_terminal(name) +
           "\n"
           "Report-Msgid-Bugs-To: \n"
           "Last-Translator: \n"
           "Language-Team: \n"
           "Language: \n"
           "MIME-Version: 1.0\n"
           "Content-Type: text/plain; charset=UTF-8\n"
           "Content-Transfer-Encoding: 8bit\n"
           "X-Generator: kestrune-dat\n";
}

// A language-string record with the bytes it is stored as, or why the
// identifier's file is not one that can be exported or replaced.
struct StoredString {
    kestrune_dat::Bytes bytes;
    LanguageString record;
};
kestrune::expected<StoredString, std::string> read_string(const DatDatabase& db, std::uint32_t id) {
    auto bytes = fetch_checked(db, id);
    if (!bytes) return kestrune::unexpected(std::move(bytes).error());
    auto record = LanguageString::parse(*bytes);
    if (!record) return kestrune::unexpected("not a LanguageString record: " + record.error().display());
    if (record->id != id) return kestrune::unexpected("the record names another identifier, " + hex_id(record->id));
    return StoredString{std::move(*bytes), std::move(*record)};
}

}  // namespace

int strings_po_command(const CommandIo& io, const StringsOptions& o) {
    const auto selection = Selection::parse(io, o.select);
    if (!selection) return kExitUsage;
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;
    const Selected chosen = select(io, *db, *selection, DatFileType::LanguageString);
    bool failed = chosen.unmatched > 0;

    const PoFile file(po_file_create());
    const po_message_iterator_t it = po_message_iterator(file.get(), nullptr);
    const po_message_t header = po_message_create();
    po_message_set_msgid(header, "");
    po_message_set_msgstr(header, header_text(o.archive).c_str());
    po_message_insert(it, header);
    std::string note, escaped;
    for (const std::uint32_t id : chosen.ids) {
        const auto stored = read_string(*db, id);
        if (!stored) {
            io.file_failure(id, stored.error());
            failed = true;
            continue;
        }
        note.assign(kEncodingNote);
        note += text_encoding::name(stored_encoding(stored->bytes));
        const std::string* text = &stored->record.text;
        if (has_controls(stored->record.text)) {
            escaped = escape_controls(stored->record.text);
            text = &escaped;
            note += '\n';
            note += kEscapedNote;
        }
        const po_message_t m = po_message_create();
        po_message_set_msgctxt(m, hex_id(id).c_str());
        po_message_set_msgid(m, text->c_str());
        po_message_set_msgstr(m, o.fill ? text->c_str() : "");
        po_message_set_extracted_comments(m, note.c_str());
        po_message_insert(it, m);
    }
    po_message_iterator_free(it);

    auto bytes = po_bytes(file.get());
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
    return failed ? kExitSomeFailed : kExitOk;
}

namespace {

// One entry of a translation file, as read.
struct Entry {
    enum class State { Translated, Untranslated, Fuzzy, Rejected };
    std::string where;  // for messages: the identifier as written, or file:line
    std::optional<std::uint32_t> id;
    State state = State::Translated;
    std::string text;  // the new text, or why the entry is rejected
};

// What a file holds: its entries, or why it cannot be used (status 2).
using Entries = kestrune::expected<std::vector<Entry>, std::string>;

// The charset a PO header declares, or "" when it names none.
std::string header_charset(po_file_t file) {
    // The library hands out a copy of the header, ours to free.
    const std::unique_ptr<char, void (*)(void*)> header(const_cast<char*>(po_file_domain_header(file, nullptr)),
                                                        std::free);
    if (header == nullptr) return {};
    char* type = po_header_field(header.get(), "Content-Type");
    if (type == nullptr) return {};
    std::string value(type);
    std::free(type);
    const auto at = value.find("charset=");
    if (at == std::string::npos) return {};
    std::string charset = value.substr(at + 8);
    charset.erase(std::find_if(charset.begin(), charset.end(), [](char c) { return c == ';' || c == ' '; }),
                  charset.end());
    return charset;
}

bool is_utf8_name(std::string charset) {
    std::transform(charset.begin(), charset.end(), charset.begin(),
                   [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); });
    return charset.empty() || charset == "UTF-8" || charset == "UTF8" || charset == "CHARSET" || charset == "ASCII" ||
           charset == "US-ASCII";
}

// Text in another charset, converted to UTF-8 with the C library's iconv.
std::optional<std::string> to_utf8(iconv_t cd, std::string_view text) {
    std::string out(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* put = out.data();
    std::size_t out_left = out.size();
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (::iconv(cd, &in, &in_left, &put, &out_left) == static_cast<std::size_t>(-1)) return std::nullopt;
    if (::iconv(cd, nullptr, nullptr, &put, &out_left) == static_cast<std::size_t>(-1)) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

Entries read_po_entries(const std::string& path) {
    std::string messages;
    const PoFile file(read_po_raw(path.c_str(), &messages));
    if (!file) return kestrune::unexpected(messages.empty() ? "cannot read " + path : messages);
    // gettext goes on after some errors; any of them makes the file unusable.
    {
        std::string errors;
        std::size_t start = 0;
        while (start < messages.size()) {
            const std::size_t end = messages.find('\n', start);
            const std::string line = messages.substr(start, end - start);
            if (line.find("warning: ") == std::string::npos) errors += line + '\n';
            start = end == std::string::npos ? messages.size() : end + 1;
        }
        if (!errors.empty()) {
            errors.pop_back();
            return kestrune::unexpected(errors);
        }
    }
    const std::string charset = header_charset(file.get());
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    if (!is_utf8_name(charset)) {
        cd = ::iconv_open("UTF-8", charset.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) {
            return kestrune::unexpected(kestrune::escape_for_terminal(path) + ": unknown charset " +
                                        kestrune::escape_for_terminal(charset));
        }
    }
    const std::unique_ptr<void, void (*)(void*)> cd_guard(cd, [](void* p) {
        if (p != reinterpret_cast<void*>(-1)) ::iconv_close(static_cast<iconv_t>(p));
    });

    std::vector<Entry> entries;
    const po_message_iterator_t it = po_message_iterator(file.get(), nullptr);
    const std::unique_ptr<std::remove_pointer_t<po_message_iterator_t>, void (*)(po_message_iterator_t)> it_guard(
        it, po_message_iterator_free);
    const std::string shown = kestrune::escape_for_terminal(path);
    for (po_message_t m = po_next_message(it); m != nullptr; m = po_next_message(it)) {
        if (po_message_is_obsolete(m)) continue;
        const char* ctxt = po_message_msgctxt(m);
        if (ctxt == nullptr && *po_message_msgid(m) == '\0') continue;  // the header
        Entry e;
        e.where = ctxt == nullptr ? "the entry without msgctxt" : kestrune::escape_for_terminal(ctxt);
        if (ctxt != nullptr) e.id = parse_id(ctxt);
        std::string text = po_message_msgstr(m);
        if (cd != reinterpret_cast<iconv_t>(-1)) {
            auto converted = to_utf8(cd, text);
            if (!converted) {
                return kestrune::unexpected(shown + ": the translation of " + e.where + " is not valid " +
                                            kestrune::escape_for_terminal(charset));
            }
            text = std::move(*converted);
        }
        if (!kestrune::utf8_valid(text)) {
            return kestrune::unexpected(shown + ": the translation of " + e.where + " is not valid UTF-8");
        }
        const char* notes = po_message_extracted_comments(m);
        const bool escaped = notes != nullptr && std::string_view(notes).find(kEscapedNote) != std::string_view::npos;
        if (!e.id) {
            e.state = Entry::State::Rejected;
            e.text = "msgctxt is not an identifier (0x and 8 hexadecimal digits)";
        } else if (po_message_msgid_plural(m) != nullptr) {
            e.state = Entry::State::Rejected;
            e.text = "has plural forms, but a record holds one text";
        } else if (text.empty()) {
            e.state = Entry::State::Untranslated;
        } else if (po_message_is_fuzzy(m)) {
            e.state = Entry::State::Fuzzy;
        } else if (!escaped) {
            e.text = std::move(text);
        } else if (auto plain = unescape_controls(text)) {
            e.text = std::move(*plain);
        } else {
            e.state = Entry::State::Rejected;
            e.text = "a backslash in this entry must begin \\\\ or \\xHH (its controls are escaped)";
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

// Lines as strings --json prints them: {"id": "0x31000010", "text": "..."}.
Entries read_json_entries(const std::string& path) {
    const std::string shown = kestrune::escape_for_terminal(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kestrune::unexpected("cannot open " + shown + ": " + binread::IoError::from_os(errno).display());
    auto bytes = read_to_end(fd, kMaxInputBytes, "larger than 2 GiB");
    ::close(fd);
    if (!bytes) return kestrune::unexpected("cannot read " + shown + ": " + bytes.error());
    const std::string_view all(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::vector<Entry> entries;
    std::size_t line_no = 0;
    for (std::size_t start = 0; start < all.size();) {
        std::size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(start, end - start);
        start = end + 1;
        ++line_no;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        const std::string where = shown + ":" + std::to_string(line_no);
        nlohmann::json j;
        try {
            j = nlohmann::json::parse(line);
        } catch (const nlohmann::json::exception& e) {
            return kestrune::unexpected(where + ": " + kestrune::escape_for_terminal(e.what()));
        }
        if (!j.is_object() || !j.contains("id") || !j["id"].is_string() || !j.contains("text") ||
            !j["text"].is_string()) {
            return kestrune::unexpected(where + R"(: expected {"id": "0xXXXXXXXX", "text": "..."})");
        }
        Entry e;
        const std::string id_text = j["id"].get<std::string>();
        e.where = kestrune::escape_for_terminal(id_text);
        e.id = parse_id(id_text);
        if (!e.id) {
            e.state = Entry::State::Rejected;
            e.text = "not an identifier (0x and 8 hexadecimal digits)";
        } else {
            e.text = j["text"].get<std::string>();
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

bool is_json_lines(const std::string& path) {
    const std::string ext = std::filesystem::path(path).extension().string();
    return ext == ".jsonl" || ext == ".json" || ext == ".ndjson";
}

}  // namespace

int import_strings_command(const CommandIo& io, const ImportStringsOptions& o) {
    // The file first: one that cannot be used changes nothing.
    Entries read = is_json_lines(o.file) ? read_json_entries(o.file) : read_po_entries(o.file);
    if (!read) {
        // One error line per problem gettext found.
        std::string_view rest = read.error();
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find('\n'), rest.size());
            io.usage_error(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        return kExitUsage;
    }
    std::vector<Entry>& entries = *read;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.id.value_or(0) < b.id.value_or(0); });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (entries[i].id && entries[i - 1].id && *entries[i].id == *entries[i - 1].id) {
            return io.usage_error(kestrune::escape_for_terminal(o.file) + ": " + hex_id(*entries[i].id) +
                                  " has more than one entry; nothing imported");
        }
    }

    // Held from before the reading of the current texts to the commit: no
    // other writer changes them in between.
    std::optional<kestrune_dat::DatEditor> editor;
    if (!o.dry_run) {
        editor = open_editor(io, o.archive);
        if (!editor) return kExitUsage;
    }
    const auto db = open_archive(io, o.archive);
    if (!db) return kExitUsage;

    std::uint64_t replaced = 0, unchanged = 0, untranslated = 0, fuzzy = 0, rejected = 0;
    const auto reject = [&](const Entry& e, std::string_view why) {
        io.err << "kestrune-dat " << io.command << ": " << (e.id ? hex_id(*e.id) : e.where) << ": " << why << '\n';
        ++rejected;
    };
    for (const Entry& e : entries) {
        switch (e.state) {
            case Entry::State::Rejected: reject(e, e.text); continue;
            case Entry::State::Untranslated: ++untranslated; continue;
            case Entry::State::Fuzzy: ++fuzzy; continue;
            case Entry::State::Translated: break;
        }
        const std::uint32_t id = *e.id;
        const kestrune_dat::DatFileEntry* entry = db->find(id);
        if (entry == nullptr) {
            reject(e, "no such file in the archive");
            continue;
        }
        if (type_of(*db, id) != DatFileType::LanguageString) {
            reject(e, "not a language string (" + std::string(type_of(*db, id).name()) + ")");
            continue;
        }
        const auto stored = read_string(*db, id);
        if (!stored) {
            reject(e, stored.error());
            continue;
        }
        if (stored->record.text == e.text) {
            ++unchanged;
            continue;
        }
        // The stored encoding when it carries the text, UTF-8 otherwise.
        const Encoding was = stored_encoding(stored->bytes);
        const LanguageString next{id, e.text};
        Encoding now = was;
        auto encoded = kestrune_dat::encode_language_string(next, was);
        if (!encoded) {
            now = Encoding::Utf8;
            encoded = kestrune_dat::encode_language_string(next, now);
        }
        if (!encoded) {
            reject(e, encoded.error().display());
            continue;
        }
        ++replaced;
        if (o.dry_run) {
            io.out << hex_id(id) << ": would be replaced (" << text_encoding::name(was);
            if (now != was) io.out << " -> " << text_encoding::name(now);
            io.out << ", " << stored->bytes.size() << " -> " << encoded->size() << " bytes)\n";
            continue;
        }
        kestrune_dat::PutOptions put;
        put.compress = entry->is_compressed();
        put.extra_flags = entry->bit_flags;
        put.timestamp = entry->timestamp;
        put.version = entry->version;
        if (auto staged = editor->put(id, *encoded, put); !staged) {
            --replaced;
            reject(e, describe(staged.error()));
        }
    }
    if (editor && editor->has_changes()) {
        if (const int status = commit(io, *editor, o.archive); status != kExitOk) return status;
    }
    const std::string counts = std::to_string(unchanged) + " unchanged, " + std::to_string(untranslated) +
                               " untranslated, " + std::to_string(fuzzy) + " fuzzy, " + std::to_string(rejected) +
                               " rejected";
    if (!io.reporting.quiet) {
        if (o.dry_run) {
            io.out << "dry run, " << archive_name(o.archive) << " not changed: " << replaced << " would be replaced, "
                   << counts << '\n';
        } else {
            io.out << archive_name(o.archive) << ": " << replaced << " replaced, " << counts << '\n';
        }
    }
    return rejected == 0 ? kExitOk : kExitSomeFailed;
}

}  // namespace kestrune_dat_tool
