// For tests: the decoders' vector paths can be turned off, so that the plain
// paths a processor without them takes are exercised on one that has them.
#pragma once

namespace text_encoding::detail {

// On (the default) uses the vector paths where the processor has them; off
// uses the plain paths. Not for use while other threads decode.
void use_vector_paths(bool on) noexcept;

}  // namespace text_encoding::detail
