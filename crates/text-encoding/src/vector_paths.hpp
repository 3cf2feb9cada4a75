// For tests: the decoders' vector paths can be turned off, so that the plain
// paths a processor without them takes are exercised on one that has them.
#pragma once

namespace text_encoding::detail {

enum class VectorPaths { none, avx2, avx512 };

// The widest vector paths the decoders take where the processor has them
// (avx512 is the default); none leaves the plain paths. Not for use while
// other threads decode.
void use_vector_paths(VectorPaths widest) noexcept;

}  // namespace text_encoding::detail
