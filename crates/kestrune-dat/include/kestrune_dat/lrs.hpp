/// @file
/// The compression codec of archive payloads, both ways: compress_lrs()
/// writes what decompress_lrs() expands back exactly.
///
/// A payload is a 4-byte little-endian declared size, then flag bytes each
/// governing eight literal or back-reference tokens. Every function here
/// keeps no state: any number of threads may call them at once.
#pragma once

#include <kestrune/export.hpp>

#include <kestrune_dat/bytes.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrune_dat {

/// Expands a compressed payload: a 4-byte little-endian declared size, then
/// flag bytes each governing eight literal or back-reference tokens. Never
/// fails: malformed or truncated input ends decoding and returns what was
/// produced so far (at most the declared size). Input shorter than 4 bytes is
/// returned unchanged.
///
/// A back-reference met while the output is still empty has nothing to copy
/// and ends decoding.
///
/// The output reserves no more than the input can possibly expand to, so a
/// huge declared size in a tiny payload costs no memory.
///
/// A result shorter than lrs_declared_size() says the payload was damaged or
/// cut short. Time follows the input and the output; it keeps no state, so
/// any number of threads may call it at once.
KESTRUNE_API Bytes decompress_lrs(std::span<const std::uint8_t> input);

/// The size a compressed payload declares it expands to; nothing for input
/// shorter than the 4-byte field.
KESTRUNE_API std::optional<std::uint32_t> lrs_declared_size(std::span<const std::uint8_t> input) noexcept;

/// Greedy matching in a 4095-byte window, lengths 2 to 17. The output starts
/// with the input's length as the declared size (its low 32 bits, so the
/// input must be under 4 GiB). Time is linear in the input.
KESTRUNE_API std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> raw);

}  // namespace kestrune_dat
