// Writes the fuzz targets' seed corpora into DIR/<target>/: archives made
// with the archive writer (and, for the sparse target, the costly shapes at
// the start of files of gigabytes), compressed payloads, text in every encoding,
// language-string records and command lines. Usage: fuzz_seed_corpus DIR
#include "fuzz_support.hpp"

#include <kestrune/little_endian.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/writer.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace kestrune_dat;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// id, packed length in the shortest form (or the given form), text data.
Bytes language_string(std::uint32_t id, const Bytes& text, int form = 0) {
    Bytes out;
    kestrune::append_le32(out, id);
    const auto n = static_cast<std::uint32_t>(text.size());
    if (form == 0) form = n < 0x80 ? 1 : n < 0x4000 ? 2 : 4;
    if (form == 1) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (form == 2) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (n >> 8)));
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(static_cast<std::uint8_t>(0xC0 | (n >> 24)));
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
    }
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

Bytes with_mark(std::initializer_list<std::uint8_t> mark, const Bytes& body) {
    Bytes out(mark);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class Writer {
public:
    explicit Writer(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
    bool add(const Bytes& b) {
        char name[32];
        std::snprintf(name, sizeof name, "seed-%03d", count_++);
        return static_cast<bool>(write_file(dir_ / name, b));
    }

private:
    fs::path dir_;
    int count_ = 0;
};

const Bytes kHello = bytes_of("Hello");
const Bytes kUtf16Le = {0x48, 0x00, 0x69, 0x00, 0x3D, 0xD8, 0x00, 0xDE};  // Hi and a pair
const Bytes kUtf16Be = {0x00, 0x48, 0x00, 0x69, 0xD8, 0x3D, 0xDE, 0x00};
const Bytes kUtf8 = bytes_of("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
const Bytes kCp1252 = {0x80, 0x93, 0x61, 0x94, 0xE9, 0xFF};

std::vector<WriterFile> sample_files(bool compress) {
    std::vector<WriterFile> files;
    files.push_back({0x31000010, language_string(0x31000010, kHello), compress});
    files.push_back({0x31000011, language_string(0x31000011, with_mark({0xFF, 0xFE}, kUtf16Le)), false});
    files.push_back({0x31000012, language_string(0x31000012, with_mark({0xEF, 0xBB, 0xBF}, kUtf8)), compress});
    files.push_back({0x31000013, language_string(0x31000013, kCp1252, 2), false});
    files.push_back({0x0600000A, bytes_of("abababababababababababab"), true});
    files.push_back({0x01000001, Bytes{}, false, 0x20000});
    return files;
}

// Archives from the archive writer, and odd shapes laid out block by block.
std::optional<std::vector<Bytes>> archives() {
    std::vector<Bytes> out;
    bool ok = true;
    auto emit = [&](std::vector<WriterFile> files, WriterOptions o) {
        auto archive = build_archive(files, o);
        if (archive) out.push_back(std::move(*archive));
        ok = ok && archive;
    };
    WriterOptions portal;
    emit(sample_files(false), portal);
    emit(sample_files(true), portal);
    emit({}, portal);

    WriterOptions cell;
    cell.block_size = 256;
    cell.header = default_header(256);
    cell.header.dataset = 2;
    emit({{0x12340001, bytes_of("cell"), false}, {0x1234FFFF, bytes_of("ffff"), true}}, cell);

    // Two levels: a root with children, and small blocks so that chains hop.
    WriterOptions tree;
    tree.block_size = 256;
    tree.fan_out = 2;
    tree.header = default_header(256);
    emit(sample_files(true), tree);

    // A wrong magic still opens.
    WriterOptions odd = portal;
    odd.header.magic = 0;
    emit({{0x31000020, language_string(0x31000020, with_mark({0xFE, 0xFF}, kUtf16Be)), true}}, odd);

    // A chain that loops back to itself, behind a real entry.
    {
        ArchiveImage img(64);
        const std::uint32_t loop = img.next_offset();
        img.add_block(loop, bytes_of("loop"));
        DatFileEntry e{0, 0x31000030, loop, 500, 0, 0};
        const std::uint32_t root = img.add_chain(encode_node({}, std::span(&e, 1)));
        img.header().root_offset = root;
        out.push_back(img.finish());
    }
    // A node whose child is itself.
    {
        ArchiveImage img(1024);
        const std::uint32_t at = img.next_offset();
        const std::uint32_t branches[] = {at};
        DatFileEntry e{1, 0x31000040, at, 3000000000u, 0, 0};
        img.add_chain(encode_node(branches, std::span(&e, 1)));
        img.header().root_offset = at;
        out.push_back(img.finish());
    }
    if (!ok) return std::nullopt;
    return out;
}

// Shapes whose cost once grew with the file's apparent length rather than
// with what it holds, at a scale that fits a seed.
std::vector<Bytes> costly_shapes() {
    std::vector<Bytes> out;
    // Blocks with no room for content, and a root whose link is itself.
    for (const std::uint32_t block_size : {0u, 1u, 2u, 3u, 4u}) {
        ArchiveImage img(1024);
        const std::uint32_t self = img.next_offset();
        img.add_block(self, bytes_of("x"));
        img.header().root_offset = self;
        img.header().block_size = block_size;
        out.push_back(img.finish());
    }
    // The same loop behind an entry of a root that reads whole.
    {
        ArchiveImage img(4);
        const std::uint32_t self = img.next_offset();
        img.add_block(self);
        DatFileEntry e{0, 0x06000001, self, 1000, 0, 0};
        img.header().root_offset = img.add_chain(encode_node({}, std::span(&e, 1)));
        out.push_back(img.finish());
    }
    // Five nodes, each pointing all 62 branches at the next: 62^4 paths
    // through five distinct nodes.
    {
        ArchiveImage img(1024);
        const std::uint32_t data = img.add_chain(bytes_of("shared"));
        std::uint32_t below = 0;
        for (std::uint32_t level = 0; level < 5; ++level) {
            const std::vector<std::uint32_t> branches(below == 0 ? 0 : kNodeBranches, below);
            std::vector<DatFileEntry> entries(kNodeMaxEntries);
            for (std::uint32_t k = 0; k < entries.size(); ++k)
                entries[k] = {0, 0x31000000 + level * 64 + k, data, 6, 0, 0};
            below = img.add_chain(encode_node(branches, entries));
        }
        img.header().root_offset = below;
        out.push_back(img.finish());
    }
    // One-byte blocks and one long chain that jumps from end to end (first,
    // last, second, second last, ...), read whole by all 61 entries of the
    // root.
    {
        constexpr std::uint32_t kBlocks = 4000;
        ArchiveImage img(5);
        const std::uint32_t first = img.next_offset();
        const auto index = [](std::uint32_t step) { return step % 2 == 0 ? step / 2 : kBlocks - 1 - step / 2; };
        std::vector<std::uint32_t> links(kBlocks, 0);
        std::vector<std::uint8_t> contents(kBlocks);
        for (std::uint32_t step = 0; step < kBlocks; ++step) {
            if (step + 1 < kBlocks) links[index(step)] = first + index(step + 1) * 5;
            contents[index(step)] = static_cast<std::uint8_t>('a' + step % 26);
        }
        for (std::uint32_t k = 0; k < kBlocks; ++k) img.add_block(links[k], std::span(&contents[k], 1));
        std::vector<DatFileEntry> entries(kNodeMaxEntries);
        for (std::uint32_t k = 0; k < entries.size(); ++k) entries[k] = {0, 0x06000000 + k, first, kBlocks, 0, 0};
        img.header().root_offset = img.add_chain(encode_node({}, entries));
        out.push_back(img.finish());
    }
    return out;
}

// Every archive as the start of files of 1 GiB and 4 GiB - 1.
std::vector<Bytes> sparse_archives(const std::vector<Bytes>& images) {
    std::vector<Bytes> out;
    for (const std::uint32_t length : {0x40000000u, 0xFFFFFFFFu}) {
        for (const Bytes& image : images) out.push_back(fuzz::sparse_input(length, image));
        for (const Bytes& image : costly_shapes()) out.push_back(fuzz::sparse_input(length, image));
    }
    return out;
}

bool add_all(Writer& w, const std::vector<Bytes>& seeds) {
    bool ok = true;
    for (const Bytes& b : seeds) ok = ok && w.add(b);
    return ok;
}

bool payloads(Writer& w) {
    bool ok = true;
    for (std::string_view text : {"", "a", "abcabcabcabcabcabcabc", "The quick brown fox jumps over the lazy dog",
                                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
        ok = ok && w.add(compress_lrs(bytes_of(text)));
    }
    // Hand-made streams: overlap, end marker, offset past the start, short input.
    const Bytes hand[] = {
        {6, 0, 0, 0, 0x40, 'a', 0x01, 0x03},
        {9, 0, 0, 0, 0x20, 'a', 'b', 0x02, 0x05},
        {10, 0, 0, 0, 0x40, 'a', 0x00, 0x00},
        {4, 0, 0, 0, 0x40, 'x', 0x05, 0x01},
        {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 'a', 0x01, 0x0F},
        {1, 2, 3},
        {100, 0, 0, 0},
    };
    for (const auto& h : hand) ok = ok && w.add(h);
    return ok;
}

bool texts(Writer& w) {
    bool ok = true;
    for (const Bytes& b : {kHello, kUtf16Le, kUtf16Be, kUtf8, kCp1252, Bytes{0xED, 0xA0, 0x80, 0xC0, 0xAF},
                           Bytes{0xF0, 0x9F, 0x98}, Bytes{0x00, 0xD8, 0x41}}) {
        ok = ok && w.add(b);
    }
    return ok;
}

bool records(Writer& w) {
    bool ok = true;
    const Bytes rs[] = {
        language_string(0x31000010, kHello),
        language_string(0x31000010, kHello, 4),
        language_string(0x31000011, with_mark({0xFF, 0xFE}, kUtf16Le)),
        language_string(0x31000012, with_mark({0xFE, 0xFF}, kUtf16Be), 2),
        language_string(0x31000013, with_mark({0xEF, 0xBB, 0xBF}, kUtf8)),
        language_string(0x31000014, kCp1252),
        language_string(0x31000015, Bytes(200, 'x')),
        {0x10, 0x00, 0x00, 0x31, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
    };
    for (const auto& r : rs) ok = ok && w.add(r);
    return ok;
}

bool command_lines(Writer& w) {
    // First byte: environment selector; then NUL-separated words.
    auto line = [](std::uint8_t selector, std::initializer_list<std::string_view> words) {
        Bytes out{selector};
        bool first = true;
        for (auto word : words) {
            if (!first) out.push_back(0);
            first = false;
            out.insert(out.end(), word.begin(), word.end());
        }
        return out;
    };
    bool ok = true;
    const Bytes lines[] = {
        line(0, {"--list"}),
        line(0, {"motion", "--exact", "--skip", "parity", "--skip=lookup"}),
        line(0, {"--test-threads", "4", "--format", "terse", "-q", "--color=never"}),
        line(0, {"--format=json"}),
        line(1, {"-Z", "unstable-options", "--format", "junit", "--shuffle-seed", "42", "--fail-fast"}),
        line(3, {"10,20", "-Zunstable-options", "--report-time", "--ensure-time"}),
        line(9, {"1", "-Z", "unstable-options", "--shuffle"}),
        line(0, {"--include-ignored", "--ignored", "--bench", "--test", "--show-output", "--nocapture"}),
        line(0, {"-h"}),
        line(0, {"--logfile", "x.log", "--", "--list", "-"}),
    };
    for (const auto& l : lines) ok = ok && w.add(l);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argc > 0 ? argv[0] : "fuzz_seed_corpus");
        return 2;
    }
    const fs::path root(argv[1]);
    Writer archive(root / "archive"), sparse(root / "archive_sparse"), decompress(root / "decompress"),
        text(root / "text_decode"), record(root / "language_string"), command(root / "command_line"),
        tool(root / "tool");
    const auto images = archives();
    if (!(images && add_all(archive, *images) && add_all(tool, *images) && add_all(sparse, sparse_archives(*images)) &&
          payloads(decompress) && texts(text) && records(record) && command_lines(command))) {
        std::fprintf(stderr, "error: could not write the seed corpus under %s\n", root.c_str());
        return 1;
    }
    return 0;
}
