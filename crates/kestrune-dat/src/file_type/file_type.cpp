#include "kestrune_dat/file_type.hpp"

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

std::string_view DatFileType::name() const noexcept {
    switch (value_) {
#define KESTRUNE_FILE_TYPE_NAME(n) \
    case n: return #n;
        KESTRUNE_FILE_TYPE_NAME(Unclassified)
        KESTRUNE_FILE_TYPE_NAME(Prefix01)
        KESTRUNE_FILE_TYPE_NAME(Prefix02)
        KESTRUNE_FILE_TYPE_NAME(Prefix03)
        KESTRUNE_FILE_TYPE_NAME(Prefix04)
        KESTRUNE_FILE_TYPE_NAME(Prefix05)
        KESTRUNE_FILE_TYPE_NAME(Prefix06)
        KESTRUNE_FILE_TYPE_NAME(Prefix08)
        KESTRUNE_FILE_TYPE_NAME(Prefix09)
        KESTRUNE_FILE_TYPE_NAME(Prefix0A)
        KESTRUNE_FILE_TYPE_NAME(Prefix0D)
        KESTRUNE_FILE_TYPE_NAME(Prefix0E)
        KESTRUNE_FILE_TYPE_NAME(Prefix0F)
        KESTRUNE_FILE_TYPE_NAME(Prefix10)
        KESTRUNE_FILE_TYPE_NAME(Prefix11)
        KESTRUNE_FILE_TYPE_NAME(Prefix12)
        KESTRUNE_FILE_TYPE_NAME(Prefix13)
        KESTRUNE_FILE_TYPE_NAME(Prefix14)
        KESTRUNE_FILE_TYPE_NAME(Prefix15)
        KESTRUNE_FILE_TYPE_NAME(Prefix16)
        KESTRUNE_FILE_TYPE_NAME(Prefix17)
        KESTRUNE_FILE_TYPE_NAME(Prefix18)
        KESTRUNE_FILE_TYPE_NAME(Prefix19)
        KESTRUNE_FILE_TYPE_NAME(Prefix20)
        KESTRUNE_FILE_TYPE_NAME(Prefix21)
        KESTRUNE_FILE_TYPE_NAME(Prefix22)
        KESTRUNE_FILE_TYPE_NAME(Prefix23)
        KESTRUNE_FILE_TYPE_NAME(Prefix24)
        KESTRUNE_FILE_TYPE_NAME(Prefix25)
        KESTRUNE_FILE_TYPE_NAME(Prefix26)
        KESTRUNE_FILE_TYPE_NAME(Prefix27)
        KESTRUNE_FILE_TYPE_NAME(Prefix30)
        KESTRUNE_FILE_TYPE_NAME(LanguageString)
        KESTRUNE_FILE_TYPE_NAME(Prefix32)
        KESTRUNE_FILE_TYPE_NAME(Prefix33)
        KESTRUNE_FILE_TYPE_NAME(Prefix34)
        KESTRUNE_FILE_TYPE_NAME(Prefix38)
        KESTRUNE_FILE_TYPE_NAME(Prefix39)
        KESTRUNE_FILE_TYPE_NAME(Prefix40)
        KESTRUNE_FILE_TYPE_NAME(Prefix41)
        KESTRUNE_FILE_TYPE_NAME(Prefix42)
        KESTRUNE_FILE_TYPE_NAME(Prefix78)
        KESTRUNE_FILE_TYPE_NAME(CellNumbered)
        KESTRUNE_FILE_TYPE_NAME(CellFFFF)
        KESTRUNE_FILE_TYPE_NAME(CellFFFE)
        KESTRUNE_FILE_TYPE_NAME(IdFFFF0001)
#undef KESTRUNE_FILE_TYPE_NAME
    }
    return "Unclassified";
}

}  // namespace kestrune_dat
