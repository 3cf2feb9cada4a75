// The least a program can do to get the archive check's records: open the
// archive, pick the language strings and fetch each one, parsing nothing.
#include <kestrune/hex_id.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/file_type.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ARCHIVE\n", argv[0]);
        return 2;
    }
    const auto db = kestrune_dat::DatDatabase::open(argv[1]);
    if (!db) {
        std::fprintf(stderr, "%s: %s\n", argv[1], db.error().display().c_str());
        return 1;
    }
    std::vector<std::uint32_t> ids;
    for (const auto& entry : db->entries()) {
        if (kestrune_dat::DatFileType::from_id_in_dat(entry.first, db->archive_kind()) ==
            kestrune_dat::DatFileType::LanguageString)
            ids.push_back(entry.first);
    }
    std::sort(ids.begin(), ids.end());
    std::uint64_t bytes = 0;
    kestrune_dat::Bytes file;  // one buffer for every record
    for (const std::uint32_t id : ids) {
        if (const auto read = db->read_into(id, file); !read) {
            std::fprintf(stderr, "%s: %s\n", kestrune::hex8(id).c_str(), read.error().display().c_str());
            return 1;
        }
        bytes += file.size();
    }
    std::printf("fetched %zu records, %llu bytes\n", ids.size(), static_cast<unsigned long long>(bytes));
    return 0;
}
