// The compression codec of archive payloads: the decoder that reading a
// compressed file goes through, and the encoder the writer stores with. One
// file so that the format's two halves change together.

#include <kestrune_dat/lrs.hpp>

#include "lrs_into.hpp"

#include <kestrune/little_endian.hpp>

#include <algorithm>
#include <cstring>

namespace kestrune_dat {

std::optional<std::uint32_t> lrs_declared_size(std::span<const std::uint8_t> in) noexcept {
    if (in.size() < 4) return std::nullopt;
    return kestrune::load_le32(in.data());
}

Bytes decompress_lrs(std::span<const std::uint8_t> in) {
    Bytes out;
    detail::decompress_lrs_into(in, out);
    return out;
}

void detail::decompress_lrs_into(std::span<const std::uint8_t> in, Bytes& out) {
    const std::optional<std::uint32_t> size = lrs_declared_size(in);
    if (!size) {
        out.assign(in.begin(), in.end());
        return;
    }
    const std::uint64_t declared = *size;
    out.clear();
    if (declared == 0 || in.size() == 4) return;

    // No token yields more than 17 bytes from 2 input bytes, so the output
    // never outgrows this; it is sized once and cut to what was produced.
    const std::uint64_t most = static_cast<std::uint64_t>(in.size() - 4) / 2 * 17 + 17;
    const std::size_t limit = static_cast<std::size_t>(std::min(declared, most));
    out.resize(limit);
    std::uint8_t* const o = out.data();
    std::size_t n = 0;

    std::size_t i = 4;
    unsigned flags = 0;
    int pending = 0;
    while (i < in.size()) {
        if (pending == 0) {
            flags = in[i++];
            pending = 8;
            // A whole group far from both ends needs no bounds checks per
            // token: eight tokens take at most 16 input bytes and yield at
            // most 136 output bytes, spill included. References that overlap,
            // reach before the start or end the stream leave the group for
            // the careful steps below, at the token that needs them.
            if (n >= 16 && in.size() - i >= 16 && limit - n >= 8 * 17) {
                const std::uint8_t* src = in.data() + i;
                for (; pending > 0; --pending, flags <<= 1) {
                    if ((flags & 0x80u) == 0) {
                        o[n++] = *src++;
                        continue;
                    }
                    const unsigned hi = src[1];
                    const std::size_t offset = src[0] + (hi & 0xF0u) * 16;
                    if (offset - 16 > n - 16) break;  // below 16 (0 included) or beyond the start
                    std::uint8_t* dst = o + n;
                    std::memcpy(dst, dst - offset, 16);
                    dst[16] =
                        dst[16 - static_cast<std::ptrdiff_t>(offset)];  // after the copy: at offset 16 it is dst[0]
                    n += (hi & 0x0Fu) + 2;
                    src += 2;
                }
                i = static_cast<std::size_t>(src - in.data());
                if (pending == 0) {
                    if (n >= limit) break;
                    continue;
                }
            } else if (flags == 0 && in.size() - i >= 8 && limit - n > 8) {
                // Eight literals in a row: one copy.
                std::memcpy(o + n, in.data() + i, 8);
                i += 8;
                n += 8;
                pending = 0;
                continue;
            }
        }
        const bool backref = (flags & 0x80u) != 0;
        flags <<= 1;
        --pending;
        if (backref) {
            if (in.size() - i < 2) break;
            const unsigned lo = in[i], hi = in[i + 1];
            i += 2;
            const std::size_t offset = lo + (hi & 0xF0u) * 16;
            if (offset == 0) break;  // end marker
            if (n == 0) break;       // nothing to refer back to
            const std::size_t length = std::min<std::size_t>((hi & 0x0Fu) + 2, limit - n);
            std::uint8_t* dst = o + n;
            if (offset >= 16 && offset <= n && limit - n >= 32) {
                // Apart by at least 16: one 16-byte copy and maybe one byte,
                // spilling into room that later tokens overwrite.
                std::memcpy(dst, dst - offset, 16);
                dst[16] = o[n + 16 - offset];  // an index from the start: 16 - offset would wrap
            } else if (offset >= length && offset <= n) {
                std::memcpy(dst, dst - offset, length);
            } else if (offset == 1) {
                std::memset(dst, dst[-1], length);
            } else {
                // Overlapping: the pattern repeats as it is produced. Before
                // the start of the output the first byte stands in.
                for (std::size_t k = 0; k < length; ++k) {
                    const std::size_t at = n + k;
                    dst[k] = o[offset > at ? 0 : at - offset];
                }
            }
            n += length;
        } else {
            if (i >= in.size()) break;  // the flag byte was the last byte
            o[n++] = in[i++];
        }
        if (n >= limit) break;
    }
    out.resize(n);
}

namespace {

// Back-references reach at most 4095 bytes back and copy 2 to 17 bytes; the
// encoder follows at most kMaxChain earlier positions per match.
constexpr std::size_t kWindow = 4095;
constexpr std::size_t kMaxMatch = 17;
constexpr int kMaxChain = 64;

}  // namespace

std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> raw) {
    std::vector<std::uint8_t> out;
    out.reserve(4 + raw.size() + raw.size() / 8 + 1);
    out.resize(4);
    kestrune::store_le32(out.data(), static_cast<std::uint32_t>(raw.size()));

    // Chains of earlier positions sharing the same two leading bytes.
    std::vector<std::int32_t> head(1u << 16, -1);
    std::vector<std::int32_t> prev(kWindow + 1, -1);
    const std::size_t n = raw.size();
    auto key = [&](std::size_t p) { return raw[p] | static_cast<unsigned>(raw[p + 1]) << 8; };
    auto insert = [&](std::size_t p) {
        if (p + 1 >= n) return;
        const unsigned k = key(p);
        prev[p % (kWindow + 1)] = head[k];
        head[k] = static_cast<std::int32_t>(p);
    };

    std::size_t flag_at = 0;
    int tokens = 8;
    std::size_t i = 0;
    while (i < n) {
        if (tokens == 8) {
            flag_at = out.size();
            out.push_back(0);
            tokens = 0;
        }
        std::size_t best_len = 0, best_off = 0;
        // A back-reference needs something already produced.
        if (i > 0 && i + 1 < n) {
            const std::size_t limit = std::min(kMaxMatch, n - i);
            std::int32_t cand = head[key(i)];
            for (int depth = 0; cand >= 0 && depth < kMaxChain; ++depth) {
                const auto c = static_cast<std::size_t>(cand);
                if (i - c > kWindow) break;
                std::size_t len = 0;
                while (len < limit && raw[c + len] == raw[i + len]) ++len;
                if (len > best_len) {
                    best_len = len;
                    best_off = i - c;
                    if (len == limit) break;
                }
                const std::int32_t next = prev[c % (kWindow + 1)];
                if (next >= cand) break;  // slot reused by a newer position
                cand = next;
            }
        }
        if (best_len >= 2) {
            out[flag_at] |= static_cast<std::uint8_t>(0x80u >> tokens);
            out.push_back(static_cast<std::uint8_t>(best_off & 0xFF));
            out.push_back(static_cast<std::uint8_t>(((best_off >> 8) << 4) | (best_len - 2)));
            for (std::size_t k = 0; k < best_len; ++k) insert(i + k);
            i += best_len;
        } else {
            out.push_back(raw[i]);
            insert(i);
            ++i;
        }
        ++tokens;
    }
    return out;
}

}  // namespace kestrune_dat
