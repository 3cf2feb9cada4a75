// DatError: the archive library's one error type.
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

class KESTRUNE_API DatError {
public:
    enum class Kind : std::uint8_t {
        Io,
        BinRead,
        NotFound,
        DuplicateId,
        DuplicateNamespacedId,
        InvalidMagic,
        UnsupportedVersion,
        InvalidNamespace,
        Corruption,
        DecompressionFailed,
        PathError,
        Other,
    };

    struct NamespacedId {
        std::string namespace_;
        std::uint32_t file_id = 0;
        friend bool operator==(const NamespacedId&, const NamespacedId&) = default;
    };
    struct PathFailure {
        std::filesystem::path path;
        binread::IoError source;
        friend bool operator==(const PathFailure&, const PathFailure&) = default;
    };

    // Lower-level failures convert unchanged.
    DatError(binread::IoError error) : kind_(Kind::Io), payload_(std::move(error)) {}
    DatError(binread::Error error) : kind_(Kind::BinRead), payload_(std::move(error)) {}

    static DatError not_found(std::uint32_t id) { return {Kind::NotFound, id}; }
    static DatError duplicate_id(std::uint32_t id) { return {Kind::DuplicateId, id}; }
    static DatError duplicate_namespaced_id(std::string ns, std::uint32_t file_id) {
        return {Kind::DuplicateNamespacedId, NamespacedId{std::move(ns), file_id}};
    }
    static DatError invalid_magic(std::string text) { return {Kind::InvalidMagic, std::move(text)}; }
    static DatError unsupported_version(std::uint32_t v) { return {Kind::UnsupportedVersion, v}; }
    static DatError invalid_namespace(std::string text) {
        return {Kind::InvalidNamespace, std::move(text)};
    }
    static DatError corruption(std::string text) { return {Kind::Corruption, std::move(text)}; }
    static DatError decompression_failed(std::uint32_t id) { return {Kind::DecompressionFailed, id}; }
    static DatError path_error(std::filesystem::path path, binread::IoError source) {
        return {Kind::PathError, PathFailure{std::move(path), std::move(source)}};
    }
    static DatError other(std::string text) { return {Kind::Other, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }

    // Payload access; nullptr when the kind carries another payload.
    const binread::IoError* io_error() const noexcept { return std::get_if<binread::IoError>(&payload_); }
    const binread::Error* bin_read_error() const noexcept { return std::get_if<binread::Error>(&payload_); }
    // Identifier or version of NotFound, DuplicateId, UnsupportedVersion, DecompressionFailed.
    const std::uint32_t* number() const noexcept { return std::get_if<std::uint32_t>(&payload_); }
    // Text of InvalidMagic, InvalidNamespace, Corruption, Other.
    const std::string* text() const noexcept { return std::get_if<std::string>(&payload_); }
    const NamespacedId* namespaced_id() const noexcept { return std::get_if<NamespacedId>(&payload_); }
    const PathFailure* path_failure() const noexcept { return std::get_if<PathFailure>(&payload_); }

    // The text callers embed in their own messages.
    std::string display() const;
    // The structural form, e.g. NotFound(16) or
    // PathError { path: "/x", source: Os { code: 2, kind: NotFound, message: "..." } }.
    std::string diagnostic() const;

    friend bool operator==(const DatError&, const DatError&) = default;

private:
    using Payload = std::variant<std::uint32_t, std::string, binread::IoError, binread::Error,
                                 NamespacedId, PathFailure>;
    DatError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

KESTRUNE_API std::string_view kind_name(DatError::Kind kind) noexcept;

}  // namespace kestrune_dat
