#include "kestrune_dat/file_type.hpp"

#include <iterator>

namespace kestrune_dat {

std::string_view to_string(DatArchiveKind kind) noexcept {
    switch (kind) {
        case DatArchiveKind::Portal: return "Portal";
        case DatArchiveKind::Cell: return "Cell";
        case DatArchiveKind::Other: return "Other";
        case DatArchiveKind::Unrecognised: return "Unrecognised";
    }
    return "Unrecognised";
}

// Every type once, in ascending value order.
#define KESTRUNE_FILE_TYPES(X) \
    X(Unclassified) \
    X(Prefix01) \
    X(Prefix02) \
    X(Prefix03) \
    X(Prefix04) \
    X(Prefix05) \
    X(Prefix06) \
    X(Prefix08) \
    X(Prefix09) \
    X(Prefix0A) \
    X(Prefix0D) \
    X(Prefix0E) \
    X(Prefix0F) \
    X(Prefix10) \
    X(Prefix11) \
    X(Prefix12) \
    X(Prefix13) \
    X(Prefix14) \
    X(Prefix15) \
    X(Prefix16) \
    X(Prefix17) \
    X(Prefix18) \
    X(Prefix19) \
    X(Prefix20) \
    X(Prefix21) \
    X(Prefix22) \
    X(Prefix23) \
    X(Prefix24) \
    X(Prefix25) \
    X(Prefix26) \
    X(Prefix27) \
    X(Prefix30) \
    X(LanguageString) \
    X(Prefix32) \
    X(Prefix33) \
    X(Prefix34) \
    X(Prefix38) \
    X(Prefix39) \
    X(Prefix40) \
    X(Prefix41) \
    X(Prefix42) \
    X(Prefix78) \
    X(CellNumbered) \
    X(CellFFFF) \
    X(CellFFFE) \
    X(IdFFFF0001)

namespace {

constexpr DatFileType kAllTypes[] = {
#define KESTRUNE_FILE_TYPE_VALUE(n) DatFileType::n,
    KESTRUNE_FILE_TYPES(KESTRUNE_FILE_TYPE_VALUE)
#undef KESTRUNE_FILE_TYPE_VALUE
};

constexpr bool ascending() {
    for (std::size_t i = 1; i < std::size(kAllTypes); ++i)
        if (kAllTypes[i - 1].value() >= kAllTypes[i].value()) return false;
    return true;
}
static_assert(ascending(), "the type list is in ascending value order");

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string_view DatFileType::name() const noexcept {
    switch (value_) {
#define KESTRUNE_FILE_TYPE_NAME(n) \
    case n: return #n;
        KESTRUNE_FILE_TYPES(KESTRUNE_FILE_TYPE_NAME)
#undef KESTRUNE_FILE_TYPE_NAME
    }
    return "Unclassified";
}

std::optional<DatFileType> DatFileType::from_name(std::string_view name) noexcept {
    for (const DatFileType t : kAllTypes)
        if (equal_ignoring_ascii_case(t.name(), name)) return t;
    return std::nullopt;
}

std::span<const DatFileType> DatFileType::all() noexcept { return kAllTypes; }

}  // namespace kestrune_dat
