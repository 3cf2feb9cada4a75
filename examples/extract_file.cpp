// extract_file ARCHIVE ID: one file's bytes (expanded when stored compressed)
// to standard output. ID is 0x and hexadecimal digits, or decimal.
#include <kestrune_dat/database.hpp>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: extract_file ARCHIVE ID\n");
        return 2;
    }
    std::string_view text = argv[2];
    int base = 10;
    // from_chars does not accept a 0x prefix even in base 16: it would stop at the x after reading
    // 0.
    if (text.starts_with("0x") || text.starts_with("0X")) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id, base);
    // Parsing must consume the whole text: 12x stops at the x, a bare 0x leaves nothing, and
    // 4294967296 is out of range for 32 bits.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        std::fprintf(stderr, "extract_file: '%s' is not a 32-bit identifier\n", argv[2]);
        return 2;
    }

    auto db = kestrune_dat::DatDatabase::open(argv[1]);
    if (!db) {
        std::fprintf(stderr, "extract_file: %s\n", db.error().display().c_str());
        return 1;
    }
    auto bytes = db->get_file(id);
    if (!bytes) {
        std::fprintf(stderr, "extract_file: %s\n", bytes.error().display().c_str());
        return 1;
    }
    // fwrite may only fill the buffer, so the flush is what brings out a late write error; it runs
    // only after a complete fwrite.
    if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size() || std::fflush(stdout) != 0) {
        std::perror("extract_file: standard output");
        return 1;
    }
}
