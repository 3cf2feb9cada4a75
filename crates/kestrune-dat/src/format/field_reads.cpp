// The header and the directory entry read field by field through binread,
// from their one declaration each.
#include "format/header.hpp"
#include "format/node.hpp"

namespace kestrune_dat {

binread::Result<DatHeader> DatHeader::read_options(binread::Reader& r, binread::Endian e) {
    return format::read_fields<format::kHeaderFields, DatHeader>(r, e, "DatHeader");
}

binread::Result<DatFileEntry> DatFileEntry::read_options(binread::Reader& r, binread::Endian e) {
    return format::read_fields<format::kEntryFields, DatFileEntry>(r, e, "DatFileEntry");
}

}  // namespace kestrune_dat
