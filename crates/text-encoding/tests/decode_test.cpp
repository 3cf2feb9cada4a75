/*
 * Checks the decoders, the encoder and the scalar-value count against fixed tables and
 * pseudo-random input. Expected results are either written out by hand or computed by slow_utf8
 * and slow_utf16, plain reference decoders that share no code with the block copies they are
 * compared with. on_every_path repeats a test body under each vector setting; that setting is
 * shared state, so decoding has to happen inside the body and not on other threads. The random
 * tests start from fixed seeds, so a failing round comes back on the next run.
 */
#include <text_encoding/decode.hpp>

#include "vector_paths.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using text_encoding::count_scalar_values;
using text_encoding::decode_without_bom;
using text_encoding::encode;
using text_encoding::Encoding;
using Bytes = std::vector<std::uint8_t>;

// A std::string and not a literal, so that R + R and R + "A" concatenate. It has to stay above
// kUtf16Cases, whose initialisers read it at namespace scope: such objects are initialised in
// order of definition.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Taking Bytes by value lets a test pass a braced list of bytes. A mark at the front is not
// removed: the cases below expect it back as U+FEFF.
std::string utf8(Bytes b, Encoding e) { return decode_without_bom(b, e); }

// Runs body with each width of vector paths this processor has, down to
// the plain paths, as processors without the wider ones take them.
template <typename Body>
void on_every_path(Body body) {
    using text_encoding::detail::VectorPaths;
    // The setting is an upper limit, so on a processor without AVX-512 the first pass runs
    // whatever narrower paths it has.
    for (const auto& [paths, name] :
         {std::pair{VectorPaths::avx512, "AVX-512 paths"}, std::pair{VectorPaths::avx2, "AVX2 paths"},
          std::pair{VectorPaths::none, "plain paths"}}) {
        // Names the setting in any failure the body reports, since the same assertions run several
        // times.
        SCOPED_TRACE(name);
        text_encoding::detail::use_vector_paths(paths);
        body();
    }
    // Back to the default, or later tests would run on the plain paths only. A failed ASSERT
    // inside body returns from body alone, so this line is still reached.
    text_encoding::detail::use_vector_paths(VectorPaths::avx512);
}

// One input and the exact UTF-8 expected from it, which pins down the number of replacement
// characters as well as the text around them.
struct Case {
    Bytes in;
    std::string out;
};

// The longest input here is 9 bytes, below the 16 at which decode_utf8 tries its vector check, so
// these cases exercise the sequence-by-sequence rules.
TEST(DecodeUtf8, ReplacesEachMaximalInvalidSubpart) {
    // The number of R in each result follows from how far a sequence stays possible. F0 9F 98 is a
    // valid beginning, so cut short it is one error. F0 8F BF BF fails at its second byte, because
    // F0 needs 90 or more there: F0 is one error and the three stray continuations are one each,
    // four in all.
    const Case cases[] = {
        {{}, ""},
        {{'h', 'i'}, "hi"},
        {{0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80}, "\u00E9\u20AC\U0001F600"},
        {{0xF4, 0x8F, 0xBF, 0xBF}, "\U0010FFFF"},
        {{0xEF, 0xBB, 0xBF, 'a'}, "\uFEFFa"},  // a mark is text here
        {{0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF}, "\uFEFF\uFEFF"},
        {{0xC0, 0x80}, R + R},  // overlong NUL
        {{0xC1, 0xBF}, R + R},
        {{0xE0, 0x80, 0x80}, R + R + R},  // overlong 3-byte
        {{0xE0, 0x9F, 0xBF}, R + R + R},
        {{0xF0, 0x8F, 0xBF, 0xBF}, R + R + R + R},  // overlong 4-byte
        {{0xED, 0xA0, 0x80}, R + R + R},            // U+D800
        {{0xED, 0xBF, 0xBF}, R + R + R},            // U+DFFF
        {{0xED, 0x9F, 0xBF}, "\uD7FF"},
        {{0xF4, 0x90, 0x80, 0x80}, R + R + R + R},  // above U+10FFFF
        {{0xF5, 0x80}, R + R},
        {{0xFF, 0xFE}, R + R},
        {{0x80, 0xBF, 'a'}, R + R + "a"},  // lone continuations
        {{'a', 0xC2}, "a" + R},            // truncated at the end
        {{0xE2, 0x82}, R},
        {{0xF0, 0x9F, 0x98}, R},
        {{0xE2, 0x82, 'A'}, R + "A"},  // cut short mid-text
        {{0xF0, 0x9F, 0x98, 'A'}, R + "A"},
        {{0xC2, 0xC2, 0xA9}, R + "\u00A9"},  // the breaking byte starts afresh
        {{0xF0, 0x9F, 0xF0, 0x9F, 0x98, 0x80}, R + "\U0001F600"},
    };
    for (const Case& c : cases) {
        // Prints the input bytes with a failure, as the cases have no names.
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(utf8(c.in, Encoding::Utf8), c.out);
    }
}

// Little-endian cases; the big-endian run swaps each byte pair.
const Case kUtf16Cases[] = {
    {{}, ""},
    {{0x48, 0x00, 0x69, 0x00}, "Hi"},
    {{0xE9, 0x00, 0xAC, 0x20}, "\u00E9\u20AC"},
    {{0x3D, 0xD8, 0x00, 0xDE}, "\U0001F600"},                  // surrogate pair
    {{0xFF, 0xFE, 0x41, 0x00}, "\uFEFFA"},                     // mark is text here
    {{0x3D, 0xD8}, R},                                         // lone lead at the end
    {{0x00, 0xDC, 0x41, 0x00}, R + "A"},                       // lone trail
    {{0x3D, 0xD8, 0x41, 0x00}, R + "A"},                       // lead then non-surrogate
    {{0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}, R + "\U0001F600"},  // lead then a full pair
    {{0x00, 0xDE, 0x3D, 0xD8}, R + R},                         // trail before lead
    {{0x41, 0x00, 0x42}, "A" + R},                             // odd final byte
    {{0x3D, 0xD8, 0x42}, R},                                   // lead and odd byte: one error
    {{0x42}, R},
};

TEST(DecodeUtf16, LittleEndian) {
    for (const Case& c : kUtf16Cases) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(utf8(c.in, Encoding::Utf16Le), c.out);
    }
}

TEST(DecodeUtf16, BigEndian) {
    for (const Case& c : kUtf16Cases) {
        // A copy, because the table is shared with the little-endian test.
        Bytes be = c.in;
        // The bound i + 1 < size leaves an odd final byte where it is: 41 00 42 becomes 00 41 42,
        // still one whole unit and a stray byte.
        for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
        SCOPED_TRACE(testing::PrintToString(be));
        EXPECT_EQ(utf8(be, Encoding::Utf16Be), c.out);
    }
}

TEST(DecodeWindows1252, MatchesTheIndex) {
    on_every_path([&] {
        EXPECT_EQ(utf8({0x80}, Encoding::Windows1252), "\u20AC");
        EXPECT_EQ(utf8({0xEF, 0xBB}, Encoding::Windows1252), "\u00EF\u00BB");
        // These five bytes have no printable character in the index and map to the control
        // characters of the same value, so they take two bytes of UTF-8 and not a replacement.
        EXPECT_EQ(utf8({0x81, 0x8D, 0x8F, 0x90, 0x9D}, Encoding::Windows1252), "\u0081\u008D\u008F\u0090\u009D");
        EXPECT_EQ(utf8({'H', 'i', 0xA0, 0xFF}, Encoding::Windows1252), "Hi\u00A0\u00FF");

        // Every byte against the Encoding Standard's index: 0x80-0x9F from the
        // table below, every other byte maps to itself.
        static constexpr char32_t kHigh[32] = {
            0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
            0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
            0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
        };
        std::vector<char32_t> expected(256);
        // Identity first, then the 32 entries from 0x80 are overwritten; the order of the two
        // loops matters.
        for (unsigned b = 0; b < 256; ++b) expected[b] = b;
        for (unsigned k = 0; k < 32; ++k) expected[0x80 + k] = kHigh[k];
        for (unsigned b = 0; b < 256; ++b) {
            const std::string got = utf8({static_cast<std::uint8_t>(b)}, Encoding::Windows1252);
            // Compare as a code point: decode the single UTF-8 character we got.
            ASSERT_FALSE(got.empty());
            // The cast keeps a byte above 0x7F from turning negative where char is signed. At most
            // one of the next two lines applies, as got has a single size. For byte 0x80, got is
            // E2 82 AC: 0x2000 from the lead, 0x80 from the second byte and 0x2C from the third
            // make 0x20AC.
            char32_t cp = static_cast<unsigned char>(got[0]);
            if (got.size() == 2) cp = (cp & 0x1F) << 6 | (got[1] & 0x3F);
            if (got.size() == 3) cp = (cp & 0x0F) << 12 | (got[1] & 0x3F) << 6 | (got[2] & 0x3F);
            EXPECT_EQ(cp, expected[b]) << "byte " << b;
            EXPECT_EQ(count_scalar_values(got), 1u);
        }
        // The same bytes in one text, decoded eight at a time, give the same.
        Bytes all;
        std::string singles;
        for (unsigned b = 0; b < 256; ++b) {
            // The XOR puts 0x80..0xFF before 0x00..0x7F, so the text opens with 128 non-ASCII
            // bytes in a row and ends in a long ASCII run. It also puts a NUL in the middle, which
            // must come through as a character and not end the text.
            all.push_back(static_cast<std::uint8_t>(b ^ 0x80));
            singles += utf8({static_cast<std::uint8_t>(b ^ 0x80)}, Encoding::Windows1252);
        }
        EXPECT_EQ(utf8(all, Encoding::Windows1252), singles);
    });
}

// The fast paths work on 8 bytes at a time: put the odd byte at every offset.
TEST(Decode, FastPathsHandOverAtEveryOffset) {
    on_every_path([&] {
        for (std::size_t at = 0; at < 24; ++at) {
            SCOPED_TRACE(at);
            Bytes in(24, 'x');
            // 0xFF can appear nowhere in UTF-8 but is U+00FF in windows-1252, so one input tests
            // an error and a two-byte character at the same offset.
            in[at] = 0xFF;
            const std::string prefix(at, 'x'), suffix(23 - at, 'x');
            EXPECT_EQ(utf8(in, Encoding::Utf8), prefix + R + suffix);
            EXPECT_EQ(utf8(in, Encoding::Windows1252), prefix + "\u00FF" + suffix);

            Bytes le, be;
            for (std::size_t i = 0; i < 24; ++i) {
                // With 'y' (0x79) as the low byte, the unit at this offset is 0xDC79, and the
                // other units are plain 0x0079.
                const std::uint8_t hi = i == at ? 0xDC : 0x00;  // a lone trail surrogate
                le.insert(le.end(), {'y', hi});
                be.insert(be.end(), {hi, 'y'});
            }
            const std::string want = std::string(at, 'y') + R + std::string(23 - at, 'y');
            EXPECT_EQ(utf8(le, Encoding::Utf16Le), want);
            EXPECT_EQ(utf8(be, Encoding::Utf16Be), want);
        }
    });
}

// A byte-at-a-time UTF-8 decoder with the same rules, and windows-1252 one
// byte per call, against which the block copies are checked on random text.
std::string slow_utf8(const Bytes& in) {
    // Each turn of the loop consumes at least one byte, either as a character or as part of an
    // error, so it ends on any input.
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        const std::uint8_t b = in[i];
        // Continuation bytes still to come. It stays 0 for bytes that cannot lead: 80..C1 and
        // F5..FF.
        std::size_t need = 0;
        // The range allowed for the next byte; only the second byte of a sequence is ever held to
        // a narrower one.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // The narrowed second byte rules out overlong forms (E0 needs A0 or more, F0 needs 90 or
        // more), surrogates (ED allows up to 9F) and values above U+10FFFF (F4 allows up to 8F).
        if (b >= 0xC2 && b <= 0xDF)
            need = 1;
        else if (b >= 0xE0 && b <= 0xEF)
            need = 2, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4)
            need = 3, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        // j counts the bytes accepted so far, lead included. After a break it is the length of the
        // ill-formed subpart: E2 82 41 stops at j = 2, so E2 82 becomes one R and 41 is read
        // afresh. After a full sequence it is need + 1.
        std::size_t j = 1;
        for (; need != 0 && j <= need; ++j) {
            if (i + j >= in.size() || in[i + j] < lo || in[i + j] > hi) break;
            // From the third byte on, the full continuation range applies again.
            lo = 0x80, hi = 0xBF;
        }
        // The test of need matters: for a byte that cannot lead, j = 1 is already greater than
        // need = 0, and the byte would be copied as text.
        if (need != 0 && j > need) {
            out.append(reinterpret_cast<const char*>(in.data() + i), j);
            i += j;
        } else {
            out += R;
            i += j;
        }
    }
    return out;
}

TEST(Decode, RandomMostlyAsciiTextMatchesByteAtATimeDecoding) {
    on_every_path([&] {
        std::uint64_t seed = 7;
        auto next = [&] {
            // A linear congruential generator; the unsigned product wraps modulo 2^64 by design.
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            // The low bits of such a generator repeat after short periods, and the tests take
            // small remainders, so only the top 31 bits are used.
            return static_cast<std::uint32_t>(seed >> 33);
        };
        for (int round = 0; round < 4000; ++round) {
            // Lengths 0 to 119 cover the empty text, texts shorter than a vector block, and
            // several blocks with a remainder.
            Bytes in(next() % 120);
            const std::uint32_t rarity = 1 + next() % 64;  // from every byte odd to almost none
            for (auto& b : in)
                b = static_cast<std::uint8_t>(next() % rarity == 0 ? 0x80 + next() % 128 : 'a' + next() % 26);
            // Sometimes well-formed sequences, so valid multi-byte runs are copied too.
            if (round % 3 == 0 && in.size() >= 4) {
                // The size check above keeps the subtraction from wrapping and the divisor from
                // being zero; with 4 bytes, at can only be 0.
                const std::size_t at = next() % (in.size() - 3);
                in[at] = 0xE2, in[at + 1] = 0x80, in[at + 2] = 0x94;
            }
            SCOPED_TRACE(round);
            // The output starts non-empty to check that decoding appends and leaves earlier text
            // alone.
            std::string out = "kept";
            text_encoding::decode_without_bom_into(in, Encoding::Utf8, out);
            ASSERT_EQ(out, "kept" + slow_utf8(in));
            out = "kept";
            text_encoding::decode_without_bom_into(in, Encoding::Windows1252, out);
            std::string want = "kept";
            // Single-byte calls run under the same vector setting, so this shows that a byte
            // decodes alike alone and among others. That the character is the right one is for
            // MatchesTheIndex to show.
            for (const std::uint8_t b : in) want += decode_without_bom(Bytes{b}, Encoding::Windows1252);
            ASSERT_EQ(out, want);
        }
    });
}

// UTF-16 one unit at a time with the same rules.
std::string slow_utf16(const std::vector<std::uint16_t>& units, bool odd) {
    std::string out;
    // Encodes one code point as UTF-8. The callers below never pass a surrogate, which would come
    // out as an ill-formed three-byte sequence.
    const auto put = [&](char32_t cp) {
        std::vector<std::uint8_t> b;
        if (cp < 0x80) {
            b = {static_cast<std::uint8_t>(cp)};
        } else if (cp < 0x800) {
            b = {static_cast<std::uint8_t>(0xC0 | cp >> 6), static_cast<std::uint8_t>(0x80 | (cp & 0x3F))};
        } else if (cp < 0x10000) {
            b = {static_cast<std::uint8_t>(0xE0 | cp >> 12), static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<std::uint8_t>(0x80 | (cp & 0x3F))};
        } else {
            b = {static_cast<std::uint8_t>(0xF0 | cp >> 18), static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)), static_cast<std::uint8_t>(0x80 | (cp & 0x3F))};
        }
        out.append(b.begin(), b.end());
    };
    // Set when the last unit is a lead. Its replacement is held back until the end, because a lead
    // and a stray byte after it count as one error, not two.
    bool pending = false;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == units.size()) {
                pending = true;
            } else if (units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
                // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 and 0x10000 gives U+1F600. The
                // increment after it skips the trail, which would otherwise be counted as a lone
                // one.
                put(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
                ++i;
            } else {
                // Only the lead is consumed. The next unit may itself be a lead, so D83D D83D DE00
                // gives one R and then U+1F600.
                out += R;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            out += R;
        } else {
            put(u);
        }
    }
    if (pending || odd) out += R;
    return out;
}

// Random texts with runs of one range, so the eight-unit blocks are all
// ASCII, all two-byte, or mixed, and every surrogate case at every offset.
TEST(Decode, RandomUtf16MatchesUnitAtATimeDecoding) {
    on_every_path([&] {
        std::uint64_t seed = 16;
        auto next = [&] {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<std::uint32_t>(seed >> 33);
        };
        // Kinds 0, 1 and 2 take one, two and three bytes of UTF-8, kinds 3 and 4 are the surrogate
        // halves, and the default is the range above them, U+E000 to U+FFFF.
        const auto unit_of = [&](std::uint32_t kind) -> std::uint16_t {
            switch (kind) {
                case 0: return static_cast<std::uint16_t>(next() % 0x80);
                case 1: return static_cast<std::uint16_t>(0x80 + next() % 0x780);
                case 2: return static_cast<std::uint16_t>(0x800 + next() % (0xD800 - 0x800));
                case 3: return static_cast<std::uint16_t>(0xD800 + next() % 0x400);  // lead
                case 4: return static_cast<std::uint16_t>(0xDC00 + next() % 0x400);  // trail
                default: return static_cast<std::uint16_t>(0xE000 + next() % 0x2000);
            }
        };
        for (int round = 0; round < 3000; ++round) {
            std::vector<std::uint16_t> units;
            const std::size_t len = next() % 80;
            // len is a lower limit: the last run may go past it, to 90 units at most.
            while (units.size() < len) {
                const std::uint32_t kind = next() % 6;
                if (next() % 4 == 0) {  // a well-formed pair
                    units.push_back(unit_of(3));
                    units.push_back(unit_of(4));
                    continue;
                }
                const std::size_t run = 1 + next() % 12;
                // Kinds 0 to 2 give a run of a single range. For kinds 3 to 5, about three units
                // in four come from kind % 3 and the rest from the kind itself, so kind 3 is ASCII
                // with leads scattered through it.
                for (std::size_t k = 0; k < run; ++k)
                    units.push_back(unit_of(kind <= 2 || next() % 4 ? kind % 3 : kind));
            }
            const bool odd = next() % 5 == 0;
            SCOPED_TRACE(round);
            // Both byte orders are built from the same units and must give the same text.
            for (const bool big : {false, true}) {
                Bytes in;
                for (const std::uint16_t u : units) {
                    const auto hi = static_cast<std::uint8_t>(u >> 8), lo = static_cast<std::uint8_t>(u);
                    in.push_back(big ? hi : lo);
                    in.push_back(big ? lo : hi);
                }
                if (odd) in.push_back(0x41);
                std::string out = "kept";
                text_encoding::decode_without_bom_into(in, big ? Encoding::Utf16Be : Encoding::Utf16Le, out);
                ASSERT_EQ(out, "kept" + slow_utf16(units, odd)) << (big ? "BE" : "LE");
            }
        }
    });
}

// Well-formed multi-byte UTF-8 of every length, with errors among it, is
// copied exactly as the byte-at-a-time decoder copies it.
TEST(Decode, RandomMultiByteUtf8MatchesByteAtATimeDecoding) {
    on_every_path([&] {
        std::uint64_t seed = 8;
        auto next = [&] {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            return static_cast<std::uint32_t>(seed >> 33);
        };
        // The first four entries are the ones drawn most often below, so they should stay
        // well-formed; errors and rarer forms go after them.
        static const std::vector<std::vector<std::uint8_t>> kPieces = {
            {'a'},
            {0xC3, 0xA9},
            {0xDF, 0xBF},
            {0xE2, 0x80, 0x94},
            {0xE0, 0xA0, 0x80},
            {0xED, 0x9F, 0xBF},
            {0xED, 0xA0, 0x80},
            {0xEF, 0xBF, 0xBD},
            {0xF0, 0x9F, 0x98, 0x80},
            {0xC0, 0x80},
            {0xC3},
            {0xE2, 0x80},
            {0x80},
            {0xFF},
            {0xF4, 0x90, 0x80, 0x80},
        };
        for (int round = 0; round < 3000; ++round) {
            Bytes in;
            const std::size_t pieces = next() % 60;
            for (std::size_t k = 0; k < pieces; ++k) {
                // One draw in four picks from the whole list, the others from the first four.
                // Neighbouring pieces may join, as C3 followed by 80 makes U+00C0, which is why
                // the expected text is computed from the whole input and not piece by piece.
                const auto& piece = kPieces[next() % 4 == 0 ? next() % kPieces.size() : next() % 4];
                in.insert(in.end(), piece.begin(), piece.end());
            }
            SCOPED_TRACE(round);
            std::string out = "kept";
            text_encoding::decode_without_bom_into(in, Encoding::Utf8, out);
            ASSERT_EQ(out, "kept" + slow_utf8(in));
        }
    });
}

// A sequence cut short, or well-formed, right at the end of texts whose
// lengths straddle the 32-byte blocks of the vector check.
TEST(Decode, Utf8SequenceAtTheEndOfEveryLength) {
    on_every_path([&] {
        // Three sequences cut short, then the same lengths of lead completed.
        const std::vector<std::vector<std::uint8_t>> kEnds = {
            {0xC3}, {0xE2, 0x80}, {0xF0, 0x9F, 0x98}, {0xC3, 0xA9}, {0xE2, 0x80, 0x94}, {0xF0, 0x9F, 0x98, 0x80}};
        // The lengths run from below the 16 bytes where decode_utf8 begins its vector check to
        // past three 32-byte blocks. At 32 bytes ending in C3, the lead is the last byte of a full
        // block, and only the check of the empty, zero-padded tail after it can find the error.
        for (std::size_t len = 12; len < 100; ++len) {
            for (const auto& end : kEnds) {
                // The ending counts towards len, so the whole text is exactly len bytes.
                Bytes in(len - std::min(len, end.size()), 'q');
                in.insert(in.end(), end.begin(), end.end());
                SCOPED_TRACE(len);
                ASSERT_EQ(utf8(in, Encoding::Utf8), slow_utf8(in));
            }
        }
    });
}

TEST(CountScalarValues, CountsCharactersNotBytes) {
    // The third text is 21 bytes long but 14 characters: two of them take two bytes, one takes
    // three and one takes four.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},    {"abc", 3}, {"h\u00E9llo w\u00F6rld \u20AC\U0001F600", 14}, {"\U0001F600\U0001F600\U0001F600", 3},
        {R + R, 2},
    };
    for (const auto& [s, n] : cases) EXPECT_EQ(count_scalar_values(s), n) << s;
}

TEST(CountScalarValues, LongTextsAtEveryLengthAndOffset) {
    // Characters of one to four bytes, so that the 32-byte steps and the
    // bytes after them split sequences at every place.
    const std::string pieces[] = {"a", "\u00E9", "\u20AC", "\U0001F600", "bc", "\u0080", "\uFFFD"};
    std::string text;
    // Steps through the pieces in a fixed but shifting order, so that the characters do not line
    // up with the blocks in a short cycle.
    for (std::size_t k = 0; text.size() < 200; ++k) text += pieces[(k * 5 + k / 3) % 7];
    // Counts the bytes that are not continuations. A slice that begins inside a character does not
    // count it, and one that ends inside a character does; count_scalar_values has to agree on
    // such slices too.
    const auto leads = [](std::string_view s) {
        std::size_t n = 0;
        for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        return n;
    };
    on_every_path([&] {
        // Moving the start by 0 to 3 bytes also varies where the characters fall within the
        // blocks.
        for (std::size_t start = 0; start < 4; ++start)
            for (std::size_t len = 0; start + len <= text.size(); ++len) {
                const std::string_view part = std::string_view(text).substr(start, len);
                ASSERT_EQ(count_scalar_values(part), leads(part)) << start << "+" << len;
            }
    });
}

TEST(DecodedText, AKeptTextGivesBackTheWorstCaseRoom) {
    // Three bytes of room for each windows-1252 byte, most of it unused by ASCII.
    const Bytes ascii(3000, 'a');
    const std::string kept = decode_without_bom(ascii, Encoding::Windows1252);
    EXPECT_EQ(kept.size(), ascii.size());
    // The limit is 4564 bytes here, about half of the 9048 that decode_windows1252 asks for with
    // 3000 bytes of input, so an untrimmed result would fail.
    EXPECT_LE(kept.capacity(), ascii.size() + ascii.size() / 2 + 64);

    std::string reused;
    text_encoding::decode_without_bom_into(ascii, Encoding::Windows1252, reused);
    // A caller that decodes into its own string can trim it explicitly; the text must survive that
    // unchanged.
    text_encoding::trim_spare_room(reused);
    EXPECT_EQ(reused, kept);
    EXPECT_LE(reused.capacity(), ascii.size() + ascii.size() / 2 + 64);
}

TEST(Encode, RoundTripsThroughEveryEncoding) {
    // Every character here has a windows-1252 byte, some of them in 0x80..0x9F, such as U+0152 at
    // 0x8C, so all four encodings can hold it.
    const std::string text = "Caf\u00E9 \u20AC \u0152uvre \u2019quoted\u2019";
    for (Encoding e : {Encoding::Utf8, Encoding::Utf16Le, Encoding::Utf16Be, Encoding::Windows1252}) {
        SCOPED_TRACE(std::string(text_encoding::name(e)));
        const auto bytes = encode(text, e);
        // ASSERT and not EXPECT, because the next line dereferences the optional.
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(decode_without_bom(*bytes, e), text);
    }
    const std::string astral = "\u65E5\u672C \U0001F600";
    for (Encoding e : {Encoding::Utf8, Encoding::Utf16Le, Encoding::Utf16Be}) {
        EXPECT_EQ(decode_without_bom(*encode(astral, e), e), astral);
    }
    EXPECT_EQ(encode(astral, Encoding::Windows1252), std::nullopt);  // not representable
    EXPECT_EQ(encode("\x80", Encoding::Utf16Le), std::nullopt);      // ill-formed input
    // Byte 0x80 stands for U+20AC, which leaves U+0080 without a byte, while U+0081 keeps its own
    // value.
    EXPECT_EQ(encode("\u0080", Encoding::Windows1252), std::nullopt);
    EXPECT_EQ(encode("\u0081", Encoding::Windows1252), (Bytes{0x81}));
}

}  // namespace
