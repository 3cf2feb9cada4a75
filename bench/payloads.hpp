// Deterministic sample data: text like the archive's language strings and
// binary content like its other files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrune_bench {

// splitmix64: the same bytes for the same seed everywhere.
class Rng {
public:
    explicit Rng(std::uint64_t seed) : s_(seed) {}
    std::uint64_t next() noexcept {
        std::uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::uint64_t below(std::uint64_t n) noexcept { return next() % n; }

private:
    std::uint64_t s_;
};

// Sentences of English words with a little punctuation, n bytes.
std::vector<std::uint8_t> text_like(std::size_t n, std::uint64_t seed);

// Noise, zero runs, repeats within the compression window and counters, n bytes.
std::vector<std::uint8_t> binary_like(std::size_t n, std::uint64_t seed);

}  // namespace kestrune_bench
