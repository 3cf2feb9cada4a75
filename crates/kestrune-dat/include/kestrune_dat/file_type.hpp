/// @file
/// What a file identifier says about the record it names.
///
/// Everything here is a pure function of its arguments: safe from any
/// number of threads, cheap, and free of allocation.
#pragma once

#include <kestrune/export.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestrune_dat {

/// Kind of archive an identifier comes from; derived from the archive header
/// (archive_kind()).
enum class DatArchiveKind : std::uint8_t {
    Portal = 0,        ///< The archive magic, 1024-byte blocks, dataset 1.
    Cell = 1,          ///< The archive magic, 256-byte blocks, dataset 2.
    Other = 2,         ///< The archive magic with any other block size or dataset.
    Unrecognised = 3,  ///< A header whose magic is not an archive's.
};

/// The kind's name as written in code, for example "Portal".
KESTRUNE_API std::string_view to_string(DatArchiveKind kind) noexcept;

/// Every file type once, in ascending value order, as
/// `X(name, value, prefixes)`: `prefixes` is how many portal prefixes, from
/// the value up, name the type (0 for the types no prefix names). The
/// enumeration, the names, all() and the portal prefix table all come from
/// this list.
///
/// - Unclassified: no known type: a prefix without one, or a cell
///   identifier whose low 16 bits are 0.
/// - PrefixNN: the type of the files whose identifiers start with the byte
///   0xNN in a portal archive; Prefix06 also takes prefix 0x07.
/// - LanguageString: prefix 0x31, a language string (LanguageString).
/// - CellNumbered: a cell identifier whose low 16 bits are neither 0, 0xFFFE
///   nor 0xFFFF.
/// - CellFFFF, CellFFFE: a cell identifier whose low 16 bits are 0xFFFF or
///   0xFFFE.
/// - IdFFFF0001: the identifier 0xFFFF0001, in any archive.
#define KESTRUNE_DAT_FILE_TYPES(X) \
    X(Unclassified, 0x00, 0)       \
    X(Prefix01, 0x01, 1)           \
    X(Prefix02, 0x02, 1)           \
    X(Prefix03, 0x03, 1)           \
    X(Prefix04, 0x04, 1)           \
    X(Prefix05, 0x05, 1)           \
    X(Prefix06, 0x06, 2)           \
    X(Prefix08, 0x08, 1)           \
    X(Prefix09, 0x09, 1)           \
    X(Prefix0A, 0x0A, 1)           \
    X(Prefix0D, 0x0D, 1)           \
    X(Prefix0E, 0x0E, 1)           \
    X(Prefix0F, 0x0F, 1)           \
    X(Prefix10, 0x10, 1)           \
    X(Prefix11, 0x11, 1)           \
    X(Prefix12, 0x12, 1)           \
    X(Prefix13, 0x13, 1)           \
    X(Prefix14, 0x14, 1)           \
    X(Prefix15, 0x15, 1)           \
    X(Prefix16, 0x16, 1)           \
    X(Prefix17, 0x17, 1)           \
    X(Prefix18, 0x18, 1)           \
    X(Prefix19, 0x19, 1)           \
    X(Prefix20, 0x20, 1)           \
    X(Prefix21, 0x21, 1)           \
    X(Prefix22, 0x22, 1)           \
    X(Prefix23, 0x23, 1)           \
    X(Prefix24, 0x24, 1)           \
    X(Prefix25, 0x25, 1)           \
    X(Prefix26, 0x26, 1)           \
    X(Prefix27, 0x27, 1)           \
    X(Prefix30, 0x30, 1)           \
    X(LanguageString, 0x31, 1)     \
    X(Prefix32, 0x32, 1)           \
    X(Prefix33, 0x33, 1)           \
    X(Prefix34, 0x34, 1)           \
    X(Prefix38, 0x38, 1)           \
    X(Prefix39, 0x39, 1)           \
    X(Prefix40, 0x40, 1)           \
    X(Prefix41, 0x41, 1)           \
    X(Prefix42, 0x42, 1)           \
    X(Prefix78, 0x78, 1)           \
    X(CellNumbered, 0xFD, 0)       \
    X(CellFFFF, 0xFE, 0)           \
    X(CellFFFE, 0xFF, 0)           \
    X(IdFFFF0001, 0xFE01, 0)

/// A file type with fixed numeric values. Wraps the enumeration so the type can
/// carry `from_id_in_dat` while still reading as `DatFileType::LanguageString`.
///
/// The value is stable: it may be stored and compared. Types are known by
/// the identifier's top byte (its prefix) in a portal archive, and by the
/// low 16 bits in a cell archive (from_id_in_dat()).
class KESTRUNE_API DatFileType {
public:
    /// The types of KESTRUNE_DAT_FILE_TYPES, which says what each one is.
    /// PrefixNN is the type of the files whose identifiers start with the
    /// byte 0xNN in a portal archive; its value is that byte.
    enum Value : std::uint16_t {
    /// One entry of KESTRUNE_DAT_FILE_TYPES as an enumerator; defined for this enumeration only.
#define KESTRUNE_DAT_FILE_TYPE_ENUMERATOR(name, value, prefixes) name = value,
        KESTRUNE_DAT_FILE_TYPES(KESTRUNE_DAT_FILE_TYPE_ENUMERATOR)
#undef KESTRUNE_DAT_FILE_TYPE_ENUMERATOR
    };

    /// Unclassified.
    constexpr DatFileType() noexcept = default;
    /// The type @p v; implicit, so `DatFileType t = DatFileType::LanguageString;` reads naturally.
    constexpr DatFileType(Value v) noexcept : value_(v) {}        // NOLINT: implicit by design
    constexpr operator Value() const noexcept { return value_; }  ///< The enumeration value, for switch and ==.
    /// The numeric value.
    constexpr std::uint16_t value() const noexcept { return value_; }

    /// The type's name as written in code, for example "LanguageString".
    std::string_view name() const noexcept;
    /// The type a name() stands for, ignoring ASCII case; nullopt for no type.
    static std::optional<DatFileType> from_name(std::string_view name) noexcept;
    /// Every type, in ascending value order.
    static std::span<const DatFileType> all() noexcept;

    /// The type of the file @p id in an archive of kind @p kind.
    ///
    /// 0xFFFF0001 is IdFFFF0001 everywhere. In a portal archive, and in any
    /// other archive with the magic, the prefix decides
    /// (classify_portal_prefix()). In a cell archive the low 16 bits decide:
    /// 0xFFFF, 0xFFFE, 0 (Unclassified) or CellNumbered. With an
    /// unrecognised magic, low bits 0xFFFF or 0xFFFE come first, then a
    /// prefix that has a type, then CellNumbered unless the low bits are 0.
    static constexpr DatFileType from_id_in_dat(std::uint32_t id, DatArchiveKind kind) noexcept;

private:
    Value value_ = Unclassified;
};

namespace detail {

// Names prefixes first to first + count - 1 after type.
constexpr void name_prefixes(std::array<DatFileType::Value, 256>& t, unsigned first, unsigned count,
                             DatFileType::Value type) noexcept {
    for (unsigned k = 0; k < count; ++k) t[first + k] = type;
}

inline constexpr std::array<DatFileType::Value, 256> kPortalPrefixTable = [] {
    std::array<DatFileType::Value, 256> t{};
    t.fill(DatFileType::Unclassified);
    /// @cond
#define KESTRUNE_DAT_FILE_TYPE_PREFIXES(name, value, prefixes) name_prefixes(t, value, prefixes, DatFileType::name);
    /// @endcond
    KESTRUNE_DAT_FILE_TYPES(KESTRUNE_DAT_FILE_TYPE_PREFIXES)
#undef KESTRUNE_DAT_FILE_TYPE_PREFIXES
    return t;
}();

}  // namespace detail

/// The type named by a portal prefix (an identifier's top byte).
constexpr DatFileType classify_portal_prefix(std::uint8_t prefix) noexcept {
    return detail::kPortalPrefixTable[prefix];
}

constexpr DatFileType DatFileType::from_id_in_dat(std::uint32_t id, DatArchiveKind kind) noexcept {
    if (id == 0xFFFF0001u) return IdFFFF0001;
    const std::uint32_t low = id & 0xFFFFu;
    const auto prefix = static_cast<std::uint8_t>(id >> 24);
    switch (kind) {
        case DatArchiveKind::Portal:
        case DatArchiveKind::Other: return classify_portal_prefix(prefix);
        case DatArchiveKind::Cell:
            if (low == 0xFFFEu) return CellFFFE;
            if (low == 0xFFFFu) return CellFFFF;
            return low == 0 ? Unclassified : CellNumbered;
        case DatArchiveKind::Unrecognised: break;
    }
    // Unrecognised: the two fixed cell low words win over the prefix.
    if (low == 0xFFFFu) return CellFFFF;
    if (low == 0xFFFEu) return CellFFFE;
    if (const DatFileType t = classify_portal_prefix(prefix); t != Unclassified) return t;
    return low == 0 ? Unclassified : CellNumbered;
}

}  // namespace kestrune_dat
