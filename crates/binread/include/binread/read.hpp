// Reading fields and records from a Reader in a requested byte order.
//
// Fixed-size reads that run short fail with "failed to fill whole buffer";
// counted byte fields that run short fail with "not enough bytes in reader".
// A Record reads its fields one by one: a failed field gets a context frame
// "While parsing field '{field}' in {Record}" and the reader is moved back to
// where the record began.
#pragma once

#include <kestrune/export.hpp>

#include <binread/error.hpp>
#include <binread/reader.hpp>
#include <kestrune/compat.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace binread {

enum class Endian : std::uint8_t { Little, Big };

// Fills buf completely, continuing short reads.
[[nodiscard]] KESTRUNE_API Result<void> read_exact(Reader& r, std::span<std::uint8_t> buf);

[[nodiscard]] KESTRUNE_API Result<std::uint8_t> read_u8(Reader& r);
[[nodiscard]] KESTRUNE_API Result<std::uint16_t> read_u16(Reader& r, Endian e);
[[nodiscard]] KESTRUNE_API Result<std::uint32_t> read_u32(Reader& r, Endian e);
[[nodiscard]] KESTRUNE_API Result<std::uint64_t> read_u64(Reader& r, Endian e);

// Exactly count bytes, "failed to fill whole buffer" when input runs out.
// Memory grows with the bytes actually read, never with count alone.
[[nodiscard]] KESTRUNE_API Result<std::vector<std::uint8_t>> read_bytes(Reader& r, std::size_t count);
// A counted byte field: exactly count bytes, "not enough bytes in reader"
// when input runs out. Memory grows with the bytes actually read.
[[nodiscard]] KESTRUNE_API Result<std::vector<std::uint8_t>> read_counted_bytes(Reader& r, std::size_t count);

// A type T is readable when it has
//   static binread::Result<T> read_options(binread::Reader&, binread::Endian);
template <class T>
concept Readable = requires(Reader& r, Endian e) {
    { T::read_options(r, e) } -> std::same_as<Result<T>>;
};

template <Readable T>
Result<T> read_with(Reader& r, Endian e) {
    return T::read_options(r, e);
}
template <Readable T>
Result<T> read_le(Reader& r) {
    return T::read_options(r, Endian::Little);
}
template <Readable T>
Result<T> read_be(Reader& r) {
    return T::read_options(r, Endian::Big);
}

// Moves r back to position after a failed read: returns the failure itself,
// or, when the move fails too, the combined error.
KESTRUNE_API Error restore_position(Reader& r, std::uint64_t position, Error failure);

// Field-by-field reading of one record.
class KESTRUNE_API Record {
public:
    // Notes where the record begins. record_name must outlive the Record
    // (a literal, normally).
    [[nodiscard]] static Result<Record> begin(Reader& r, Endian e, std::string_view record_name);

    Reader& reader() noexcept { return *reader_; }
    Endian endian() const noexcept { return endian_; }
    std::uint64_t start() const noexcept { return start_; }

    [[nodiscard]] Result<std::uint8_t> u8(std::string_view field,
                            kestrune::source_location loc = kestrune::source_location::current());
    [[nodiscard]] Result<std::uint16_t> u16(std::string_view field,
                              kestrune::source_location loc = kestrune::source_location::current());
    [[nodiscard]] Result<std::uint32_t> u32(std::string_view field,
                              kestrune::source_location loc = kestrune::source_location::current());
    [[nodiscard]] Result<std::uint64_t> u64(std::string_view field,
                              kestrune::source_location loc = kestrune::source_location::current());
    [[nodiscard]] Result<std::vector<std::uint8_t>> counted_bytes(
        std::string_view field, std::size_t count,
        kestrune::source_location loc = kestrune::source_location::current());

    // Any field read: fn(Reader&, Endian) returns Result<V>.
    template <class F>
    auto field(std::string_view name, F&& fn,
               kestrune::source_location loc = kestrune::source_location::current())
        -> std::invoke_result_t<F, Reader&, Endian> {
        auto v = std::forward<F>(fn)(*reader_, endian_);
        if (!v) return kestrune::unexpected(fail(std::move(v).error(), name, loc));
        return v;
    }

    // A guard of this record failed: "{message} at 0x{start}". The reader is
    // moved back to the record's start.
    Error guard(std::string message);

    // Attaches the field's context frame and restores the record's start.
    Error fail(Error e, std::string_view field, const kestrune::source_location& loc);

private:
    Record(Reader& r, Endian e, std::string_view name, std::uint64_t start)
        : reader_(&r), endian_(e), name_(name), start_(start) {}

    Reader* reader_;
    Endian endian_;
    std::string_view name_;
    std::uint64_t start_;
};

// "While parsing field '{field}' in {record}"
KESTRUNE_API std::string field_context(std::string_view field, std::string_view record);

}  // namespace binread
