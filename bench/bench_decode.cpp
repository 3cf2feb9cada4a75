// The text decoder against memcpy of the same input, over a batch of texts
// decoded one by one into a reused output, as a parser would. Two corpora:
// ASCII-heavy texts (mostly plain words, an accented or typographic one about
// one word in forty, lengths drawn like the archive's) in windows-1252 and
// UTF-8, and the archive's own language-string texts in every encoding, which
// are mixed: a non-ASCII word every second or third. glibc's iconv and ICU
// decode the same texts to UTF-8 in the same run, replacing what they cannot
// decode with U+FFFD as the library does.
#include "archive_arg.hpp"
#include "figures.hpp"
#include "payloads.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>
#include <text_encoding/decode.hpp>

#include <iconv.h>
#include <unicode/ucnv.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using text_encoding::Encoding;

struct Corpus {
    std::vector<std::vector<std::uint8_t>> texts;  // text data without the mark
    std::size_t bytes = 0;
    std::size_t max_len = 0;
};

std::array<Corpus, 4> g_corpus;       // the archive's texts, by encoding
std::array<Corpus, 4> g_ascii_heavy;  // generated; windows-1252 and UTF-8 only

void add(Corpus& c, std::span<const std::uint8_t> text) {
    c.texts.emplace_back(text.begin(), text.end());
    c.bytes += text.size();
    c.max_len = std::max(c.max_len, text.size());
}

// Lengths as the archive's language strings have them: 8 to 247 bytes, one
// in twenty from 300 to 4299.
void make_ascii_heavy() {
    static constexpr std::string_view kPlain[] = {
        "the",      "of",      "and",      "a",     "river",  "shadow", "ancient", "tower",   "guard", "sword",
        "merchant", "road",    "north",    "gate",  "with",   "beyond", "quietly", "ember",   "keep",  "vale",
        "Arrows",   "Banners", "Caravans", "Drums", "Embers", "Fables", "Guards",  "Harbors",
    };
    static constexpr std::string_view kMarked[] = {
        "caf\u00E9", "fa\u00E7ade", "na\u00EFve", "\u2013", "\u2026", "\u201Cwell\u201D", "Trade\u2122", "se\u00F1or",
    };
    kestrune_bench::Rng rng(1252);
    for (int k = 0; k < 5000; ++k) {
        std::size_t len = 8 + rng.below(240);
        if (rng.below(20) == 0) len = 300 + rng.below(4000);
        std::string s(kPlain[20 + rng.below(8)]);
        while (s.size() < len) {
            s += rng.below(12) == 0 ? ", " : " ";
            s += rng.below(40) == 0 ? kMarked[rng.below(std::size(kMarked))] : kPlain[rng.below(std::size(kPlain))];
        }
        s += '.';
        for (const Encoding enc : {Encoding::Windows1252, Encoding::Utf8}) {
            const auto bytes = text_encoding::encode(s, enc);
            if (bytes) add(g_ascii_heavy[static_cast<std::size_t>(enc)], *bytes);
        }
    }
}

// Text data of a record: after the u32 id and the packed length.
std::span<const std::uint8_t> text_data(std::span<const std::uint8_t> record) {
    if (record.size() < 5) return {};
    std::size_t at = 4;
    std::size_t len = 0;
    const std::uint8_t b = record[at];
    if (b < 0x80) {
        len = b;
        at += 1;
    } else if (b < 0xC0) {
        if (record.size() < 6) return {};
        len = static_cast<std::size_t>(b & 0x3F) << 8 | record[5];
        at += 2;
    } else {
        if (record.size() < 8) return {};
        len = static_cast<std::size_t>(b & 0x3F) << 24 | static_cast<std::size_t>(record[5]) << 16 |
              static_cast<std::size_t>(record[7]) << 8 | record[6];
        at += 4;
    }
    if (record.size() - at < len) return {};
    return record.subspan(at, len);
}

void load(const std::string& path) {
    auto db = kestrune_dat::DatDatabase::open(path);
    if (!db) {
        std::fprintf(stderr, "bench_decode: %s: %s\n", path.c_str(), db.error().display().c_str());
        std::exit(1);
    }
    for (const auto& [id, e] : db->entries()) {
        if (kestrune_dat::DatFileType::from_id_in_dat(id, db->archive_kind()) !=
            kestrune_dat::DatFileType::LanguageString)
            continue;
        auto bytes = db->get_file(id);
        if (!bytes) continue;
        const auto data = text_data(*bytes);
        const auto [enc, mark] = kestrune_dat::language_string_encoding(data);
        add(g_corpus[static_cast<std::size_t>(enc)], data.subspan(mark));
    }
}

void decode(benchmark::State& state, const Corpus* corpus, Encoding enc) {
    const Corpus& c = *corpus;
    std::string out;
    for (auto _ : state) {
        for (const auto& t : c.texts) {
            out.clear();
            text_encoding::decode_without_bom_into(t, enc, out);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    state.counters["texts"] = static_cast<double>(c.texts.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * state.iterations()));
}

// The peers' names of the encodings.
const char* peer_name(Encoding enc) {
    switch (enc) {
        case Encoding::Windows1252: return "WINDOWS-1252";
        case Encoding::Utf8: return "UTF-8";
        case Encoding::Utf16Le: return "UTF-16LE";
        case Encoding::Utf16Be: return "UTF-16BE";
    }
    return "UTF-8";
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// iconv into a reused output; an undecodable byte becomes U+FFFD and is
// skipped, a text cut inside a character ends with one U+FFFD.
void iconv_decode(benchmark::State& state, const Corpus* corpus, Encoding enc) {
    const iconv_t cd = ::iconv_open("UTF-8", peer_name(enc));
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    std::string out(corpus->max_len * 3 + 16, '\0');
    for (auto _ : state) {
        for (const auto& t : corpus->texts) {
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
            char* in = const_cast<char*>(reinterpret_cast<const char*>(t.data()));
            std::size_t in_left = t.size();
            char* dst = out.data();
            std::size_t out_left = out.size();
            while (in_left > 0) {
                if (::iconv(cd, &in, &in_left, &dst, &out_left) != static_cast<std::size_t>(-1)) break;
                if (out_left < kReplacement.size()) break;
                std::memcpy(dst, kReplacement.data(), kReplacement.size());
                dst += kReplacement.size();
                out_left -= kReplacement.size();
                if (errno == EINVAL) break;  // cut short
                ++in;
                --in_left;
            }
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    ::iconv_close(cd);
    state.SetBytesProcessed(static_cast<std::int64_t>(corpus->bytes * state.iterations()));
}

// ICU's converter to its pivot and on to UTF-8, both opened once and reset
// per text; its default callback substitutes U+FFFD.
void icu_decode(benchmark::State& state, const Corpus* corpus, Encoding enc) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* from = ::ucnv_open(peer_name(enc), &status);
    UConverter* to = ::ucnv_open("UTF-8", &status);
    if (U_FAILURE(status)) {
        state.SkipWithError("ucnv_open failed");
        return;
    }
    std::string out(corpus->max_len * 3 + 16, '\0');
    std::vector<UChar> pivot(1024);
    for (auto _ : state) {
        for (const auto& t : corpus->texts) {
            UErrorCode err = U_ZERO_ERROR;
            char* dst = out.data();
            const char* src = reinterpret_cast<const char*>(t.data());
            UChar* pivot_source = pivot.data();
            UChar* pivot_target = pivot.data();
            ::ucnv_convertEx(to, from, &dst, out.data() + out.size(), &src, src + t.size(), pivot.data(), &pivot_source,
                             &pivot_target, pivot.data() + pivot.size(), true, true, &err);
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    ::ucnv_close(from);
    ::ucnv_close(to);
    state.SetBytesProcessed(static_cast<std::int64_t>(corpus->bytes * state.iterations()));
}

void copy(benchmark::State& state, const Corpus* corpus) {
    const Corpus& c = *corpus;
    std::vector<std::uint8_t> dst(c.max_len + 1);
    for (auto _ : state) {
        for (const auto& t : c.texts) {
            std::memcpy(dst.data(), t.data(), t.size());
            benchmark::DoNotOptimize(dst.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    load(kestrune_bench::take_archive_arg(argc, argv, "bench_decode"));
    make_ascii_heavy();
    std::vector<kestrune_bench::Figure> figures;
    for (const Encoding enc : {Encoding::Windows1252, Encoding::Utf8}) {
        const Corpus* c = &g_ascii_heavy[static_cast<std::size_t>(enc)];
        const std::string name(text_encoding::name(enc));
        benchmark::RegisterBenchmark(("decode/ascii_heavy_" + name).c_str(), decode, c, enc);
        benchmark::RegisterBenchmark(("decode/memcpy_ascii_heavy_" + name).c_str(), copy, c);
        figures.push_back({"text decoding, ASCII-heavy " + name + " vs memcpy", "decode/ascii_heavy_" + name,
                           "decode/memcpy_ascii_heavy_" + name, kestrune_bench::Metric::Throughput, 0.25, true});
    }
    for (const Encoding enc : {Encoding::Windows1252, Encoding::Utf8, Encoding::Utf16Le, Encoding::Utf16Be}) {
        const Corpus* c = &g_corpus[static_cast<std::size_t>(enc)];
        if (c->texts.empty()) continue;
        const std::string name(text_encoding::name(enc));
        benchmark::RegisterBenchmark(("decode/archive_" + name).c_str(), decode, c, enc);
        benchmark::RegisterBenchmark(("decode/memcpy_archive_" + name).c_str(), copy, c);
        benchmark::RegisterBenchmark(("decode/iconv_archive_" + name).c_str(), iconv_decode, c, enc);
        benchmark::RegisterBenchmark(("decode/icu_archive_" + name).c_str(), icu_decode, c, enc);
        figures.push_back({"text decoding, mixed " + name + " vs memcpy", "decode/archive_" + name,
                           "decode/memcpy_archive_" + name, kestrune_bench::Metric::Throughput, 0.05, true});
        figures.push_back({"text decoding, mixed " + name + " vs iconv", "decode/archive_" + name,
                           "decode/iconv_archive_" + name, kestrune_bench::Metric::Throughput, 2.0, true});
        figures.push_back({"text decoding, mixed " + name + " vs ICU", "decode/archive_" + name,
                           "decode/icu_archive_" + name, kestrune_bench::Metric::Throughput, 1.0, true});
    }
    return kestrune_bench::run_with_figures(argc, argv, figures);
}
