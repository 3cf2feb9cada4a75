/// @file
/// Archive location and decoding of compressed payloads.
#pragma once

#include <kestrune/export.hpp>

#include <kestrune_dat/bytes.hpp>

#include <cstdint>
#include <filesystem>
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

/// This package's own directory (crates/kestrune-dat), as an absolute path fixed
/// when the library was built: a path on the machine that built it, which
/// an installed library's users need not have.
KESTRUNE_API const std::filesystem::path& library_build_dir();

/// The portal archive's path: KESTRUNE_PORTAL_DAT when it names something that
/// exists, else library_build_dir()/"../../dats/portal.dat" when that exists,
/// else nothing.
///
/// A KESTRUNE_PORTAL_DAT that is not well-formed UTF-8 is ignored. It reads
/// the environment (std::getenv), so it must not run while another thread
/// changes the environment.
KESTRUNE_API std::optional<std::filesystem::path> get_portal_dat_path();

}  // namespace kestrune_dat
