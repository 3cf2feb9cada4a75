// The archive header: 80 bytes at offset 320, its fields in file order.
#pragma once

#include "format/fields.hpp"

#include <kestrune_dat/database.hpp>

#include <array>
#include <span>

namespace kestrune_dat::format {

// Each field on a line of its own: a read that fails there reports the line.
// clang-format off
inline constexpr std::array kHeaderFields = {
    KESTRUNE_FIELD(DatHeader, magic),
    KESTRUNE_FIELD(DatHeader, block_size),
    KESTRUNE_FIELD(DatHeader, file_size),
    KESTRUNE_FIELD(DatHeader, dataset),
    KESTRUNE_FIELD(DatHeader, subset),
    KESTRUNE_FIELD(DatHeader, free_head),
    KESTRUNE_FIELD(DatHeader, free_tail),
    KESTRUNE_FIELD(DatHeader, free_count),
    KESTRUNE_FIELD(DatHeader, root_offset),
    KESTRUNE_FIELD(DatHeader, new_lru),
    KESTRUNE_FIELD(DatHeader, old_lru),
    KESTRUNE_FIELD(DatHeader, use_lru),
    KESTRUNE_FIELD(DatHeader, master_map_id),
    KESTRUNE_FIELD(DatHeader, engine_version),
    KESTRUNE_FIELD(DatHeader, game_version),
    KESTRUNE_BYTES_FIELD(DatHeader, version_string, 16),
    KESTRUNE_FIELD(DatHeader, version_minor),
};
// clang-format on
static_assert(kWireSize<kHeaderFields> == DatHeader::kSize);

// Where the header ends in the file: nothing of a chain lies before it.
inline constexpr std::uint64_t kHeaderEnd = DatHeader::kOffset + DatHeader::kSize;

using HeaderBytes = std::array<std::uint8_t, DatHeader::kSize>;

inline DatHeader decode_header(std::span<const std::uint8_t, DatHeader::kSize> bytes) {
    DatHeader h;
    decode_fields<kHeaderFields>(bytes.data(), h);
    return h;
}

// version_string is cut or zero-padded to its 16 bytes.
inline HeaderBytes encode_header(const DatHeader& h) {
    HeaderBytes out{};
    encode_fields<kHeaderFields>(h, out.data());
    return out;
}

// The header's magic in the first bytes of a file, which must reach past the header.
inline std::uint32_t header_magic(std::span<const std::uint8_t> file_head) {
    return kestrune::load_le32(file_head.data() + DatHeader::kOffset);
}

}  // namespace kestrune_dat::format
