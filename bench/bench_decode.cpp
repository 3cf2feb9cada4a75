// The text decoder on the language-string texts of an archive, per encoding,
// against memcpy of the same input.
#include "archive_arg.hpp"
#include "figures.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>
#include <text_encoding/decode.hpp>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using text_encoding::Encoding;

struct Corpus {
    std::vector<std::vector<std::uint8_t>> texts;  // text data without the mark
    std::size_t bytes = 0;
    std::size_t max_len = 0;
};

std::array<Corpus, 4> g_corpus;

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
        Corpus& c = g_corpus[static_cast<std::size_t>(enc)];
        c.texts.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(mark), data.end());
        c.bytes += data.size() - mark;
        c.max_len = std::max(c.max_len, data.size() - mark);
    }
}

void decode(benchmark::State& state, Encoding enc) {
    const Corpus& c = g_corpus[static_cast<std::size_t>(enc)];
    for (auto _ : state) {
        for (const auto& t : c.texts) {
            std::string s = text_encoding::decode_without_bom(t, enc);
            benchmark::DoNotOptimize(s.data());
        }
    }
    state.counters["texts"] = static_cast<double>(c.texts.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes * state.iterations()));
}

void copy(benchmark::State& state, Encoding enc) {
    const Corpus& c = g_corpus[static_cast<std::size_t>(enc)];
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
    std::vector<kestrune_bench::Figure> figures;
    for (const Encoding enc : {Encoding::Windows1252, Encoding::Utf8, Encoding::Utf16Le, Encoding::Utf16Be}) {
        if (g_corpus[static_cast<std::size_t>(enc)].texts.empty()) continue;
        const std::string name(text_encoding::name(enc));
        benchmark::RegisterBenchmark(("decode/" + name).c_str(), decode, enc);
        benchmark::RegisterBenchmark(("decode/memcpy_" + name).c_str(), copy, enc);
        const bool ascii_heavy = enc == Encoding::Windows1252 || enc == Encoding::Utf8;
        figures.push_back({"text decoding, " + name + " vs memcpy" + (ascii_heavy ? "" : " (no target)"),
                           "decode/" + name, "decode/memcpy_" + name, kestrune_bench::Metric::Throughput,
                           ascii_heavy ? 0.25 : 0.0, true});
    }
    return kestrune_bench::run_with_figures(argc, argv, figures);
}
