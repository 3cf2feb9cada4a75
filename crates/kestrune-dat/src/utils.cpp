#include <kestrune_dat/utils.hpp>

#include <binread/io_error.hpp>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>

#ifndef KESTRUNE_DAT_BUILD_DIR
#error "KESTRUNE_DAT_BUILD_DIR must name the package directory"
#endif

namespace kestrune_dat {

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> in) {
    if (in.size() < 4) return {in.begin(), in.end()};
    const std::uint64_t declared = static_cast<std::uint64_t>(in[0]) | static_cast<std::uint64_t>(in[1]) << 8 |
                                   static_cast<std::uint64_t>(in[2]) << 16 |
                                   static_cast<std::uint64_t>(in[3]) << 24;
    std::vector<std::uint8_t> out;
    if (declared == 0 || in.size() == 4) return out;

    // No token yields more than 17 bytes from 2 input bytes.
    const std::uint64_t most = static_cast<std::uint64_t>(in.size() - 4) / 2 * 17 + 17;
    out.reserve(static_cast<std::size_t>(std::min(declared, most)));

    std::size_t i = 4;
    unsigned flags = 0;
    int pending = 0;
    while (i < in.size()) {
        if (pending == 0) {
            flags = in[i++];
            pending = 8;
        }
        const bool backref = (flags & 0x80u) != 0;
        flags <<= 1;
        --pending;
        if (backref) {
            if (in.size() - i < 2) break;
            const unsigned lo = in[i], hi = in[i + 1];
            i += 2;
            const std::size_t offset = lo + (hi & 0xF0u) * 16;
            const std::size_t length = (hi & 0x0Fu) + 2;
            if (offset == 0) break;   // end marker
            if (out.empty()) break;   // nothing to refer back to
            for (std::size_t k = 0; k < length && out.size() < declared; ++k) {
                const std::size_t src = offset > out.size() ? 0 : out.size() - offset;
                out.push_back(out[src]);
            }
        } else {
            if (i >= in.size()) break;
            out.push_back(in[i++]);
        }
        if (out.size() >= declared) break;
    }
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
    if (const char* env = std::getenv("KESTRUNE_PORTAL_DAT"); env != nullptr && binread::utf8_valid(env)) {
        std::filesystem::path p(env);
        if (!p.empty() && exists_at(p)) return p;
    }
    std::filesystem::path beside = library_build_dir() / "../../";
    beside /= "dats/portal.dat";
    if (exists_at(beside)) return beside;
    return std::nullopt;
}

}  // namespace kestrune_dat
