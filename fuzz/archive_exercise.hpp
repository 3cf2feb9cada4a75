// What the archive targets do with a file: open it, fetch its entries,
// classify them, parse language strings, and render every error both ways.
// Nothing may crash, hang or allocate far beyond what the file holds; every
// failure must carry a text.
#pragma once

#include "fuzz_support.hpp"

#include <binread/reader.hpp>
#include <kestrune/hex_id.hpp>
#include <kestrune_dat/database.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace fuzz {

inline void render(const kestrune_dat::DatError& e) {
    FUZZ_CHECK(!e.display().empty());
    FUZZ_CHECK(!e.diagnostic().empty());
    FUZZ_CHECK(!kestrune_dat::kind_name(e.kind()).empty());
}

// How much a caller asks for, in stored bytes: entries beyond it are still
// classified, but not fetched. By default everything is fetched.
struct FetchBudget {
    std::uint64_t per_entry = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = std::numeric_limits<std::uint64_t>::max();
};

// file_length: the length the reader must see.
inline void exercise_archive(const std::string& path, std::uint64_t file_length, FetchBudget budget = {}) {
    using kestrune_dat::DatError;

    auto db = kestrune_dat::DatDatabase::open(path);
    if (!db) {
        render(db.error());
        return;
    }
    // Opening reads only the header and the directory: nothing beyond the file.
    FUZZ_CHECK(db->file_length() == file_length, "file length %llu, expected %llu",
               static_cast<unsigned long long>(db->file_length()), static_cast<unsigned long long>(file_length));

    const auto kind = db->archive_kind();
    std::vector<std::uint32_t> ids;
    ids.reserve(db->entries().size());
    for (const auto& [id, entry] : db->entries()) {
        FUZZ_CHECK(id == entry.id, "map key differs from the entry's id");
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());

    kestrune_dat::Bytes reused;  // one buffer over every file, as a reading loop keeps it
    for (const std::uint32_t id : ids) {
        const auto* entry = db->find(id);
        FUZZ_CHECK(entry != nullptr);
        const auto type = kestrune_dat::DatFileType::from_id_in_dat(id, kind);
        FUZZ_CHECK(!type.name().empty());
        if (entry->size > budget.per_entry || entry->size > budget.total) continue;
        budget.total -= entry->size;

        auto bytes = db->get_file(id);
        // Into a reused buffer: the same bytes, or the same error and nothing.
        const auto into = db->read_into(id, reused);
        FUZZ_CHECK(into.has_value() == bytes.has_value(), "read_into and get_file disagree on %s",
                   kestrune::hex8(id).c_str());
        FUZZ_CHECK(bytes ? reused == *bytes : reused.empty() && into.error() == bytes.error(),
                   "read_into and get_file differ on %s", kestrune::hex8(id).c_str());
        if (!bytes) {
            render(bytes.error());
            FUZZ_CHECK(bytes.error().kind() != DatError::Kind::NotFound, "listed id %s not found",
                       kestrune::hex8(id).c_str());
            continue;
        }
        // Every stored byte comes from a place of its own in the file.
        FUZZ_CHECK(entry->size <= file_length, "file %s of %u stored bytes from %llu", kestrune::hex8(id).c_str(),
                   entry->size, static_cast<unsigned long long>(file_length));
        if (!entry->is_compressed()) {
            FUZZ_CHECK(bytes->size() == entry->size, "stored file of %u bytes came back with %zu", entry->size,
                       bytes->size());
        }
        // A fetched file never exceeds what its stored bytes can expand to.
        FUZZ_CHECK(bytes->size() <= std::uint64_t{entry->size} * 9 + 17, "file %s of %zu bytes from %u stored",
                   kestrune::hex8(id).c_str(), bytes->size(), entry->size);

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
}

}  // namespace fuzz
