// The decoder writing into a buffer the caller keeps, for reads that reuse
// one buffer across many files.
#pragma once

#include <kestrune_dat/bytes.hpp>

#include <cstdint>
#include <span>

namespace kestrune_dat::detail {

// What decompress_lrs(in) returns, in out (whose capacity is reused).
void decompress_lrs_into(std::span<const std::uint8_t> in, Bytes& out);

}  // namespace kestrune_dat::detail
