#include <kestrune_dat/utils.hpp>

#include <text_encoding/text.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

#ifndef KESTRUNE_DAT_BUILD_DIR
#error "KESTRUNE_DAT_BUILD_DIR must name the package directory"
#endif

namespace kestrune_dat {

std::optional<std::uint32_t> lrs_declared_size(std::span<const std::uint8_t> in) noexcept {
    if (in.size() < 4) return std::nullopt;
    return static_cast<std::uint32_t>(in[0]) | static_cast<std::uint32_t>(in[1]) << 8 |
           static_cast<std::uint32_t>(in[2]) << 16 | static_cast<std::uint32_t>(in[3]) << 24;
}

Bytes decompress_lrs(std::span<const std::uint8_t> in) {
    const std::optional<std::uint32_t> size = lrs_declared_size(in);
    if (!size) return {in.begin(), in.end()};
    const std::uint64_t declared = *size;
    Bytes out;
    if (declared == 0 || in.size() == 4) return out;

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
                    dst[16] = dst[16 - static_cast<std::ptrdiff_t>(offset)];  // after the copy: at offset 16 it is dst[0]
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
    return out;
}

const std::filesystem::path& library_build_dir() {
    static const std::filesystem::path dir(KESTRUNE_DAT_BUILD_DIR);
    return dir;
}

namespace {

// Follows symbolic links; any failure counts as nothing there.
bool exists_at(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::filesystem::path> get_portal_dat_path() {
    if (const char* env = std::getenv("KESTRUNE_PORTAL_DAT"); env != nullptr && text_encoding::utf8_valid(env)) {
        std::filesystem::path p(env);
        if (!p.empty() && exists_at(p)) return p;
    }
    std::filesystem::path beside = library_build_dir() / "../../";
    beside /= "dats/portal.dat";
    if (exists_at(beside)) return beside;
    return std::nullopt;
}

}  // namespace kestrune_dat
