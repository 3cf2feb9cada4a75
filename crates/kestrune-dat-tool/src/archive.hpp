// Opening archives and reading their files as every command words it:
// identifiers, file types, checked bytes, language strings, JSON lines.
#pragma once

#include "command_io.hpp"

#include <kestrune/compat.hpp>
#include <kestrune/hex_id.hpp>
#include <kestrune_dat/bytes.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune_dat_tool {

using kestrune::hex_id;

// What parse_id() accepts, as messages say it.
constexpr std::string_view kIdForms = "0x and up to 8 hexadecimal digits, or a decimal number below 2^32";
// "0x" and one to eight hexadecimal digits, or a decimal number below 2^32.
std::optional<std::uint32_t> parse_id(std::string_view text);

// One JSON value on one line, as every --json output writes it; text that is
// not UTF-8 is replaced, not refused.
std::string json_line(const nlohmann::ordered_json& j);

// A file's failure as the tool words it.
std::string describe(const kestrune_dat::DatError& error);

// The most the tool reads from standard input (an archive, put's data): it
// is held in memory whole.
constexpr std::uint64_t kMaxStdinBytes = std::uint64_t{1} << 30;
constexpr std::string_view kStdinTooLarge = "more than 1 GiB, the most the tool reads from standard input";

// What arrives on fd until its end. Memory grows with what arrives, never with
// what the data claims; more than `limit` bytes fails with `too_large`, at
// once when fd is a regular file whose size says so.
kestrune::expected<std::vector<std::uint8_t>, std::string> read_to_end(int fd, std::uint64_t limit,
                                                                       std::string_view too_large);

// An operating system's error number as the tool words it.
std::string io_error_text(int code);

// The most a file of an archive can hold: the directory stores sizes in 32 bits.
constexpr std::uint64_t kMaxFileBytes = 0xFFFFFFFF;
// A regular file's bytes, at most kMaxFileBytes. Opened without blocking, so
// that a FIFO put in its place cannot stall the tool, and refused unless
// regular; without follow_links, a symbolic link is refused too.
kestrune::expected<std::vector<std::uint8_t>, std::string> read_regular_file(int at_dir, const std::string& name,
                                                                             bool follow_links = true);

// Opens the archive; on failure reports it (status 2) and returns nullopt.
// A file that is not an archive (too short, another magic, a folder) is
// refused before its directory is read: "PATH is not an archive: ...".
// The path "-" reads the archive from standard input into memory.
std::optional<kestrune_dat::DatDatabase> open_archive(const CommandIo& io, const std::string& path);
// "PATH is not an archive: ..." when the file at path cannot be an archive;
// nullopt when it can, or cannot be read at all (opening reports that).
std::optional<std::string> not_an_archive(const std::string& path);
// The archive's name in messages: escaped for a terminal, "standard input" for "-".
std::string archive_name(const std::string& path);
// A file's bytes, expanded and checked: a compressed file must expand to
// exactly its declared size. The error is the tool's wording of the failure.
kestrune::expected<kestrune_dat::Bytes, std::string> fetch_checked(const kestrune_dat::DatDatabase& db,
                                                                   std::uint32_t id);
// Parses an identifier; on failure reports it and returns nullopt.
std::optional<std::uint32_t> resolve_id(const CommandIo& io, const std::string& text);
// Resolves a --type value; on failure reports it and returns nullopt.
std::optional<kestrune_dat::DatFileType> resolve_type(const CommandIo& io, const std::string& name);

kestrune_dat::DatFileType type_of(const kestrune_dat::DatDatabase& db, std::uint32_t id);

// What a file expands to: its stored size, or for a compressed file the size
// its payload declares, read from the payload's first bytes without expanding.
std::optional<std::uint32_t> expanded_size(const kestrune_dat::DatDatabase& db, const kestrune_dat::DatFileEntry& e);

// A language string as strings reads it, with the encoding its text was stored in.
struct DecodedString {
    kestrune_dat::LanguageString record;
    text_encoding::Encoding encoding = text_encoding::Encoding::Windows1252;
};
// The file's language string; the error is the tool's wording of the failure.
kestrune::expected<DecodedString, std::string> read_language_string(const kestrune_dat::DatDatabase& db,
                                                                    std::uint32_t id);

// A language-string record with the bytes it is stored as.
struct StoredString {
    kestrune_dat::Bytes bytes;
    kestrune_dat::LanguageString record;
};
// The file's language string as stored, or why it is not one that can be
// exported or replaced (not a record, or one that names another identifier).
kestrune::expected<StoredString, std::string> read_stored_string(const kestrune_dat::DatDatabase& db, std::uint32_t id);
// The encoding a record's bytes store their text in; the bytes have parsed.
text_encoding::Encoding stored_encoding(std::span<const std::uint8_t> record);

}  // namespace kestrune_dat_tool
