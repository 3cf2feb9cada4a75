/*
 * Turns archive kinds and file types into text, and finds a type from its text. One macro list
 * expands into both the table of types and the cases that name them, so the two cannot drift
 * apart. Lookup by text walks that table and asks each entry for its name.
 */
#include <kestrune_dat/file_type.hpp>

#include <iterator>

namespace kestrune_dat {

std::string_view to_string(DatArchiveKind kind) noexcept {
    switch (kind) {
        case DatArchiveKind::Portal: return "Portal";
        case DatArchiveKind::Cell: return "Cell";
        case DatArchiveKind::Other: return "Other";
        case DatArchiveKind::Unrecognised: return "Unrecognised";
    }
    // Reached only by a value cast from outside the enumerators.
    return "Unrecognised";
}

namespace {

constexpr DatFileType kAllTypes[] = {
#define KESTRUNE_FILE_TYPE_VALUE(name, value, prefixes) DatFileType::name,
    KESTRUNE_DAT_FILE_TYPES(KESTRUNE_FILE_TYPE_VALUE)
#undef KESTRUNE_FILE_TYPE_VALUE
};

constexpr bool ascending() {
    // Strict order also rules out duplicates: neighbours 5, 5 fail just as 6, 5 do.
    for (std::size_t i = 1; i < std::size(kAllTypes); ++i)
        if (kAllTypes[i - 1].value() >= kAllTypes[i].value()) return false;
    return true;
}
static_assert(ascending(), "the type list is in ascending value order");

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z fold, whatever the locale: 'Q' is 81 - 65 + 97 = 113, 'q'. Other bytes must
        // match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string_view DatFileType::name() const noexcept {
    switch (value_) {
#define KESTRUNE_FILE_TYPE_NAME(name, value, prefixes) \
    case name: return #name;
        KESTRUNE_DAT_FILE_TYPES(KESTRUNE_FILE_TYPE_NAME)
#undef KESTRUNE_FILE_TYPE_NAME
    }
    return "Unclassified";
}

std::optional<DatFileType> DatFileType::from_name(std::string_view name) noexcept {
    for (const DatFileType t : kAllTypes)
        if (equal_ignoring_ascii_case(t.name(), name)) return t;
    return std::nullopt;
}

// The span views a static table, so it stays valid after the call.
std::span<const DatFileType> DatFileType::all() noexcept { return kAllTypes; }

}  // namespace kestrune_dat
