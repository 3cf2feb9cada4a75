// Arbitrary bytes as an archive file, read whole.
#include "archive_exercise.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::exercise_archive(fuzz::input_as_file(data, size), size);
    return 0;
}
