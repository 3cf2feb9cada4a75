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
#include "translation.hpp"

#include "archive.hpp"

#include <binread/io_error.hpp>
#include <kestrune/parse_uint.hpp>
#include <kestrune/text.hpp>
#include <kestrune_dat/version.hpp>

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
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <unordered_set>

namespace kestrune_dat_tool {

namespace {

using text_encoding::Encoding;

constexpr std::string_view kEncodingNote = "encoding: ";
// No backslash at its end: gettext would join the next line to the comment.
constexpr std::string_view kEscapedNote = "controls written as \\xHH, backslashes doubled";

// Larger than any PO file the tool writes is allowed to be.
constexpr std::uint64_t kMaxInputBytes = std::uint64_t{1} << 31;
// The most a PO or JSON-lines file given to import-strings may hold: many
// times an archive's strings, and held in memory whole.
constexpr std::uint64_t kMaxTranslationBytes = std::uint64_t{128} << 20;
constexpr std::string_view kTranslationTooLarge = "larger than 128 MiB, the most import-strings reads";
// A file that is not PO at all would give an error a line: gettext's msgfmt
// stops after a few dozen, and so does the import.
constexpr std::size_t kMaxPoErrors = 20;

// --- libgettextpo --------------------------------------------------------

// libgettextpo reports through a handler that must not return on a fatal
// error: the handler keeps the messages and jumps back to the call, whose
// frame holds nothing that needs destroying.
thread_local std::string* t_po_messages = nullptr;
thread_local std::jmp_buf* t_po_jump = nullptr;
// The file's name in messages, when gettext reads it under another.
thread_local const std::string* t_po_name = nullptr;
thread_local std::size_t t_po_errors = 0;

void keep_po_message(int severity, const char* filename, std::size_t lineno, std::size_t column, const char* text) {
    if (t_po_messages == nullptr) return;
    std::string line;
    if (filename != nullptr) {
        line += t_po_name != nullptr ? *t_po_name : std::string(filename);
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

// Reading stops at the kMaxPoErrors-th error, with a line saying so.
void stop_after_many_errors(int severity) {
    if (severity != PO_SEVERITY_ERROR || t_po_jump == nullptr || t_po_messages == nullptr) return;
    if (++t_po_errors < kMaxPoErrors) return;
    *t_po_messages += (t_po_name != nullptr ? kestrune::escape_for_terminal(*t_po_name) + ": " : std::string()) +
                      "too many errors; stopped after " + std::to_string(kMaxPoErrors) + "\n";
    std::longjmp(*t_po_jump, 1);
}

extern "C" void po_error_handler(int severity, po_message_t, const char* filename, std::size_t lineno,
                                 std::size_t column, int, const char* text) {
    keep_po_message(severity, filename, lineno, column, text);
    if (severity == PO_SEVERITY_FATAL_ERROR && t_po_jump != nullptr) std::longjmp(*t_po_jump, 1);
    stop_after_many_errors(severity);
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
    stop_after_many_errors(severity);
}

const po_xerror_handler kPoHandler = {po_error_handler, po_error_handler2};

struct PoFileFree {
    void operator()(po_file_t f) const { po_file_free(f); }
};
using PoFile = std::unique_ptr<std::remove_pointer_t<po_file_t>, PoFileFree>;

// Reads a PO file; nullptr when it does not parse. messages gets what
// gettext said, errors and warnings alike, naming the file as shown.
po_file_t read_po_raw(const char* path, const std::string& shown, std::string* messages) {
    std::jmp_buf jump;
    t_po_messages = messages;
    t_po_jump = &jump;
    t_po_name = &shown;
    t_po_errors = 0;
    po_file_t volatile file = nullptr;
    if (setjmp(jump) == 0) file = po_file_read(path, &kPoHandler);
    t_po_messages = nullptr;
    t_po_jump = nullptr;
    t_po_name = nullptr;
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

// gettext's plural rules (the table msginit uses) for the languages most
// often translated into; a country code picks the row of its language
// unless it has one of its own (pt_BR).
struct PluralRule {
    std::string_view language;
    std::string_view forms;
};
constexpr PluralRule kPluralRules[] = {
    {"ar", "nplurals=6; plural=n==0 ? 0 : n==1 ? 1 : n==2 ? 2 : n%100>=3 && n%100<=10 ? 3 : n%100>=11 ? 4 : 5;"},
    {"be", "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"},
    {"bg", "nplurals=2; plural=(n != 1);"},
    {"ca", "nplurals=2; plural=(n != 1);"},
    {"cs", "nplurals=3; plural=(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2;"},
    {"da", "nplurals=2; plural=(n != 1);"},
    {"de", "nplurals=2; plural=(n != 1);"},
    {"el", "nplurals=2; plural=(n != 1);"},
    {"en", "nplurals=2; plural=(n != 1);"},
    {"eo", "nplurals=2; plural=(n != 1);"},
    {"es", "nplurals=2; plural=(n != 1);"},
    {"et", "nplurals=2; plural=(n != 1);"},
    {"eu", "nplurals=2; plural=(n != 1);"},
    {"fa", "nplurals=2; plural=(n > 1);"},
    {"fi", "nplurals=2; plural=(n != 1);"},
    {"fr", "nplurals=2; plural=(n > 1);"},
    {"ga", "nplurals=3; plural=n==1 ? 0 : n==2 ? 1 : 2;"},
    {"gl", "nplurals=2; plural=(n != 1);"},
    {"he", "nplurals=2; plural=(n != 1);"},
    {"hi", "nplurals=2; plural=(n != 1);"},
    {"hr", "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"},
    {"hu", "nplurals=2; plural=(n != 1);"},
    {"id", "nplurals=1; plural=0;"},
    {"is", "nplurals=2; plural=(n%10 != 1 || n%100 == 11);"},
    {"it", "nplurals=2; plural=(n != 1);"},
    {"ja", "nplurals=1; plural=0;"},
    {"ko", "nplurals=1; plural=0;"},
    {"lt", "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && (n%100<10 || n%100>=20) ? 1 : 2);"},
    {"lv", "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2);"},
    {"ms", "nplurals=1; plural=0;"},
    {"nb", "nplurals=2; plural=(n != 1);"},
    {"nl", "nplurals=2; plural=(n != 1);"},
    {"nn", "nplurals=2; plural=(n != 1);"},
    {"no", "nplurals=2; plural=(n != 1);"},
    {"pl", "nplurals=3; plural=(n==1 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"},
    {"pt", "nplurals=2; plural=(n != 1);"},
    {"pt_BR", "nplurals=2; plural=(n > 1);"},
    {"ro", "nplurals=3; plural=n==1 ? 0 : (n==0 || (n%100 > 0 && n%100 < 20)) ? 1 : 2;"},
    {"ru", "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"},
    {"sk", "nplurals=3; plural=(n==1) ? 0 : (n>=2 && n<=4) ? 1 : 2;"},
    {"sl", "nplurals=4; plural=(n%100==1 ? 0 : n%100==2 ? 1 : n%100==3 || n%100==4 ? 2 : 3);"},
    {"sr", "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"},
    {"sv", "nplurals=2; plural=(n != 1);"},
    {"th", "nplurals=1; plural=0;"},
    {"tr", "nplurals=2; plural=(n != 1);"},
    {"uk", "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"},
    {"vi", "nplurals=1; plural=0;"},
    {"zh", "nplurals=1; plural=0;"},
};

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::optional<std::string_view> plural_forms(std::string_view lang) {
    // LL or LLL, then optionally _CC.
    const std::size_t cut = lang.find('_');
    const std::string_view language = lang.substr(0, cut);
    const std::string_view country = cut == std::string_view::npos ? std::string_view() : lang.substr(cut + 1);
    if (language.size() < 2 || language.size() > 3 || !std::all_of(language.begin(), language.end(), is_lower)) {
        return std::nullopt;
    }
    if (cut != std::string_view::npos &&
        (country.size() != 2 || !std::all_of(country.begin(), country.end(), is_upper))) {
        return std::nullopt;
    }
    for (const PluralRule& r : kPluralRules) {
        if (r.language == lang) return r.forms;
    }
    for (const PluralRule& r : kPluralRules) {
        if (r.language == language) return r.forms;
    }
    return std::nullopt;
}

std::string known_plural_languages() {
    std::string known;
    for (const PluralRule& r : kPluralRules) known += (known.empty() ? "" : " ") + std::string(r.language);
    return known;
}

namespace {

// The date fields' "YYYY-MM-DD HH:MM+ZZZZ": now, or SOURCE_DATE_EPOCH (in
// UTC) for a reproducible file.
std::string po_date() {
    std::time_t when = std::time(nullptr);
    bool utc = false;
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr) {
        if (const auto v = kestrune::parse_uint(epoch, {.max = 253402300799})) {
            when = static_cast<std::time_t>(*v);
            utc = true;
        }
    }
    std::tm tm{};
    if (utc) {
        ::gmtime_r(&when, &tm);
    } else {
        ::localtime_r(&when, &tm);
    }
    char buf[64];
    if (std::strftime(buf, sizeof buf, utc ? "%Y-%m-%d %H:%M+0000" : "%Y-%m-%d %H:%M%z", &tm) == 0) return {};
    return buf;
}

std::string header_text(const std::string& archive, const std::optional<std::string>& lang, bool pot) {
    std::string name = std::filesystem::path(archive).filename().string();
    if (archive == "-") name = "standard input";
    const std::string date = po_date();
    // A template's header is xgettext's, with the fields a translator or
    // msginit fills still at their placeholders.
    return "Project-Id-Version: " + kestrune::escape_for_terminal(name) +
           "\n"
           "Report-Msgid-Bugs-To: \n"
           "POT-Creation-Date: " +
           date + "\nPO-Revision-Date: " + (pot ? std::string("YEAR-MO-DA HO:MI+ZONE") : date) +
           "\n"
           "Last-Translator: " +
           (pot ? "FULL NAME <EMAIL@ADDRESS>" : "") + "\nLanguage-Team: " + (pot ? "LANGUAGE <LL@li.org>" : "") +
           "\nLanguage: " + lang.value_or("") +
           "\n"
           "MIME-Version: 1.0\n"
           "Content-Type: text/plain; charset=UTF-8\n"
           "Content-Transfer-Encoding: 8bit\n" +
           (lang ? "Plural-Forms: " + std::string(plural_forms(*lang).value_or("")) + "\n" : "") +
           "X-Generator: kestrune-dat " + std::string(kestrune_dat::version()) + "\n";
}

}  // namespace

struct PoWriter::State {
    PoFile file{po_file_create()};
    po_message_iterator_t it = po_message_iterator(file.get(), nullptr);
    std::string note, escaped;
};

PoWriter::PoWriter(const std::string& archive, const std::optional<std::string>& lang, bool pot)
    : state_(std::make_unique<State>()) {
    const po_message_t header = po_message_create();
    po_message_set_msgid(header, "");
    po_message_set_msgstr(header, header_text(archive, lang, pot).c_str());
    // As xgettext marks a template's header: its fields are still to be filled.
    if (pot) po_message_set_fuzzy(header, 1);
    po_message_insert(state_->it, header);
}

PoWriter::~PoWriter() {
    if (state_->it != nullptr) po_message_iterator_free(state_->it);
}

void PoWriter::add(std::uint32_t id, const std::string& text, Encoding stored_as, bool fill) {
    std::string& note = state_->note;
    note.assign(kEncodingNote);
    note += text_encoding::name(stored_as);
    const std::string* shown = &text;
    if (has_controls(text)) {
        state_->escaped = escape_controls(text);
        shown = &state_->escaped;
        note += '\n';
        note += kEscapedNote;
    }
    const po_message_t m = po_message_create();
    po_message_set_msgctxt(m, hex_id(id).c_str());
    po_message_set_msgid(m, shown->c_str());
    po_message_set_msgstr(m, fill ? shown->c_str() : "");
    po_message_set_extracted_comments(m, note.c_str());
    po_message_insert(state_->it, m);
}

kestrune::expected<std::vector<std::uint8_t>, std::string> PoWriter::finish() {
    if (state_->it != nullptr) po_message_iterator_free(std::exchange(state_->it, nullptr));
    return po_bytes(state_->file.get());
}

std::string json_lines_entry(std::uint32_t id, const std::string& text) {
    nlohmann::ordered_json j;
    j["id"] = hex_id(id);
    j["text"] = text;
    return json_line(j);
}

namespace {

using Entry = TranslationEntry;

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

// A translation file's bytes, read against kMaxTranslationBytes (refused
// from its size first when it has one).
kestrune::expected<std::vector<std::uint8_t>, std::string> read_translation_file(const std::string& path) {
    const std::string shown = kestrune::escape_for_terminal(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return kestrune::unexpected("cannot open " + shown + ": " + binread::IoError::from_os(errno).display());
    auto bytes = read_to_end(fd, kMaxTranslationBytes, kTranslationTooLarge);
    ::close(fd);
    if (!bytes) return kestrune::unexpected("cannot read " + shown + ": " + bytes.error());
    return bytes;
}

// Whether the text of a PO string literal (between its quotes) holds NUL:
// raw, or as an escape (\0, \00, \000, \x0, \x00...), which gettext turns
// into a NUL that would end the text there without a word. gettext keeps an
// escape's low byte only, so \400 and \x100 are NUL too.
bool literal_has_nul(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\0') return true;
        if (line[i] != '\\' || i + 1 >= line.size()) continue;
        const char c = line[i + 1];
        if (c >= '0' && c <= '7') {
            std::size_t j = i + 1;
            unsigned value = 0;
            for (; j < line.size() && j < i + 4 && line[j] >= '0' && line[j] <= '7'; ++j)
                value = value * 8 + static_cast<unsigned>(line[j] - '0');
            if ((value & 0xFF) == 0) return true;
            i = j - 1;
        } else if (c == 'x') {
            std::size_t j = i + 2;
            unsigned value = 0;
            bool any = false;
            for (; j < line.size() && hex_digit(line[j]) >= 0; ++j) {
                value = (value * 16 + static_cast<unsigned>(hex_digit(line[j]))) & 0xFF;
                any = true;
            }
            if (any && value == 0) return true;
            i = j - 1;
        } else {
            ++i;  // \\ and the other escapes: never a NUL
        }
    }
    return false;
}

// The text of the string literals on a line of a PO file, escapes undone as
// gettext undoes them, so that a msgctxt written in pieces or with escapes
// is the one gettext reads.
std::string literals_of(std::string_view line) {
    std::string out;
    bool in_literal = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (!in_literal) {
            in_literal = c == '"';
            continue;
        }
        if (c == '"') {
            in_literal = false;
            continue;
        }
        if (c != '\\' || i + 1 >= line.size()) {
            out += c;
            continue;
        }
        const char e = line[++i];
        if (e >= '0' && e <= '7') {
            unsigned value = 0;
            std::size_t j = i;
            for (; j < line.size() && j < i + 3 && line[j] >= '0' && line[j] <= '7'; ++j)
                value = value * 8 + static_cast<unsigned>(line[j] - '0');
            out += static_cast<char>(value);
            i = j - 1;
        } else if (e == 'x' && i + 1 < line.size() && hex_digit(line[i + 1]) >= 0) {
            unsigned value = 0;
            for (; i + 1 < line.size() && hex_digit(line[i + 1]) >= 0; ++i)
                value = (value * 16 + static_cast<unsigned>(hex_digit(line[i + 1]))) & 0xFF;
            out += static_cast<char>(value);
        } else {
            constexpr std::string_view kFrom = "ntbrfva", kTo = "\n\t\b\r\f\v\a";
            const std::size_t at = kFrom.find(e);
            out += at == std::string_view::npos ? e : kTo[at];
        }
    }
    return out;
}

// The msgctxt values of the entries whose msgstr holds NUL, from the PO
// text itself: gettext would cut such a translation silently.
std::unordered_set<std::string> contexts_with_nul_translation(std::string_view po) {
    std::unordered_set<std::string> found;
    std::string context;
    bool in_msgctxt = false, in_msgstr = false, after_msgstr = false;
    for (std::size_t start = 0; start < po.size();) {
        std::size_t end = po.find('\n', start);
        if (end == std::string_view::npos) end = po.size();
        std::string_view line = po.substr(start, end - start);
        start = end + 1;
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        if (line.starts_with("msgctxt")) {
            context = literals_of(line.substr(7));
            in_msgctxt = true;
            in_msgstr = after_msgstr = false;
        } else if (line.starts_with('"')) {
            if (in_msgctxt) context += literals_of(line);
        } else if (line.starts_with("msgid")) {
            if (after_msgstr) context.clear();  // a new entry without msgctxt
            in_msgctxt = in_msgstr = after_msgstr = false;
        } else if (line.starts_with("msgstr")) {
            in_msgctxt = false;
            in_msgstr = after_msgstr = true;
        } else {
            in_msgctxt = in_msgstr = false;
        }
        if (in_msgstr && literal_has_nul(line)) found.insert(context);
    }
    return found;
}

Entries read_po_entries(const std::string& path) {
    const std::string shown = kestrune::escape_for_terminal(path);
    auto bytes = read_translation_file(path);
    if (!bytes) return kestrune::unexpected(std::move(bytes).error());
    std::string_view po(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // A byte-order mark, as some editors write it, is no part of the syntax.
    if (po.starts_with("\xEF\xBB\xBF")) po.remove_prefix(3);
    const std::unordered_set<std::string> nul_contexts = contexts_with_nul_translation(po);
    // gettext reads from a path: the checked bytes go to a memory file.
    const int memory = ::memfd_create("kestrune-po-in", MFD_CLOEXEC);
    if (memory < 0)
        return kestrune::unexpected("cannot read " + shown + ": " + binread::IoError::from_os(errno).display());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } const memory_guard{memory};
    for (std::size_t done = 0; done < po.size();) {
        const ssize_t n = ::write(memory, po.data() + done, po.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return kestrune::unexpected("cannot read " + shown + ": " + binread::IoError::from_os(errno).display());
        done += static_cast<std::size_t>(n);
    }
    bytes = {};
    const std::string memory_path = "/proc/self/fd/" + std::to_string(memory);
    std::string messages;
    const PoFile file(read_po_raw(memory_path.c_str(), path, &messages));
    if (!file) return kestrune::unexpected(messages.empty() ? "cannot read " + shown : messages);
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
    // Entries after a domain directive are in another domain, which the
    // reading below would pass over without a word (msgfmt refuses them).
    for (const char* const* domain = po_file_domains(file.get()); domain != nullptr && *domain != nullptr; ++domain) {
        if (std::string_view(*domain) != "messages") {
            return kestrune::unexpected(shown + ": holds the domain \"" + kestrune::escape_for_terminal(*domain) +
                                        "\"; import-strings reads the default domain only");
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
        // gettext reads the file's syntax as ASCII: in a charset that writes
        // ASCII otherwise (UTF-16, UTF-7...) its texts would turn into others.
        constexpr std::string_view kAscii =
            "\t\n !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
        if (to_utf8(cd, kAscii) != kAscii) {
            ::iconv_close(cd);
            return kestrune::unexpected(kestrune::escape_for_terminal(path) + ": charset " +
                                        kestrune::escape_for_terminal(charset) +
                                        " is not a superset of ASCII, as a PO file's charset must be");
        }
    }
    const std::unique_ptr<void, void (*)(void*)> cd_guard(cd, [](void* p) {
        if (p != reinterpret_cast<void*>(-1)) ::iconv_close(static_cast<iconv_t>(p));
    });

    std::vector<Entry> entries;
    const po_message_iterator_t it = po_message_iterator(file.get(), nullptr);
    const std::unique_ptr<std::remove_pointer_t<po_message_iterator_t>, void (*)(po_message_iterator_t)> it_guard(
        it, po_message_iterator_free);
    for (po_message_t m = po_next_message(it); m != nullptr; m = po_next_message(it)) {
        if (po_message_is_obsolete(m)) continue;
        const char* ctxt = po_message_msgctxt(m);
        if (ctxt == nullptr && *po_message_msgid(m) == '\0') continue;  // the header
        Entry e;
        e.where = ctxt == nullptr ? "the entry without msgctxt" : kestrune::escape_for_terminal(ctxt);
        if (ctxt != nullptr) e.id = parse_id(ctxt);
        std::string text = po_message_msgstr(m);
        std::string source = po_message_msgid(m);
        for (std::string* field : {&text, &source}) {
            if (cd != reinterpret_cast<iconv_t>(-1)) {
                auto converted = to_utf8(cd, *field);
                if (!converted) {
                    return kestrune::unexpected(shown + ": the " + (field == &text ? "translation" : "msgid") + " of " +
                                                e.where + " is not valid " + kestrune::escape_for_terminal(charset));
                }
                *field = std::move(*converted);
            }
            if (!kestrune::utf8_valid(*field)) {
                return kestrune::unexpected(shown + ": the " + (field == &text ? "translation" : "msgid") + " of " +
                                            e.where + " is not valid UTF-8");
            }
        }
        const char* notes = po_message_extracted_comments(m);
        const bool escaped = notes != nullptr && std::string_view(notes).find(kEscapedNote) != std::string_view::npos;
        // A msgid the escaping cannot have written stays as it is: no
        // record's text, so the entry is stale rather than taken unchecked.
        auto unescaped = escaped ? unescape_controls(source) : std::nullopt;
        e.source = unescaped ? std::move(*unescaped) : std::move(source);
        const bool has_nul = ctxt != nullptr && nul_contexts.contains(ctxt);
        if (!e.id) {
            e.state = Entry::State::Rejected;
            e.text = "msgctxt is not an identifier (" + std::string(kIdForms) + ")";
        } else if (has_nul) {
            e.state = Entry::State::Rejected;
            e.text = "the translation holds a NUL character (raw or \\0), which would cut it short";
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

// Lines as strings --json prints them: {"id": "0x31000010", "text": "..."},
// with "source", the text the translation was made against, when known.
Entries read_json_entries(const std::string& path) {
    const std::string shown = kestrune::escape_for_terminal(path);
    auto bytes = read_translation_file(path);
    if (!bytes) return kestrune::unexpected(std::move(bytes).error());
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
        // A key given twice would otherwise keep its last value silently.
        std::vector<std::vector<std::string>> keys;
        std::optional<std::string> repeated;
        const nlohmann::json::parser_callback_t check_keys = [&](int, nlohmann::json::parse_event_t event,
                                                                 nlohmann::json& parsed) {
            using Event = nlohmann::json::parse_event_t;
            if (event == Event::object_start) keys.emplace_back();
            if (event == Event::object_end && !keys.empty()) keys.pop_back();
            if (event == Event::key && !keys.empty() && parsed.is_string()) {
                std::vector<std::string>& seen = keys.back();
                const std::string& key = parsed.get_ref<const std::string&>();
                if (std::find(seen.begin(), seen.end(), key) != seen.end() && !repeated) repeated = key;
                seen.push_back(key);
            }
            return true;
        };
        try {
            j = nlohmann::json::parse(line, check_keys);
        } catch (const nlohmann::json::exception& e) {
            return kestrune::unexpected(where + ": " + kestrune::escape_for_terminal(e.what()));
        }
        if (repeated) {
            return kestrune::unexpected(where + ": the key \"" + kestrune::escape_for_terminal(*repeated) +
                                        "\" is given more than once");
        }
        if (!j.is_object() || !j.contains("id") || !j["id"].is_string() || !j.contains("text") ||
            !j["text"].is_string() || (j.contains("source") && !j["source"].is_string())) {
            return kestrune::unexpected(
                where + R"(: expected {"id": "0xXXXXXXXX", "text": "..."}, and "source": "..." when known)");
        }
        Entry e;
        const std::string id_text = j["id"].get<std::string>();
        e.where = kestrune::escape_for_terminal(id_text);
        e.id = parse_id(id_text);
        if (j.contains("source")) e.source = j["source"].get<std::string>();
        if (!e.id) {
            e.state = Entry::State::Rejected;
            e.text = "not an identifier (" + std::string(kIdForms) + ")";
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

kestrune::expected<std::vector<TranslationEntry>, std::string> read_translations(const std::string& path) {
    return is_json_lines(path) ? read_json_entries(path) : read_po_entries(path);
}

}  // namespace kestrune_dat_tool
