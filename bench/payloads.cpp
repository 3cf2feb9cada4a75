/*
 * Builds benchmark input from a seeded Rng, so a size and seed give the same bytes on each run.
 * Both functions append randomly chosen pieces until n bytes are filled and cut the last piece to
 * fit. The order of the draws is part of the result: adding or moving one changes the data for a
 * given seed.
 */
#include "payloads.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kestrune_bench {

std::vector<std::uint8_t> text_like(std::size_t n, std::uint64_t seed) {
    static constexpr std::string_view kWords[] = {
        "the",       "of",         "and",     "a",      "to",     "in",      "is",       "you",     "that",  "it",
        "he",        "was",        "for",     "on",     "are",    "as",      "with",     "his",     "they",  "at",
        "be",        "this",       "from",    "have",   "river",  "shadow",  "ancient",  "tower",   "guard", "sword",
        "merchant",  "road",       "north",   "gate",   "beyond", "quietly", "ember",    "keep",    "vale",  "portal",
        "lifestone", "allegiance", "monarch", "patron", "vassal", "spell",   "creature", "dungeon",
    };
    Rng rng(seed);
    std::string s;
    // The last word and its punctuation overshoot n by at most 11 bytes, so the string never
    // regrows.
    s.reserve(n + 32);
    bool capital = true;
    while (s.size() < n) {
        std::string word(kWords[rng.below(std::size(kWords))]);
        if (capital) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        s += word;
        // One draw picks the separator: 0-7 ends the sentence and capitalises the next word, 8-13
        // is a comma, the rest a space.
        const auto r = rng.below(100);
        capital = r < 8;
        s += r < 8 ? ". " : r < 14 ? ", " : " ";
    }
    s.resize(n);
    return {s.begin(), s.end()};
}

std::vector<std::uint8_t> binary_like(std::size_t n, std::uint64_t seed) {
    Rng rng(seed);
    std::vector<std::uint8_t> out(n);
    std::uint8_t* p = out.data();
    std::uint32_t counter = static_cast<std::uint32_t>(rng.next());
    std::size_t i = 0;
    while (i < n) {
        // Chunks are 16 to 511 bytes, less at the end.
        const std::size_t len = std::min<std::size_t>(n - i, 16 + rng.below(496));
        switch (rng.below(4)) {
            case 0:
                for (std::size_t k = 0; k < len; ++k) p[i + k] = static_cast<std::uint8_t>(rng.next());
                break;
            case 1: std::memset(p + i, 0, len); break;
            case 2:
                if (i != 0) {
                    const std::size_t dist = 1 + rng.below(std::min<std::size_t>(i, 4000));
                    // Must copy forwards byte by byte: when dist is below len it rereads bytes
                    // just written, so dist 1 repeats one byte.
                    for (std::size_t k = 0; k < len; ++k) p[i + k] = p[i + k - dist];
                    break;
                }
                // The first chunk has nothing before it to repeat, so it becomes a counter.
                [[fallthrough]];
            default:
                for (std::size_t k = 0; k < len; ++k) {
                    // Steps every four bytes, written low byte first: 0x01020304 gives 04 03 02
                    // 01. The count carries on into later counter chunks.
                    if (k % 4 == 0) ++counter;
                    p[i + k] = static_cast<std::uint8_t>(counter >> (8 * (k % 4)));
                }
                break;
        }
        i += len;
    }
    return out;
}

}  // namespace kestrune_bench
