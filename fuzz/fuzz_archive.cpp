// Arbitrary bytes as an archive file: open it, fetch every entry, classify
// it, parse language strings, and render every error both ways. Nothing may
// crash, hang or allocate far beyond the input; every failure must carry a
// text.
#include "fuzz_support.hpp"

#include <binread/reader.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatError;

void render(const DatError& e) {
    FUZZ_CHECK(!e.display().empty());
    FUZZ_CHECK(!e.diagnostic().empty());
    FUZZ_CHECK(!kestrune_dat::kind_name(e.kind()).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::input_as_file(data, size);

    auto db = DatDatabase::open(path);
    if (!db) {
        render(db.error());
        return 0;
    }
    // Opening reads only the header and the directory: nothing beyond the file.
    FUZZ_CHECK(db->file_length() == size);

    const auto kind = db->archive_kind();
    std::vector<std::uint32_t> ids;
    ids.reserve(db->entries().size());
    for (const auto& [id, entry] : db->entries()) {
        FUZZ_CHECK(id == entry.id, "map key differs from the entry's id");
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());

    for (const std::uint32_t id : ids) {
        const auto* entry = db->find(id);
        FUZZ_CHECK(entry != nullptr);
        auto bytes = db->get_file(id);
        if (!bytes) {
            render(bytes.error());
            FUZZ_CHECK(bytes.error().kind() != DatError::Kind::NotFound, "listed id %08X not found", id);
            continue;
        }
        if (!entry->is_compressed()) {
            FUZZ_CHECK(bytes->size() == entry->size, "stored file of %u bytes came back with %zu",
                       entry->size, bytes->size());
        }
        // A fetched file never exceeds what the archive can hold or expand to.
        FUZZ_CHECK(bytes->size() <= size * 9 + 17, "file %08X of %zu bytes from %zu", id, bytes->size(), size);

        const auto type = kestrune_dat::DatFileType::from_id_in_dat(id, kind);
        FUZZ_CHECK(!type.name().empty());
        if (type == kestrune_dat::DatFileType::LanguageString) {
            binread::SliceReader reader(*bytes);
            auto record = binread::read_le<kestrune_dat::LanguageString>(reader);
            if (record) {
                FUZZ_CHECK(fuzz::utf8_well_formed(record->text));
            } else {
                FUZZ_CHECK(!record.error().display().empty());
                FUZZ_CHECK(!record.error().diagnostic().empty());
            }
        }
    }

    // An identifier that is not in the directory: NotFound, carrying it.
    std::uint32_t missing = 0;
    while (db->find(missing) != nullptr) ++missing;
    auto absent = db->get_file(missing);
    FUZZ_CHECK(!absent && absent.error().kind() == DatError::Kind::NotFound);
    FUZZ_CHECK(absent.error().number() != nullptr && *absent.error().number() == missing);
    render(absent.error());
    return 0;
}
