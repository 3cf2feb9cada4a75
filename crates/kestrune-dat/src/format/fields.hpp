// Packed little-endian records declared once: a record's fields are a
// constant table in file order, and the one table serves decoding, encoding
// and the field-by-field read with its error frames. Offsets follow from the
// widths; decoding and encoding unroll at compile time into plain loads and
// stores at constant offsets.
#pragma once

#include <binread/read.hpp>
#include <kestrune/compat.hpp>
#include <kestrune/little_endian.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune_dat::format {

// One field of Record: a 32-bit word, or (word null) a byte string of width
// bytes kept whole. where is the declaration's line, which a failed read's
// context frame reports.
template <class Record>
struct Field {
    std::string_view name;
    std::uint32_t Record::*word = nullptr;
    std::vector<std::uint8_t> Record::*bytes = nullptr;
    std::size_t width = 4;
    kestrune::source_location where;
};

// Declares a 32-bit field of Record named as its member.
#define KESTRUNE_FIELD(record, name) \
    ::kestrune_dat::format::Field<record> { #name, &record::name, nullptr, 4, kestrune::source_location::current() }
// Declares a byte string of width bytes named as its member.
#define KESTRUNE_BYTES_FIELD(record, name, width) \
    ::kestrune_dat::format::Field<record> { #name, nullptr, &record::name, width, kestrune::source_location::current() }

// Bytes a record takes.
template <const auto& Fields>
inline constexpr std::size_t kWireSize = [] {
    std::size_t n = 0;
    for (const auto& f : Fields) n += f.width;
    return n;
}();

// Where field I starts in the record.
template <const auto& Fields, std::size_t I>
inline constexpr std::size_t kFieldOffset = [] {
    std::size_t n = 0;
    for (std::size_t k = 0; k < I; ++k) n += Fields[k].width;
    return n;
}();

// Decodes kWireSize<Fields> bytes at p into out's declared fields.
template <const auto& Fields, class Record>
inline void decode_fields(const std::uint8_t* p, Record& out) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                constexpr auto& f = Fields[I];
                constexpr std::size_t at = kFieldOffset<Fields, I>;
                if constexpr (f.word != nullptr) {
                    out.*f.word = kestrune::load_le32(p + at);
                } else {
                    (out.*f.bytes).assign(p + at, p + at + f.width);
                }
            }(),
            ...);
    }
    (std::make_index_sequence<Fields.size()>{});
}

// Encodes in's declared fields into kWireSize<Fields> bytes at p; a byte
// string is cut or zero-padded to its width.
template <const auto& Fields, class Record>
inline void encode_fields(const Record& in, std::uint8_t* p) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                constexpr auto& f = Fields[I];
                constexpr std::size_t at = kFieldOffset<Fields, I>;
                if constexpr (f.word != nullptr) {
                    kestrune::store_le32(p + at, in.*f.word);
                } else {
                    const std::vector<std::uint8_t>& b = in.*f.bytes;
                    const std::size_t n = std::min(b.size(), f.width);
                    if (n != 0) std::memcpy(p + at, b.data(), n);
                    std::memset(p + at + n, 0, f.width - n);
                }
            }(),
            ...);
    }
    (std::make_index_sequence<Fields.size()>{});
}

// Reads the record field by field from r; the first field that fails stops
// the read, its error framed "While parsing field '{name}' in {record_name}"
// at the field's declaration.
template <const auto& Fields, class Record>
inline binread::Result<Record> read_fields(binread::Reader& r, binread::Endian e, std::string_view record_name) {
    auto rec = binread::Record::begin(r, e, record_name);
    if (!rec) return kestrune::unexpected(std::move(rec).error());
    Record out;
    for (const auto& f : Fields) {
        if (f.word != nullptr) {
            auto v = rec->u32(f.name, f.where);
            if (!v) return kestrune::unexpected(std::move(v).error());
            out.*f.word = *v;
        } else {
            auto v = rec->counted_bytes(f.name, f.width, f.where);
            if (!v) return kestrune::unexpected(std::move(v).error());
            out.*f.bytes = std::move(*v);
        }
    }
    return out;
}

}  // namespace kestrune_dat::format
