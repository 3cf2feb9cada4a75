/// @file
/// Reading fields and records from a Reader in a requested byte order.
///
/// Fixed-size reads that run short fail with "failed to fill whole buffer";
/// counted byte fields that run short fail with "not enough bytes in reader".
/// A Record reads its fields one by one: a failed field gets a context frame
/// "While parsing field '{field}' in {Record}" and the reader is moved back to
/// where the record began.
///
/// A read that fails outside a Record leaves the reader wherever the failure
/// stopped it. Reads are as thread-safe as the Reader they use: one thread
/// at a time.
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

/// Byte order of a multi-byte field.
enum class Endian : std::uint8_t { Little, Big };

/// Fills buf completely, continuing short reads.
[[nodiscard]] KESTRUNE_API Result<void> read_exact(Reader& r, std::span<std::uint8_t> buf);

///@{
/// One unsigned integer in byte order @p e (a single byte has none);
/// "failed to fill whole buffer" when the input ends inside it.
[[nodiscard]] KESTRUNE_API Result<std::uint8_t> read_u8(Reader& r);
[[nodiscard]] KESTRUNE_API Result<std::uint16_t> read_u16(Reader& r, Endian e);
[[nodiscard]] KESTRUNE_API Result<std::uint32_t> read_u32(Reader& r, Endian e);
[[nodiscard]] KESTRUNE_API Result<std::uint64_t> read_u64(Reader& r, Endian e);
///@}

/// Exactly count bytes, "failed to fill whole buffer" when input runs out.
/// Memory grows with the bytes actually read, never with count alone.
[[nodiscard]] KESTRUNE_API Result<std::vector<std::uint8_t>> read_bytes(Reader& r, std::size_t count);
/// A counted byte field: exactly count bytes, "not enough bytes in reader"
/// when input runs out. Memory grows with the bytes actually read.
[[nodiscard]] KESTRUNE_API Result<std::vector<std::uint8_t>> read_counted_bytes(Reader& r, std::size_t count);

/// A type T is readable when it has
/// `static binread::Result<T> read_options(binread::Reader&, binread::Endian);`
template <class T>
concept Readable = requires(Reader& r, Endian e) {
    { T::read_options(r, e) } -> std::same_as<Result<T>>;
};

/// Reads a T in byte order @p e.
template <Readable T>
Result<T> read_with(Reader& r, Endian e) {
    return T::read_options(r, e);
}
/// Reads a little-endian T.
template <Readable T>
Result<T> read_le(Reader& r) {
    return T::read_options(r, Endian::Little);
}
/// Reads a big-endian T.
template <Readable T>
Result<T> read_be(Reader& r) {
    return T::read_options(r, Endian::Big);
}

/// Moves r back to position after a failed read: returns the failure itself,
/// or, when the move fails too, the combined error (Error::rewind_failed).
KESTRUNE_API Error restore_position(Reader& r, std::uint64_t position, Error failure);

/// Field-by-field reading of one record: each field read that fails gets
/// the field's context frame and moves the reader back to the record's start,
/// so a failed record read consumes nothing.
/// @code
/// static binread::Result<Point> read_options(binread::Reader& r, binread::Endian e) {
///     auto rec = binread::Record::begin(r, e, "Point");
///     if (!rec) return kestrune::unexpected(std::move(rec).error());
///     auto x = rec->u32("x");
///     if (!x) return kestrune::unexpected(std::move(x).error());
///     auto y = rec->u32("y");
///     if (!y) return kestrune::unexpected(std::move(y).error());
///     return Point{*x, *y};
/// }
/// @endcode
/// A Record refers to its Reader, which must outlive it.
class KESTRUNE_API Record {
public:
    /// Notes where the record begins. record_name must outlive the Record
    /// (a literal, normally).
    [[nodiscard]] static Result<Record> begin(Reader& r, Endian e, std::string_view record_name);

    /// The reader the fields come from.
    Reader& reader() noexcept { return *reader_; }
    /// The byte order of the fields.
    Endian endian() const noexcept { return endian_; }
    /// The position where the record begins.
    std::uint64_t start() const noexcept { return start_; }

    ///@{
    /// Reads the unsigned integer field named @p field. On failure the error
    /// gets the frame "While parsing field '{field}' in {record}" at @p loc
    /// (the caller's line by default) and the reader is back at start().
    [[nodiscard]] Result<std::uint8_t> u8(std::string_view field,
                                          kestrune::source_location loc = kestrune::source_location::current());
    [[nodiscard]] Result<std::uint16_t> u16(std::string_view field,
                                            kestrune::source_location loc = kestrune::source_location::current());
    [[nodiscard]] Result<std::uint32_t> u32(std::string_view field,
                                            kestrune::source_location loc = kestrune::source_location::current());
    [[nodiscard]] Result<std::uint64_t> u64(std::string_view field,
                                            kestrune::source_location loc = kestrune::source_location::current());
    ///@}
    /// A counted byte field of exactly @p count bytes (read_counted_bytes()),
    /// failing like the integer fields.
    [[nodiscard]] Result<std::vector<std::uint8_t>> counted_bytes(
        std::string_view field, std::size_t count,
        kestrune::source_location loc = kestrune::source_location::current());

    /// Any field read: `fn(Reader&, Endian)` returns `Result<V>`. Fails like
    /// the integer fields.
    template <class F>
    auto field(std::string_view name, F&& fn, kestrune::source_location loc = kestrune::source_location::current())
        -> std::invoke_result_t<F, Reader&, Endian> {
        auto v = std::forward<F>(fn)(*reader_, endian_);
        if (!v) return kestrune::unexpected(fail(std::move(v).error(), name, loc));
        return v;
    }

    /// A guard of this record failed: "{message} at 0x{start}". The reader is
    /// moved back to the record's start.
    Error guard(std::string message);

    /// Attaches the field's context frame and restores the record's start.
    Error fail(Error e, std::string_view field, const kestrune::source_location& loc);

private:
    Record(Reader& r, Endian e, std::string_view name, std::uint64_t start)
        : reader_(&r), endian_(e), name_(name), start_(start) {}

    Reader* reader_;
    Endian endian_;
    std::string_view name_;
    std::uint64_t start_;
};

/// The text of a field's context frame: "While parsing field '{field}' in {record}".
KESTRUNE_API std::string field_context(std::string_view field, std::string_view record);

}  // namespace binread
