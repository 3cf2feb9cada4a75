/*
 * Builds a reproducible test archive from a seed and a set of options. Options are checked first,
 * then language strings are made with their bytes complete, while the remaining files at first get
 * only ids and sizes. Those sizes are scaled together towards an optional target, and only then
 * filled with bytes, marked for compression and sorted by id. One generator is passed through all
 * of these steps, so the order of the draws is part of the result: adding, removing or moving one
 * changes everything drawn after it for the same seed.
 */
#include "synth.hpp"

#include <kestrune/text.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>
#include <text_encoding/decode.hpp>
#include <text_encoding/text.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_set>

namespace kestrune_dat_tool {
namespace {

using kestrune_dat::DatFileType;
using kestrune_dat::WriterFile;
using text_encoding::Encoding;

// xoshiro256** seeded through splitmix64: fixed output for a seed on every platform.
class Rng {
public:
    // Expands one 64-bit seed into four state words. The mixing steps are one-to-one and each word
    // starts from a different value, so at most one word can be zero. That matters because an
    // all-zero state would make next() return zero forever.
    explicit Rng(std::uint64_t seed) {
        for (auto& s : s_) {
            seed += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            s = z ^ (z >> 31);
        }
    }
    std::uint64_t next() noexcept {
        // The result comes from the state before it is advanced, and t must be saved before s_[1]
        // changes below.
        const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
        const std::uint64_t t = s_[1] << 17;
        s_[2] ^= s_[0];
        s_[3] ^= s_[1];
        s_[1] ^= s_[2];
        s_[0] ^= s_[3];
        s_[2] ^= t;
        s_[3] = rotl(s_[3], 45);
        return result;
    }
    // In [0, n), n > 0; the modulo bias is irrelevant at these ranges.
    std::uint64_t below(std::uint64_t n) noexcept { return next() % n; }
    // True with probability p.
    bool chance(double p) noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }

private:
    // k must stay within 1 to 63, since a shift by 64 is undefined; the callers here use 7 and 45.
    static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
    std::array<std::uint64_t, 4> s_{};
};

// --- text ---------------------------------------------------------------

constexpr std::string_view kAsciiWords[] = {
    "Arrows",  "Banners",  "Caravans",  "Drums", "Embers",   "Fables", "Guards",  "Harbors",
    "Islands", "Lanterns", "Merchants", "Oaths", "Pilgrims", "Ravens", "Scrolls", "Towers",
};
// Words windows-1252 can carry (accents, typographic quotes, the euro sign).
constexpr std::string_view kWesternWords[] = {
    "the",
    "of",
    "and",
    "a",
    "river",
    "shadow",
    "ancient",
    "tower",
    "guard",
    "sword",
    "merchant",
    "road",
    "north",
    "gate",
    "with",
    "beyond",
    "quietly",
    "ember",
    "keep",
    "vale",
    "caf\u00E9",
    "fa\u00E7ade",
    "na\u00EFve",
    "Zo\u00EB",
    "\u00C6lfric",
    "cr\u00E8me",
    "se\u00F1or",
    "\u00DCberweg",
    "sm\u00F8rrebr\u00F8d",
    "d\u00E9j\u00E0",
    "\u2013",
    "\u2026",
    "\u20AC5",
    "\u201Cwell\u201D",
    "\u2018aye\u2019",
    "\u0152uvre",
    "Trade\u2122",
    "\u00BFqu\u00E9?",
    "\u00A7",
    "na\u00EFvet\u00E9",
};
// Words that need a Unicode encoding, astral characters included.
constexpr std::string_view kWideWords[] = {
    "\u03BB\u03CC\u03B3\u03BF\u03C2",
    "\u0441\u043B\u043E\u0432\u043E",
    "\u6587\u5B57",
    "\u304B\u306A",
    "\uD55C\uAD6D\uC5B4",
    "\U0001F5E1",
    "\U0001D50Alyph",
    "\u03A9mega",
    "\u05E9\u05DC\u05D5\u05DD",
    "\u0645\u0631\u062D\u0628\u0627",
    "\U0001F409\u200D",
};

template <std::size_t N>
std::string_view pick(Rng& rng, const std::string_view (&words)[N]) {
    return words[rng.below(N)];
}

// target_bytes is a minimum in UTF-8 bytes, not characters. Whole words are appended until it is
// reached, so the text overshoots a little: with a target of 8, "Oaths" (5) plus " the" gives 9,
// and the full stop makes 10.
std::string sentence_text(Rng& rng, std::size_t target_bytes, bool wide) {
    std::string s(pick(rng, kAsciiWords));  // starts ASCII: never looks like a mark
    while (s.size() < target_bytes) {
        s += rng.chance(0.08) ? ", " : " ";
        // With wide false the chance() call is skipped, so no draw is used up. Narrow text must
        // never take a word from kWideWords, or encoding it as windows-1252 in generate() would
        // fail.
        s += wide && rng.chance(0.2) ? pick(rng, kWideWords) : pick(rng, kWesternWords);
    }
    s += '.';
    return s;
}

std::string known_text() {
    std::string s(kKnownPrefix);
    s += ", then the given name; the house comes before the person, so that Chon-Po of the "
         "house of Shui is written ";
    s += kKnownSuffix;
    return s;
}

// Puts the byte order mark of the encoding in front of the encoded text. Windows-1252 has none, so
// its body passes through unchanged. An empty body still gets its mark.
std::vector<std::uint8_t> with_mark(Encoding e, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out;
    switch (e) {
        case Encoding::Utf8: out = {0xEF, 0xBB, 0xBF}; break;
        case Encoding::Utf16Le: out = {0xFF, 0xFE}; break;
        case Encoding::Utf16Be: out = {0xFE, 0xFF}; break;
        case Encoding::Windows1252: break;
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// --- file content -------------------------------------------------------

// A mix of noise, zero runs, repeats within the compression window and counters,
// so that compression finds something without everything being trivial.
void fill_content(Rng& rng, std::uint8_t* p, std::size_t n) {
    // Runs are 16 to 1023 bytes long, and the last is cut to what remains. The counter starts at a
    // random value and carries on across counter runs, so a later run continues the sequence of an
    // earlier one.
    std::size_t i = 0;
    std::uint32_t counter = static_cast<std::uint32_t>(rng.next());
    while (i < n) {
        const std::size_t len = std::min<std::size_t>(n - i, 16 + rng.below(1008));
        std::uint8_t* out = p + i;
        switch (rng.below(4)) {
            case 0:
                for (std::size_t k = 0; k < len; k += 8) {
                    const std::uint64_t v = rng.next();
                    std::memcpy(out + k, &v, std::min<std::size_t>(8, len - k));
                }
                break;
            case 1: std::memset(out, 0, len); break;
            case 2:
                // The very first run has no earlier bytes to copy, so it falls through to the
                // counter pattern instead.
                if (i != 0) {
                    // Repeats within the compression window; pieces of at most
                    // dist bytes never overlap their source.
                    const std::size_t dist = 1 + rng.below(std::min<std::size_t>(i, 4000));
                    // dist is at most i, so the source never starts before p. When dist is shorter
                    // than the run, each piece repeats the one just written: dist 3 and len 16
                    // copy five pieces of 3 bytes and one of 1.
                    for (std::size_t k = 0; k < len;) {
                        const std::size_t piece = std::min(dist, len - k);
                        std::memcpy(out + k, out + k - dist, piece);
                        k += piece;
                    }
                    break;
                }
                [[fallthrough]];
            default:
                for (std::size_t k = 0; k < len; k += 4) {
                    const std::uint8_t word[4] = {
                        static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
                        static_cast<std::uint8_t>(counter >> 16), static_cast<std::uint8_t>(counter >> 24)};
                    // The run may end inside a word, so the copy is clipped to keep it within the
                    // buffer.
                    std::memcpy(out + k, word, std::min<std::size_t>(4, len - k));
                    ++counter;
                }
                break;
        }
        i += len;
    }
}

// Sizes from a few bytes to hundreds of KiB, most of them small.
std::uint64_t natural_size(Rng& rng) {
    unsigned lo = 2, hi = 11;
    if (const auto r = rng.below(100); r >= 98) {
        lo = 16, hi = 18;
    } else if (r >= 85) {
        lo = 12, hi = 15;
    }
    const unsigned k = lo + static_cast<unsigned>(rng.below(hi - lo + 1));
    return (std::uint64_t{1} << k) + rng.below(std::uint64_t{1} << k);
}

// Rounds up to whole blocks, with 4 bytes of each block not available for content; an empty file
// still counts as one block. With 1024-byte blocks, 1020 bytes need one block and 1021 need two,
// so 2048. block_size must be above 4, or the subtraction wraps or cap becomes zero.
std::uint64_t stored_estimate(std::uint64_t size, std::uint32_t block_size) {
    const std::uint64_t cap = block_size - 4;
    return std::max<std::uint64_t>(1, (size + cap - 1) / cap) * block_size;
}

// Portal prefixes of the other file types, weighted roughly like a client's
// archive: every prefix the library gives a type, language strings aside, in
// ascending order. Prefixes not listed here weigh 1.
struct PrefixWeight {
    std::uint8_t prefix;
    unsigned weight;
};
constexpr PrefixWeight kHeavyPrefixes[] = {
    {0x01, 12}, {0x02, 8}, {0x03, 3}, {0x04, 4}, {0x05, 10}, {0x06, 14}, {0x07, 2}, {0x08, 6},
    {0x09, 2},  {0x0A, 3}, {0x0D, 4}, {0x10, 2}, {0x12, 2},  {0x22, 2},  {0x27, 2}, {0x32, 2},
};

// Language strings are left out because generate() makes them in a loop of their own.
constexpr bool synthesized_prefix(unsigned prefix) {
    const DatFileType t = kestrune_dat::classify_portal_prefix(static_cast<std::uint8_t>(prefix));
    return t != DatFileType::Unclassified && t != DatFileType::LanguageString;
}

// Counted in a separate pass because the size of kPrefixes has to be a compile-time constant; both
// passes must use the same test.
constexpr std::size_t kPrefixCount = [] {
    std::size_t n = 0;
    for (unsigned p = 0; p < 256; ++p) n += synthesized_prefix(p) ? 1u : 0u;
    return n;
}();

constexpr std::array<PrefixWeight, kPrefixCount> kPrefixes = [] {
    std::array<PrefixWeight, kPrefixCount> out{};
    std::size_t n = 0;
    for (unsigned p = 0; p < 256; ++p) {
        if (!synthesized_prefix(p)) continue;
        out[n] = {static_cast<std::uint8_t>(p), 1};
        for (const PrefixWeight& heavy : kHeavyPrefixes) {
            if (heavy.prefix == p) out[n].weight = heavy.weight;
        }
        ++n;
    }
    return out;
}();

// kPrefixes is filled only from prefixes that pass synthesized_prefix(), so a weight for any other
// prefix would be dropped silently. Checking here turns that into a build error.
constexpr bool every_heavy_prefix_has_a_type() {
    for (const PrefixWeight& heavy : kHeavyPrefixes) {
        if (!synthesized_prefix(heavy.prefix)) return false;
    }
    return true;
}
static_assert(every_heavy_prefix_has_a_type(), "a weighted prefix names a synthesized type");

// Draws a number below the total weight and walks the table, subtracting weights until it fits.
// With weights 12 and 8 in front, a draw of 15 passes the first entry, becomes 3 and selects the
// second. The final return is not reached, since the draw is below the total.
std::uint8_t pick_prefix(Rng& rng) {
    unsigned total = 0;
    for (const auto& p : kPrefixes) total += p.weight;
    auto r = static_cast<unsigned>(rng.below(total));
    for (const auto& p : kPrefixes) {
        if (r < p.weight) return p.prefix;
        r -= p.weight;
    }
    return kPrefixes[0].prefix;
}

std::string size_text(std::uint64_t n) { return std::to_string(n); }

}  // namespace

kestrune::expected<void, std::string> validate(const SynthOptions& o) {
    using kestrune::unexpected;
    if (o.files == 0 || o.files > kMaxFiles) {
        return unexpected("--files must be from 1 to " + std::to_string(kMaxFiles));
    }
    if (o.language_strings > o.files) {
        return unexpected("--language-strings (" + std::to_string(o.language_strings) + ") exceeds --files (" +
                          std::to_string(o.files) + ")");
    }
    // Written as a negated range test so that NaN, for which every comparison is false, is
    // rejected too.
    if (!(o.compressed_share >= 0.0 && o.compressed_share <= 1.0)) {
        return unexpected(std::string("--compressed-share must be from 0 to 1"));
    }
    if (o.block_size < kMinBlockSize || o.block_size > kMaxBlockSize) {
        return unexpected("--block-size must be from " + std::to_string(kMinBlockSize) + " to " +
                          std::to_string(kMaxBlockSize));
    }
    if (o.fan_out < 1 || o.fan_out > 61) return unexpected(std::string("--fan-out must be from 1 to 61"));
    // Widened before multiplying, so the product cannot wrap in 32 bits and slip under the limit.
    if (std::uint64_t{o.files} * o.block_size > kMaxArchiveSize) {
        return unexpected(std::to_string(o.files) +
                          " files of at least one block each exceed the "
                          "32-bit offset range; give fewer --files or a smaller --block-size");
    }
    if (o.target_size && (*o.target_size == 0 || *o.target_size > kMaxArchiveSize)) {
        return unexpected("--size must be from 1 to " + size_text(kMaxArchiveSize) + " bytes");
    }
    return {};
}

// Checks the options itself, so it can be called without validate(). The summary it returns has no
// archive size yet; synthesize() adds that once the archive is built.
kestrune::expected<SynthContent, std::string> generate(const SynthOptions& o) {
    if (auto ok = validate(o); !ok) return kestrune::unexpected(ok.error());
    Rng rng(o.seed);
    SynthContent out;
    out.files.reserve(o.files);
    std::unordered_set<std::uint32_t> used;
    used.reserve(o.files * 2u);

    // Language strings.
    std::uint64_t fixed_bytes = 0;
    for (std::uint32_t n = 0; n < o.language_strings; ++n) {
        // The first language string always gets the known id and text. Later ones redraw until
        // their id is unused, so no second string can take the known id.
        std::uint32_t id = kKnownId;
        if (n != 0) {
            do {
                // Mostly low numbers, like a client's, with a few far out.
                const std::uint32_t span = rng.chance(0.9) ? 0x10000 : 0x1000000;
                id = 0x31000000u | static_cast<std::uint32_t>(rng.below(span));
            } while (used.count(id) != 0);
        }
        used.insert(id);

        std::string text;
        Encoding enc = Encoding::Windows1252;
        if (id == kKnownId) {
            text = known_text();
        } else {
            const auto r = rng.below(100);
            enc = r < 40   ? Encoding::Windows1252
                  : r < 65 ? Encoding::Utf8
                  : r < 90 ? Encoding::Utf16Le
                           : Encoding::Utf16Be;
            std::size_t len = 8 + rng.below(240);
            if (rng.chance(0.05)) len = 300 + rng.below(4000);  // two-byte length form
            // These two overrides come after the random lengths so that they win. A long text
            // therefore appears whenever there are at least two language strings, and an empty one
            // whenever there are at least three.
            if (n == 1) len = 20000 + rng.below(4000);          // four-byte length form
            if (n == 2) len = 0;                                // an empty text
            text = len == 0 ? std::string() : sentence_text(rng, len, enc != Encoding::Windows1252);
        }
        auto body = text_encoding::encode(text, enc);
        if (!body) return kestrune::unexpected(std::string("internal: text not encodable"));
        WriterFile f;
        f.id = id;
        f.bytes = kestrune_dat::encode_language_string(id, with_mark(enc, *body));
        out.summary.total_chars += text_encoding::count_scalar_values(text);
        // Language strings are never scaled, so their blocks belong to the fixed part of the size
        // estimate.
        fixed_bytes += stored_estimate(f.bytes.size(), o.block_size);
        out.files.push_back(std::move(f));
    }

    // Everything else: one 0xFFFF0001 file and typed portal files.
    std::vector<std::uint64_t> sizes;
    const std::uint32_t others = o.files - o.language_strings;
    sizes.reserve(others);
    for (std::uint32_t n = 0; n < others; ++n) {
        std::uint32_t id = 0xFFFF0001u;
        if (n != 0 || used.count(id) != 0) {
            do {
                id = std::uint32_t{pick_prefix(rng)} << 24 | static_cast<std::uint32_t>(rng.below(0x1000000));
            } while (used.count(id) != 0 || id == 0xFFFF0001u);
        }
        used.insert(id);
        WriterFile f;
        f.id = id;
        f.timestamp = static_cast<std::uint32_t>(1'000'000'000 + rng.below(400'000'000));
        f.version = static_cast<std::uint32_t>(1 + rng.below(4));
        // Only the size is kept for now: the scale depends on the sum of all sizes, so no content
        // can be allocated yet.
        sizes.push_back(natural_size(rng));
        out.files.push_back(std::move(f));
    }

    // Scale the sizes towards the target, counting whole blocks and directory nodes.
    const std::uint64_t nodes = (std::uint64_t{o.files} + o.fan_out - 1) / o.fan_out;
    fixed_bytes += 400 + o.block_size + nodes * stored_estimate(1716, o.block_size);
    // Must round exactly as the fill loop below does, including the minimum of one byte, or the
    // limit check would be made against sizes other than those produced.
    auto estimate = [&](double k) {
        std::uint64_t total = fixed_bytes;
        for (auto s : sizes) {
            total += stored_estimate(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(s) * k)),
                                     o.block_size);
        }
        return total;
    };
    double scale = 1.0;
    if (o.target_size && !sizes.empty()) {
        // Each round corrects the scale by the ratio of wanted to estimated scalable bytes: with
        // 100,000 fixed, an estimate of 600,000 and a target of 350,000, it is halved. Rounding to
        // blocks makes the estimate uneven, hence several rounds. The target is only approached: a
        // file never drops below one block, and a target within the fixed part leaves the scale as
        // it is.
        for (int round = 0; round < 6; ++round) {
            const double est = static_cast<double>(estimate(scale));
            const double want = static_cast<double>(*o.target_size);
            const double fixed = static_cast<double>(fixed_bytes);
            if (est <= fixed || want <= fixed) break;
            scale *= (want - fixed) / (est - fixed);
        }
    }
    // Applies without a target too, and comes before the buffers are allocated.
    if (estimate(scale) > kMaxArchiveSize) {
        return kestrune::unexpected(
            std::string("the archive would exceed the 32-bit offset range; give fewer --files or a --size"));
    }

    for (std::uint32_t n = 0; n < others; ++n) {
        // Relies on the language strings still filling the front of the list, so this loop has to
        // run before the sort.
        WriterFile& f = out.files[o.language_strings + n];
        const auto size = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(sizes[n]) * scale));
        f.bytes.resize(size);
        fill_content(rng, f.bytes.data(), f.bytes.size());
    }
    for (WriterFile& f : out.files) {
        // Covers language strings as well. A share of 0 uses no draws, and a share of 1 marks
        // every file because the drawn fraction is always below 1.
        f.compress = o.compressed_share > 0.0 && rng.chance(o.compressed_share);
        out.summary.compressed += f.compress ? 1 : 0;
    }

    // Ids are unique, so the order is fully determined even though std::sort is not stable.
    std::sort(out.files.begin(), out.files.end(), [](const WriterFile& a, const WriterFile& b) { return a.id < b.id; });
    out.summary.files = o.files;
    out.summary.language_strings = o.language_strings;
    return out;
}

kestrune::expected<SynthSummary, std::string> synthesize(const SynthOptions& o, const std::filesystem::path& path) {
    auto content = generate(o);
    if (!content) return kestrune::unexpected(std::move(content).error());
    kestrune_dat::WriterOptions w;
    w.block_size = o.block_size;
    w.fan_out = o.fan_out;
    w.header = kestrune_dat::default_header(o.block_size);
    auto bytes = kestrune_dat::build_archive(content->files, w);
    if (!bytes) return kestrune::unexpected("building the archive: " + bytes.error().display());
    // The file contents are no longer needed once the archive bytes exist, so their memory is
    // released before writing. The summary is held separately and survives.
    content->files.clear();
    content->files.shrink_to_fit();
    if (auto ok = kestrune_dat::write_file(path, *bytes); !ok) {
        const kestrune_dat::DatError& e = ok.error();
        // Prefers the underlying cause of a path failure, then the I/O error, and falls back to
        // the error's own text. The path is already named in the message below.
        const std::string cause = e.path_failure() ? e.path_failure()->source.display()
                                  : e.io_error()   ? e.io_error()->display()
                                                   : e.display();
        return kestrune::unexpected("cannot write " + kestrune::escape_for_terminal(path.native()) + ": " + cause);
    }
    SynthSummary s = content->summary;
    s.archive_bytes = bytes->size();
    return s;
}

}  // namespace kestrune_dat_tool
