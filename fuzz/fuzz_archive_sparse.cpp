// Arbitrary bytes as the start of an archive file whose apparent length, up
// to 4 GiB, the input's first four bytes choose; the rest of the file is a
// hole of zeros that occupies nothing. The input stays small, so a slow or
// large run is the reader paying for a length, count or offset the file
// claims instead of for what it holds.
#include "archive_exercise.hpp"

#include <cstddef>
#include <cstdint>

namespace {

// An entry that declares gigabytes and whose chain runs into the hole really
// delivers gigabytes of zeros: honest cost, in bytes handed out, which a
// caller with a memory budget would not ask for; nor would it ask for a
// thousand entries of megabytes each. So this caller fetches only what fits
// its budget, sized so that fetching all of it takes well under -timeout=2
// even under the sanitizers (about a quarter second for 8 MiB of compressed
// zeros): the time and memory left over are the reader's own. 4 MiB stored
// expands to at most 34 MiB, within -malloc_limit_mb=128.
constexpr fuzz::FetchBudget kBudget{4u << 20, 8u << 20};

}  // namespace

// The fetch buffers are large and short-lived: in ASan's default 256 MiB
// quarantine they would count against -rss_limit_mb as if they were live.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::SparseInput input = fuzz::split_sparse_input(data, size);
    fuzz::exercise_archive(fuzz::input_as_file(input.data, input.size, input.length), input.length, kBudget);
    return 0;
}
