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

/// A file type with fixed numeric values. Wraps the enumeration so the type can
/// carry `from_id_in_dat` while still reading as `DatFileType::LanguageString`.
///
/// The value is stable: it may be stored and compared. Types are known by
/// the identifier's top byte (its prefix) in a portal archive, and by the
/// low 16 bits in a cell archive (from_id_in_dat()).
class KESTRUNE_API DatFileType {
public:
    /// The types. PrefixNN is the type of the files whose identifiers start
    /// with the byte 0xNN in a portal archive; its value is that byte.
    enum Value : std::uint16_t {
        Unclassified = 0x00,  ///< No known type: a prefix without one, or a cell identifier whose low 16 bits are 0.
        Prefix01 = 0x01,
        Prefix02 = 0x02,
        Prefix03 = 0x03,
        Prefix04 = 0x04,
        Prefix05 = 0x05,
        Prefix06 = 0x06,  ///< also prefix 0x07
        Prefix08 = 0x08,
        Prefix09 = 0x09,
        Prefix0A = 0x0A,
        Prefix0D = 0x0D,
        Prefix0E = 0x0E,
        Prefix0F = 0x0F,
        Prefix10 = 0x10,
        Prefix11 = 0x11,
        Prefix12 = 0x12,
        Prefix13 = 0x13,
        Prefix14 = 0x14,
        Prefix15 = 0x15,
        Prefix16 = 0x16,
        Prefix17 = 0x17,
        Prefix18 = 0x18,
        Prefix19 = 0x19,
        Prefix20 = 0x20,
        Prefix21 = 0x21,
        Prefix22 = 0x22,
        Prefix23 = 0x23,
        Prefix24 = 0x24,
        Prefix25 = 0x25,
        Prefix26 = 0x26,
        Prefix27 = 0x27,
        Prefix30 = 0x30,
        LanguageString = 0x31,  ///< Prefix 0x31: a language string (LanguageString).
        Prefix32 = 0x32,
        Prefix33 = 0x33,
        Prefix34 = 0x34,
        Prefix38 = 0x38,
        Prefix39 = 0x39,
        Prefix40 = 0x40,
        Prefix41 = 0x41,
        Prefix42 = 0x42,
        Prefix78 = 0x78,
        CellNumbered = 0xFD,  ///< A cell identifier whose low 16 bits are neither 0, 0xFFFE nor 0xFFFF.
        CellFFFF = 0xFE,      ///< A cell identifier whose low 16 bits are 0xFFFF.
        CellFFFE = 0xFF,      ///< A cell identifier whose low 16 bits are 0xFFFE.
        IdFFFF0001 = 0xFE01,  ///< The identifier 0xFFFF0001, in any archive.
    };

    /// Unclassified.
    constexpr DatFileType() noexcept = default;
    /// The type @p v; implicit, so `DatFileType t = DatFileType::LanguageString;` reads naturally.
    constexpr DatFileType(Value v) noexcept : value_(v) {}  // NOLINT: implicit by design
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

inline constexpr std::array<DatFileType::Value, 256> kPortalPrefixTable = [] {
    std::array<DatFileType::Value, 256> t{};
    t.fill(DatFileType::Unclassified);
    // Every typed portal type's value equals its prefix.
    constexpr DatFileType::Value typed[] = {
        DatFileType::Prefix01, DatFileType::Prefix02, DatFileType::Prefix03,
        DatFileType::Prefix04, DatFileType::Prefix05, DatFileType::Prefix06,
        DatFileType::Prefix08, DatFileType::Prefix09, DatFileType::Prefix0A,
        DatFileType::Prefix0D, DatFileType::Prefix0E, DatFileType::Prefix0F,
        DatFileType::Prefix10, DatFileType::Prefix11, DatFileType::Prefix12,
        DatFileType::Prefix13, DatFileType::Prefix14, DatFileType::Prefix15,
        DatFileType::Prefix16, DatFileType::Prefix17, DatFileType::Prefix18,
        DatFileType::Prefix19, DatFileType::Prefix20, DatFileType::Prefix21,
        DatFileType::Prefix22, DatFileType::Prefix23, DatFileType::Prefix24,
        DatFileType::Prefix25, DatFileType::Prefix26, DatFileType::Prefix27,
        DatFileType::Prefix30, DatFileType::LanguageString, DatFileType::Prefix32,
        DatFileType::Prefix33, DatFileType::Prefix34, DatFileType::Prefix38,
        DatFileType::Prefix39, DatFileType::Prefix40, DatFileType::Prefix41,
        DatFileType::Prefix42, DatFileType::Prefix78,
    };
    for (auto v : typed) t[v] = v;
    t[0x07] = DatFileType::Prefix06;  // 0x07 shares 0x06's type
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
        case DatArchiveKind::Other:
            return classify_portal_prefix(prefix);
        case DatArchiveKind::Cell:
            if (low == 0xFFFEu) return CellFFFE;
            if (low == 0xFFFFu) return CellFFFF;
            return low == 0 ? Unclassified : CellNumbered;
        case DatArchiveKind::Unrecognised:
            break;
    }
    // Unrecognised: the two fixed cell low words win over the prefix.
    if (low == 0xFFFFu) return CellFFFF;
    if (low == 0xFFFEu) return CellFFFE;
    if (const DatFileType t = classify_portal_prefix(prefix); t != Unclassified) return t;
    return low == 0 ? Unclassified : CellNumbered;
}

}  // namespace kestrune_dat
