// print_strings ARCHIVE: every language string as `0xXXXXXXXX text`,
// identifiers ascending.
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/error.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>

#include <cinttypes>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: print_strings ARCHIVE\n");
        return 2;
    }
    auto db = kestrune_dat::DatDatabase::open(argv[1]);
    if (!db) {
        std::fprintf(stderr, "print_strings: %s\n", db.error().display().c_str());
        return 1;
    }
    // Any file opens; one without the archive magic would read as empty.
    if (db->header().magic != kestrune_dat::DatHeader::kMagic) {
        std::fprintf(stderr, "print_strings: %s is not an archive\n", argv[1]);
        return 1;
    }
    int failed = 0;
    for (auto id : db->sorted_ids()) {
        if (kestrune_dat::DatFileType::from_id_in_dat(id, db->archive_kind()) !=
            kestrune_dat::DatFileType::LanguageString)
            continue;
        auto bytes = db->get_file(id);
        if (!bytes) {
            std::fprintf(stderr, "print_strings: %s\n", bytes.error().display().c_str());
            ++failed;
            continue;
        }
        auto record = kestrune_dat::LanguageString::parse(*bytes);
        if (!record) {
            // A record error converts to the library's one error type.
            std::fprintf(stderr, "print_strings: 0x%08" PRIX32 ": %s\n", id,
                         kestrune_dat::DatError(record.error()).display().c_str());
            ++failed;
            continue;
        }
        std::printf("0x%08" PRIX32 " ", id);
        // Archive text must not drive the terminal: ASCII controls are written
        // as \u{1b} and the like (`kestrune-dat strings` escapes more).
        for (unsigned char c : record->text) {
            if (c < 0x20 || c == 0x7F)
                std::printf("\\u{%x}", c);
            else
                std::putchar(c);
        }
        std::putchar('\n');
    }
    if (std::fflush(stdout) != 0) {
        std::perror("print_strings: standard output");
        return 1;
    }
    return failed == 0 ? 0 : 1;
}
