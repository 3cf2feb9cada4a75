// list_archive ARCHIVE: one line per file, identifiers ascending, in the
// columns of `kestrune-dat ls --raw`.
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/file_type.hpp>

#include <cinttypes>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: list_archive ARCHIVE\n");
        return 2;
    }
    auto db = kestrune_dat::DatDatabase::open(argv[1]);
    if (!db) {
        std::fprintf(stderr, "list_archive: %s\n", db.error().display().c_str());
        return 1;
    }
    // Any file opens; one without the archive magic would list as empty.
    if (db->header().magic != kestrune_dat::DatHeader::kMagic) {
        std::fprintf(stderr, "list_archive: %s is not an archive\n", argv[1]);
        return 1;
    }
    std::printf("%-10s  %-16s %10s  %-10s  %10s  %10s\n", "ID", "TYPE", "SIZE", "COMPRESSED", "TIMESTAMP", "VERSION");
    for (auto id : db->sorted_ids()) {
        auto type = kestrune_dat::DatFileType::from_id_in_dat(id, db->archive_kind());
        const auto& entry = *db->find(id);
        std::printf("0x%08" PRIX32 "  %-16.*s %10" PRIu32 "  %-10s  %10" PRIu32 "  %10" PRIu32 "\n", id,
                    static_cast<int>(type.name().size()), type.name().data(), entry.size,
                    entry.is_compressed() ? "yes" : "no", entry.timestamp, entry.version);
    }
    if (std::fflush(stdout) != 0) {
        std::perror("list_archive: standard output");
        return 1;
    }
}
