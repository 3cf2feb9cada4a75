/*
 * Reads integers, byte runs and record fields from a Reader, turning short or failed reads into
 * errors. Integers go through read_exact() into a fixed array and are then assembled in the
 * requested byte order; byte runs grow in chunks. Record remembers its start position, and its
 * field methods funnel through field(), which on failure calls fail() to add context and seek
 * back. Both read loops retry interrupted reads and take a zero-byte read as the end of input.
 */
#include <binread/read.hpp>

#include <algorithm>
#include <array>

namespace binread {

namespace {

template <std::size_t N>
Result<std::array<std::uint8_t, N>> read_array(Reader& r) {
    std::array<std::uint8_t, N> buf{};
    if (auto ok = read_exact(r, buf); !ok) return kestrune::unexpected(std::move(ok).error());
    return buf;
}

// Feeds the bytes in from the most significant down, so the host's own byte order plays no part.
// For bytes 34 12, Little visits index 1 then 0 and gives 0x1234; Big gives 0x3412. N must not
// exceed sizeof(T), or the top bytes are shifted out.
template <class T, std::size_t N>
T load(const std::array<std::uint8_t, N>& b, Endian e) {
    T v = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t k = e == Endian::Little ? N - 1 - i : i;
        v = static_cast<T>((v << 8) | b[k]);
    }
    return v;
}

template <class T>
Result<T> read_int(Reader& r, Endian e) {
    auto b = read_array<sizeof(T)>(r);
    if (!b) return kestrune::unexpected(std::move(b).error());
    return load<T>(*b, e);
}

// Grows the result with the bytes that actually arrive, so a huge count from
// hostile input costs no more memory than the input holds.
Result<std::vector<std::uint8_t>> read_growing(Reader& r, std::size_t count, IoError (*eof)()) {
    constexpr std::size_t kChunk = 64 * 1024;
    std::vector<std::uint8_t> out;
    out.reserve(std::min(count, kChunk));
    while (out.size() < count) {
        // A count of 150000 is taken as 65536, 65536 and 18928 bytes; the next chunk is added once
        // the previous one is full.
        const std::size_t want = std::min(count - out.size(), kChunk);
        const std::size_t old = out.size();
        out.resize(old + want);
        std::size_t got = 0;
        while (got < want) {
            // The span is rebuilt from out because resize() may have moved the storage.
            auto n = r.read_some(std::span(out).subspan(old + got, want - got));
            if (!n) {
                if (n.error().kind() == IoErrorKind::Interrupted) continue;
                return kestrune::unexpected(Error::io(std::move(n).error()));
            }
            // The requested span is never empty here, so 0 can only mean the end. The partial
            // result is dropped, but the reader stays past the bytes it delivered.
            if (*n == 0) return kestrune::unexpected(Error::io(eof()));
            got += *n;
        }
    }
    return out;
}

}  // namespace

// An empty buf succeeds without touching the reader.
Result<void> read_exact(Reader& r, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = r.read_some(buf.subspan(got));
        if (!n) {
            if (n.error().kind() == IoErrorKind::Interrupted) continue;
            return kestrune::unexpected(Error::io(std::move(n).error()));
        }
        if (*n == 0) return kestrune::unexpected(Error::io(IoError::fill_buffer_eof()));
        got += *n;
    }
    return {};
}

Result<std::uint8_t> read_u8(Reader& r) {
    auto b = read_array<1>(r);
    if (!b) return kestrune::unexpected(std::move(b).error());
    return (*b)[0];
}
Result<std::uint16_t> read_u16(Reader& r, Endian e) { return read_int<std::uint16_t>(r, e); }
Result<std::uint32_t> read_u32(Reader& r, Endian e) { return read_int<std::uint32_t>(r, e); }
Result<std::uint64_t> read_u64(Reader& r, Endian e) { return read_int<std::uint64_t>(r, e); }

Result<std::vector<std::uint8_t>> read_bytes(Reader& r, std::size_t count) {
    return read_growing(r, count, &IoError::fill_buffer_eof);
}

Result<std::vector<std::uint8_t>> read_counted_bytes(Reader& r, std::size_t count) {
    return read_growing(r, count, &IoError::not_enough_bytes);
}

// When the seek fails too, its error becomes the cause and failure lives on as text inside it.
Error restore_position(Reader& r, std::uint64_t position, Error failure) {
    if (auto s = r.seek(position); !s) return Error::rewind_failed(std::move(s).error(), failure);
    return failure;
}

std::string field_context(std::string_view field, std::string_view record) {
    std::string s = "While parsing field '";
    s.append(field).append("' in ").append(record);
    return s;
}

// Asks for the position before any field is read; if that fails there is no Record, as there would
// be nowhere to return to.
Result<Record> Record::begin(Reader& r, Endian e, std::string_view record_name) {
    auto pos = r.stream_position();
    if (!pos) return kestrune::unexpected(Error::io(std::move(pos).error()));
    return Record(r, e, record_name, *pos);
}

// The frame is added before the seek, so a failed rewind still reports which field went wrong.
// With nested records the inner one rewinds to its own start first, then the outer one to its
// earlier start.
Error Record::fail(Error e, std::string_view field, const kestrune::source_location& loc) {
    return restore_position(*reader_, start_, std::move(e).with_context(field_context(field, name_), loc));
}

// Reports start_, not the position reached when the check failed, and adds no field frame.
Error Record::guard(std::string message) {
    return restore_position(*reader_, start_, Error::guard(std::move(message), start_));
}

Result<std::uint8_t> Record::u8(std::string_view f, kestrune::source_location loc) {
    // Passing loc on keeps the caller's line in the frame; the default argument of field() would
    // record this line instead.
    return field(
        f, [](Reader& r, Endian) { return read_u8(r); }, loc);
}
Result<std::uint16_t> Record::u16(std::string_view f, kestrune::source_location loc) {
    return field(
        f, [](Reader& r, Endian e) { return read_u16(r, e); }, loc);
}
Result<std::uint32_t> Record::u32(std::string_view f, kestrune::source_location loc) {
    return field(
        f, [](Reader& r, Endian e) { return read_u32(r, e); }, loc);
}
Result<std::uint64_t> Record::u64(std::string_view f, kestrune::source_location loc) {
    return field(
        f, [](Reader& r, Endian e) { return read_u64(r, e); }, loc);
}
Result<std::vector<std::uint8_t>> Record::counted_bytes(std::string_view f, std::size_t count,
                                                        kestrune::source_location loc) {
    // A short read here says "not enough bytes in reader", unlike the integer fields.
    return field(
        f, [count](Reader& r, Endian) { return read_counted_bytes(r, count); }, loc);
}

}  // namespace binread
