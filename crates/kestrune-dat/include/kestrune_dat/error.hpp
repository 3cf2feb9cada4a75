/// @file
/// DatError: the archive library's one error type.
#pragma once

#include <kestrune/export.hpp>

#include <binread/error.hpp>
#include <binread/io_error.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace kestrune_dat {

/// What went wrong in the archive library: a kind() and the payload that
/// kind carries. A value type, returned in kestrune::expected; nothing in the
/// library throws.
///
/// Which operations fail with which kind is listed with each operation
/// (DatDatabase::open(), DatDatabase::open_memory(), DatDatabase::get_file(),
/// DatDatabase::get_file_checked(), build_archive(), write_file()).
class KESTRUNE_API DatError {
public:
    /// The kinds of failure, and the payload accessor each one fills.
    enum class Kind : std::uint8_t {
        Io,       ///< A system call failed or the input ended inside a read: io_error().
        BinRead,  ///< A record could not be read (the archive header, a directory node's entries): bin_read_error(), with the field that failed.
        NotFound,     ///< No file has the identifier: number() is the identifier.
        DuplicateId,  ///< An identifier was given twice to build_archive(): number() is the identifier.
        DuplicateNamespacedId,  ///< An identifier given twice within one namespace: namespaced_id(). Nothing in the library reports it yet.
        InvalidMagic,  ///< A file's magic is not its format's: text(). Nothing in the library reports it yet; open() does not check the magic (see archive_kind()).
        UnsupportedVersion,  ///< A format version the library cannot read: number() is the version. Nothing in the library reports it yet.
        InvalidNamespace,  ///< A namespace name that is not valid: text(). Nothing in the library reports it yet.
        Corruption,  ///< The archive contradicts itself (a directory node that is its own ancestor, a block chain that comes back into its own blocks): text() says where.
        DecompressionFailed,  ///< A compressed file did not expand to the size it declares: number() is its identifier. Only DatDatabase::get_file_checked() reports it; get_file() and decompress_lrs() never fail.
        PathError,  ///< A file could not be opened or created: path_failure() has the path and the system's error.
        Other,      ///< Anything else, for example options build_archive() refuses: text().
    };

    /// The payload of DuplicateNamespacedId.
    struct NamespacedId {
        std::string namespace_;     ///< The namespace's name.
        std::uint32_t file_id = 0;  ///< The identifier.
        /// Same namespace and identifier.
        friend bool operator==(const NamespacedId&, const NamespacedId&) = default;
    };
    /// The payload of PathError.
    struct PathFailure {
        std::filesystem::path path;  ///< The path as the caller gave it.
        binread::IoError source;     ///< Why the system refused it.
        /// Same path and error.
        friend bool operator==(const PathFailure&, const PathFailure&) = default;
    };

    ///@{
    /// Lower-level failures convert unchanged (Io and BinRead).
    DatError(binread::IoError error) : kind_(Kind::Io), payload_(std::move(error)) {}
    DatError(binread::Error error) : kind_(Kind::BinRead), payload_(std::move(error)) {}
    ///@}

    /// A NotFound error for identifier @p id.
    static DatError not_found(std::uint32_t id) { return {Kind::NotFound, id}; }
    /// A DuplicateId error for identifier @p id.
    static DatError duplicate_id(std::uint32_t id) { return {Kind::DuplicateId, id}; }
    /// A DuplicateNamespacedId error for identifier @p file_id in namespace @p ns.
    static DatError duplicate_namespaced_id(std::string ns, std::uint32_t file_id) {
        return {Kind::DuplicateNamespacedId, NamespacedId{std::move(ns), file_id}};
    }
    /// An InvalidMagic error saying @p text.
    static DatError invalid_magic(std::string text) { return {Kind::InvalidMagic, std::move(text)}; }
    /// An UnsupportedVersion error for version @p v.
    static DatError unsupported_version(std::uint32_t v) { return {Kind::UnsupportedVersion, v}; }
    /// An InvalidNamespace error saying @p text.
    static DatError invalid_namespace(std::string text) { return {Kind::InvalidNamespace, std::move(text)}; }
    /// A Corruption error saying @p text.
    static DatError corruption(std::string text) { return {Kind::Corruption, std::move(text)}; }
    /// A DecompressionFailed error for the file @p id.
    static DatError decompression_failed(std::uint32_t id) { return {Kind::DecompressionFailed, id}; }
    /// A PathError: @p path could not be opened or created because of @p source.
    static DatError path_error(std::filesystem::path path, binread::IoError source) {
        return {Kind::PathError, PathFailure{std::move(path), std::move(source)}};
    }
    /// An Other error saying @p text.
    static DatError other(std::string text) { return {Kind::Other, std::move(text)}; }

    /// What went wrong; says which payload accessor is filled.
    Kind kind() const noexcept { return kind_; }

    /// @name Payload access
    /// Payload access; nullptr when the kind carries another payload.
    ///@{
    /// The I/O error of Io.
    const binread::IoError* io_error() const noexcept { return std::get_if<binread::IoError>(&payload_); }
    /// The record-reading error of BinRead.
    const binread::Error* bin_read_error() const noexcept { return std::get_if<binread::Error>(&payload_); }
    /// Identifier or version of NotFound, DuplicateId, UnsupportedVersion, DecompressionFailed.
    const std::uint32_t* number() const noexcept { return std::get_if<std::uint32_t>(&payload_); }
    /// Text of InvalidMagic, InvalidNamespace, Corruption, Other.
    const std::string* text() const noexcept { return std::get_if<std::string>(&payload_); }
    /// Namespace and identifier of DuplicateNamespacedId.
    const NamespacedId* namespaced_id() const noexcept { return std::get_if<NamespacedId>(&payload_); }
    /// Path and cause of PathError.
    const PathFailure* path_failure() const noexcept { return std::get_if<PathFailure>(&payload_); }
    ///@}

    /// The text callers embed in their own messages, for example
    /// "File ID 31000010 not found in provider" or "Failed to open file at
    /// PATH: No such file or directory (os error 2)", the path as text with
    /// its control characters escaped for the terminal (a backslash stays as
    /// it is). A BinRead error with context frames gives the framed
    /// report of binread::Error::display(), over several lines.
    std::string display() const;
    /// The same error on one plain line, for surfaces that are not this
    /// library's own texts (the C interface's messages, programs' error
    /// lines): display()'s wording with identifiers spelled 0xXXXXXXXX, a
    /// BinRead error as binread::Error::message(), and every control
    /// character escaped, for example "File ID 0x31000010 not found in provider"
    /// or "Binary read error: failed to fill whole buffer; while parsing field
    /// 'magic' in DatHeader".
    std::string message() const;
    /// The structural form, for example `NotFound(16)` or
    /// `PathError { path: "/x", source: Os { code: 2, kind: NotFound, message: "..." } }`.
    std::string diagnostic() const;

    /// Same kind and payload.
    friend bool operator==(const DatError&, const DatError&) = default;

private:
    using Payload =
        std::variant<std::uint32_t, std::string, binread::IoError, binread::Error, NamespacedId, PathFailure>;
    DatError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

/// The kind's name as written in code, for example "NotFound"; the
/// diagnostic form starts with it.
KESTRUNE_API std::string_view kind_name(DatError::Kind kind) noexcept;

}  // namespace kestrune_dat
