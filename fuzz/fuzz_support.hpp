// Shared by the fuzz targets: a failed property aborts with a message, so
// libFuzzer records the input as a crash.
#pragma once

#include <kestrune/little_endian.hpp>

#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond, ...)                                                                \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, "" __VA_ARGS__);                                            \
            std::fputc('\n', stderr);                                                        \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace fuzz {

// Well-formed UTF-8 by the Unicode definition: shortest forms only, no
// surrogates, nothing above U+10FFFF.
// Apart from text_encoding's scanner on purpose: an oracle must not share the code it checks.
inline bool utf8_well_formed(std::string_view s) {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned b = byte(i);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        unsigned lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (s.size() - i <= need) return false;
        if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
        for (std::size_t k = 2; k <= need; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
        }
        i += need + 1;
    }
    return true;
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Renders bytes as hex for property messages.
inline std::string hex(const std::uint8_t* p, std::size_t n, std::size_t max = 64) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n && i < max; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    if (n > max) s += "...";
    return s;
}

// The input as a file at a /proc path: one in-memory file per target for the
// whole run, rewritten for each input. A length beyond the input's size
// extends the file with a hole: it reads as zeros but occupies nothing.
inline std::string input_as_file(const std::uint8_t* data, std::size_t size, std::uint64_t length = 0) {
    static const int fd = [] {
        const int f = memfd_create("fuzz-input", MFD_CLOEXEC);
        FUZZ_CHECK(f >= 0, "memfd_create failed");
        return f;
    }();
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        FUZZ_CHECK(n > 0, "writing the memfd failed");
        done += static_cast<std::size_t>(n);
    }
    if (length > size) FUZZ_CHECK(::ftruncate(fd, static_cast<off_t>(length)) == 0, "extending the memfd failed");
    return "/proc/self/fd/" + std::to_string(fd);
}

// A sparse input: four bytes little-endian, the file's apparent length, then
// the file's content from offset 0. The file is never shorter than its
// content, so a small length just means no hole.
struct SparseInput {
    const std::uint8_t* data;
    std::size_t size;
    std::uint64_t length;
};

inline SparseInput split_sparse_input(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return {data, size, size};
    const std::uint64_t length = kestrune::load_le32(data);
    return {data + 4, size - 4, std::max<std::uint64_t>(length, size - 4)};
}

inline std::vector<std::uint8_t> sparse_input(std::uint32_t length, std::span<const std::uint8_t> content) {
    std::vector<std::uint8_t> out;
    kestrune::append_le32(out, length);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

}  // namespace fuzz
