// decompress_lrs against a plain decoder written straight from the format:
// any difference in output is a crash.
#include "fuzz_support.hpp"

#include <kestrune/little_endian.hpp>
#include <kestrune_dat/lrs.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace {

// Step by step, one byte at a time, no shortcuts. A back-reference while the
// output is still empty ends decoding, as the library chooses.
std::vector<std::uint8_t> reference_decode(const std::uint8_t* in, std::size_t size) {
    if (size < 4) return std::vector<std::uint8_t>(in, in + size);
    const std::uint32_t declared = kestrune::load_le32(in);
    std::vector<std::uint8_t> out;
    if (declared == 0 || size == 4) return out;
    std::size_t pos = 4;
    int bit = -1;  // no flag bits pending
    std::uint8_t flag = 0;
    while (true) {
        if (bit < 0) {
            flag = in[pos++];
            bit = 7;
        }
        if ((flag >> bit) & 1) {
            if (size - pos < 2) break;
            const std::uint8_t lo = in[pos], hi = in[pos + 1];
            pos += 2;
            const std::size_t offset = lo + (hi & 0xF0) * 16;
            const std::size_t length = (hi & 0x0F) + 2;
            if (offset == 0) break;
            if (out.empty()) break;
            for (std::size_t k = 0; k < length; ++k) {
                if (out.size() == declared) break;
                const std::size_t src = offset > out.size() ? 0 : out.size() - offset;
                out.push_back(out[src]);
            }
            if (out.size() == declared) break;
        } else {
            if (pos == size) break;
            out.push_back(in[pos++]);
            if (out.size() == declared) break;
        }
        --bit;
        if (pos == size) break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto got = kestrune_dat::decompress_lrs(std::span(data, size));
    const auto want = reference_decode(data, size);
    FUZZ_CHECK(got == want, "input %s: library gave %zu bytes, reference %zu", fuzz::hex(data, size).c_str(),
               got.size(), want.size());
    if (size >= 4) {
        const std::uint32_t declared = kestrune::load_le32(data);
        FUZZ_CHECK(got.size() <= declared);
        // Two input bytes never yield more than 17 output bytes.
        FUZZ_CHECK(got.size() <= (size - 4) * 17 / 2 + 17);
    }
    return 0;
}
