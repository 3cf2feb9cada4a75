// decompress_lrs against a byte-at-a-time decoding of the same token streams:
// random streams reach every copy shape (far and near back-references, runs,
// references before the start, eight literals in a row) at every distance
// from the declared size and from the end of the input.
#include <kestrune_dat/lrs.hpp>
#include <kestrune_dat/writer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kestrune_dat {
namespace {

std::vector<std::uint8_t> byte_at_a_time(const std::vector<std::uint8_t>& in) {
    if (in.size() < 4) return in;
    const std::uint64_t declared = in[0] | in[1] << 8 | in[2] << 16 | static_cast<std::uint64_t>(in[3]) << 24;
    std::vector<std::uint8_t> out;
    std::size_t i = 4;
    unsigned flags = 0;
    int pending = 0;
    while (declared != 0 && i < in.size()) {
        if (pending == 0) {
            flags = in[i++];
            pending = 8;
        }
        const bool backref = (flags & 0x80u) != 0;
        flags <<= 1;
        --pending;
        if (backref) {
            if (in.size() - i < 2) break;
            const std::size_t offset = in[i] + (in[i + 1] & 0xF0u) * 16;
            const std::size_t length = (in[i + 1] & 0x0Fu) + 2;
            i += 2;
            if (offset == 0 || out.empty()) break;
            for (std::size_t k = 0; k < length && out.size() < declared; ++k) {
                out.push_back(out[offset > out.size() ? 0 : out.size() - offset]);
            }
        } else {
            if (i >= in.size()) break;
            out.push_back(in[i++]);
        }
        if (out.size() >= declared) break;
    }
    return out;
}

TEST(DecompressPaths, RandomTokenStreamsMatchByteAtATimeDecoding) {
    std::uint64_t seed = 42;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(seed >> 33);
    };
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> in(4);
        const std::uint32_t declared = next() % 600;
        for (int b = 0; b < 4; ++b) in[b] = static_cast<std::uint8_t>(declared >> (8 * b));
        const int groups = static_cast<int>(next() % 40);
        for (int g = 0; g < groups; ++g) {
            // Some groups all literals, some all references, most mixed.
            const std::uint32_t kind = next() % 4;
            const auto flags = static_cast<std::uint8_t>(kind == 0 ? 0x00 : kind == 1 ? 0xFF : next());
            in.push_back(flags);
            for (int t = 7; t >= 0; --t) {
                if ((flags >> t) & 1u) {
                    // Mostly offsets that exist, some near, some beyond the output.
                    const std::uint32_t r = next() % 10;
                    const std::uint32_t offset = r < 3 ? 1 + next() % 16 : r < 9 ? 1 + next() % 300 : next() % 4096;
                    in.push_back(static_cast<std::uint8_t>(offset & 0xFF));
                    in.push_back(static_cast<std::uint8_t>(((offset >> 8) << 4) | (next() % 16)));
                } else {
                    in.push_back(static_cast<std::uint8_t>(next()));
                }
            }
        }
        in.resize(in.size() - std::min<std::size_t>(in.size() - 4, next() % 3));  // cut mid-token at times
        ASSERT_EQ(decompress_lrs(in), byte_at_a_time(in)) << "round " << round;
    }
}

TEST(DecompressPaths, CompressorOutputOfLongRunsAndFarRepeats) {
    std::vector<std::uint8_t> raw;
    for (int k = 0; k < 50; ++k) raw.insert(raw.end(), 100 + k, static_cast<std::uint8_t>(k));  // runs
    for (int k = 0; k < 4000; ++k) raw.push_back(static_cast<std::uint8_t>(k * 7 % 251));
    for (int k = 0; k < 3; ++k) raw.insert(raw.end(), raw.end() - 3000, raw.end() - 2000);  // far repeats
    EXPECT_EQ(decompress_lrs(compress_lrs(raw)), raw);
}

}  // namespace
}  // namespace kestrune_dat
