// The verification executable: proves that the archive library reads the
// retail portal archive end to end, and guards the motion-command vocabulary.
#include "language_string_parity.hpp"

#include <common/motion_command_names.hpp>

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/file_type.hpp>
#include <kestrune_dat/language_string.hpp>
#include <kestrune_dat/location.hpp>
#include <text_encoding/decode.hpp>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A record the archive must contain. Its text is compared only at both ends, so a difference in
// the middle goes unnoticed.
constexpr std::uint32_t kKnownId = 0x31000010;
constexpr std::string_view kKnownPrefix = "Sho men's names have the surname first";
constexpr std::string_view kKnownSuffix = "Shui Chon-Po.";

// Pads to eight upper-case digits, so 0x1F gives "0000001F". The buffer's ninth char is for the
// terminating null.
std::string hex8(std::uint32_t id) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", static_cast<unsigned>(id));
    return digits;
}

}  // namespace

// Passes early, with a notice, when no archive is found. Otherwise it collects the ids of the
// LanguageString records, then reads and parses each one, checking that it carries its own id and
// that the known record turns up with the expected text.
CHECK_RUNNER_CHECK_OUTCOME(all_retail_language_strings_parse) {
    using kestrune_dat::DatFileType;
    const auto path = kestrune_dat::get_portal_dat_path();
    if (!path) {
        check_runner::write_out("Skipping LanguageString parity: portal.dat not found\n");
        return {};
    }
    // The label heads the failure message; the end-to-end suite looks for "open portal.dat: " in
    // the captured text.
    const kestrune_dat::DatDatabase db =
        check_runner::expect_ok(kestrune_dat::DatDatabase::open(*path), "open portal.dat");
    const kestrune_dat::DatArchiveKind kind = db.archive_kind();

    std::vector<std::uint32_t> ids;
    for (const auto& entry : db.entries()) {
        // The type follows from the id together with the kind of archive, so the kind has to be
        // fetched before this loop.
        if (DatFileType::from_id_in_dat(entry.first, kind) == DatFileType::LanguageString) ids.push_back(entry.first);
    }
    // Sorted so that the records are read by ascending id, whatever order entries() gives; the
    // lowest bad id is then the first one reported.
    std::ranges::sort(ids);
    // Tells an archive with no such records apart from one that merely lacks the known record,
    // which the check after the loop reports.
    if (ids.empty()) check_runner::fail("expected at least one LanguageString record in portal.dat");

    std::uint64_t total_chars = 0;
    bool saw_known = false;
    kestrune_dat::Bytes bytes;            // one buffer for every record
    kestrune_dat::LanguageString record;  // and one record
    for (const std::uint32_t id : ids) {
        if (auto read = db.read_into(id, bytes); !read)
            check_runner::fail("read LanguageString 0x" + hex8(id) + ": " + read.error().display());
        // Made anew after each read, so that it covers this record's bytes and starts at their
        // beginning.
        binread::SliceReader reader(bytes);
        if (auto parsed = kestrune_dat::LanguageString::read_into(reader, binread::Endian::Little, record); !parsed) {
            check_runner::fail("parse LanguageString 0x" + hex8(id) + " (" + std::to_string(bytes.size()) +
                               " bytes): " + parsed.error().display());
        }
        // The message is built only when it is needed.
        if (record.id != id)
            check_runner::assert_eq(record.id, id, "LanguageString 0x" + hex8(id) + " self-id mismatch");
        // Counts Unicode scalar values rather than bytes, so text.size() would not do in its
        // place.
        total_chars += text_encoding::count_scalar_values(record.text);
        if (id == kKnownId) {
            const std::string_view text = record.text;
            if (!text.starts_with(kKnownPrefix)) check_runner::fail("0x31000010 text does not match QMT's known value");
            if (!text.ends_with(kKnownSuffix)) check_runner::fail("0x31000010 text does not match QMT's known value");
            saw_known = true;
        }
    }
    // Needed because the comparison inside the loop runs only if the id is met; without this, an
    // archive lacking the record would pass.
    if (!saw_known) check_runner::fail("did not encounter known retail LanguageString 0x31000010");

    // Without a stream: the check makes none otherwise, and the first costs
    // the process its locale set-up.
    check_runner::write_out("Parsed " + std::to_string(ids.size()) + " LanguageString records, " +
                            std::to_string(total_chars) + " total chars\n");
    return {};
}

namespace language_string_parity {

namespace {

namespace motion = common::motion_command_names::tests;

// Ties a check's full name to the site object its macro defines. Only a pointer is kept, so the
// site must outlive the entry.
struct Entry {
    std::string_view name;
    const check_runner::CheckSite* site;
};

// Each check's span is that of its function's name where
// CHECK_RUNNER_CHECK_OUTCOME defines it; a unit test holds it to the source.
constexpr Entry kEntries[] = {
    {"all_retail_language_strings_parse", &all_retail_language_strings_parse_site},
    {"common::motion_command_names::tests::classify_known_commands", &motion::classify_known_commands_site},
    {"common::motion_command_names::tests::lookup_known_commands", &motion::lookup_known_commands_site},
    {"common::motion_command_names::tests::table_is_strictly_sorted_for_binary_search",
     &motion::table_is_strictly_sorted_for_binary_search_site},
};

// Compares by name alone, through the projection. An entry added out of order stops the build
// instead of changing the order in which checks are listed.
static_assert(std::ranges::is_sorted(kEntries, {}, &Entry::name), "the list of checks is sorted by name");

// The result's size follows kEntries, while kChecks is declared with 4. Arrays of different sizes
// are different types, so adding an entry fails to compile until the 4 is changed here and in the
// header.
std::array<check_runner::Descriptor, std::size(kEntries)> describe_checks() {
    std::array<check_runner::Descriptor, std::size(kEntries)> checks;
    for (std::size_t i = 0; i < checks.size(); ++i)
        checks[i] =
            check_runner::describe_check(kEntries[i].name, *kEntries[i].site, check_runner::CheckKind::Integration);
    return checks;
}

}  // namespace

// Filled in before main from the sites, which are constant-initialized.
const std::array<check_runner::Descriptor, 4> kChecks = describe_checks();

// An ordinary function despite its name, since it lives in a namespace; the program's entry point
// below passes it to check_runner::start.
void main() { check_runner::run_static(kChecks); }

}  // namespace language_string_parity

#ifndef LANGUAGE_STRING_PARITY_NO_ENTRY
// Left out when LANGUAGE_STRING_PARITY_NO_ENTRY is defined, so that a program with its own main
// can link this code and inspect kChecks.
int main(int argc, char** argv) { return check_runner::start(language_string_parity::main, argc, argv); }
#endif
