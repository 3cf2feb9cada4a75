/*
 * Checks how a 32-bit file id is turned into a DatFileType, which depends on the kind of archive
 * that holds it. Portal and Other archives go by the top byte, Cell archives by the low 16 bits,
 * and Unrecognised ones by a mix of the two. A hand-picked table covers the rules and their order,
 * a sweep over the 256 top bytes covers the prefixes, and the remaining tests pin the numeric
 * values and the name lookup.
 */
#include <kestrune_dat/file_type.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

namespace {

using kestrune_dat::classify_portal_prefix;
using kestrune_dat::DatArchiveKind;
using kestrune_dat::DatFileType;

// Doing this in a static_assert also requires the classification to stay usable in constant
// expressions.
static_assert(DatFileType::from_id_in_dat(0x31000010u, DatArchiveKind::Portal) == DatFileType::LanguageString);
// This value needs more than eight bits, so narrowing value() to a byte would break it.
static_assert(DatFileType(DatFileType::IdFFFF0001).value() == 0xFE01);
static_assert(static_cast<int>(DatArchiveKind::Unrecognised) == 3);

struct Case {
    std::uint32_t id;
    DatFileType portal, cell, other, unrecognised;
};

// The Unrecognised column shows the order of the rules. A low word of FFFF or FFFE beats the
// prefix, so 0x01FFFFFF is CellFFFF; otherwise a typed prefix wins, so 0x0100FFFD is Prefix01.
// With an untyped prefix a nonzero low word gives CellNumbered, as for 0x0B000005, and a zero one
// gives Unclassified. The id 0xFFFF0001 is matched whole, in each kind of archive.
TEST(FileType, ClassifiesIdentifiersPerArchiveKind) {
    using T = DatFileType;
    const Case cases[] = {
        {0x31000010u, T::LanguageString, T::CellNumbered, T::LanguageString, T::LanguageString},
        {0xFFFF0001u, T::IdFFFF0001, T::IdFFFF0001, T::IdFFFF0001, T::IdFFFF0001},
        {0x07000001u, T::Prefix06, T::CellNumbered, T::Prefix06, T::Prefix06},
        {0x06000001u, T::Prefix06, T::CellNumbered, T::Prefix06, T::Prefix06},
        {0x0000FFFFu, T::Unclassified, T::CellFFFF, T::Unclassified, T::CellFFFF},
        {0x0000FFFEu, T::Unclassified, T::CellFFFE, T::Unclassified, T::CellFFFE},
        {0x01FFFFFFu, T::Prefix01, T::CellFFFF, T::Prefix01, T::CellFFFF},
        {0x78FFFFFEu, T::Prefix78, T::CellFFFE, T::Prefix78, T::CellFFFE},
        {0xAB000000u, T::Unclassified, T::Unclassified, T::Unclassified, T::Unclassified},
        {0x0B000005u, T::Unclassified, T::CellNumbered, T::Unclassified, T::CellNumbered},
        {0x0100FFFDu, T::Prefix01, T::CellNumbered, T::Prefix01, T::Prefix01},
        {0x31000000u, T::LanguageString, T::Unclassified, T::LanguageString, T::LanguageString},
        {0xFFFF0000u, T::Unclassified, T::Unclassified, T::Unclassified, T::Unclassified},
        {0xFFFF0002u, T::Unclassified, T::CellNumbered, T::Unclassified, T::CellNumbered},
        {0xFFFFFFFFu, T::Unclassified, T::CellFFFF, T::Unclassified, T::CellFFFF},
        {0x00000000u, T::Unclassified, T::Unclassified, T::Unclassified, T::Unclassified},
    };
    for (const Case& c : cases) {
        char label[16];
        std::snprintf(label, sizeof label, "0x%08X", c.id);
        SCOPED_TRACE(label);
        // Comparing names instead of values makes a failure readable, with the id supplied by the
        // trace.
        EXPECT_EQ(DatFileType::from_id_in_dat(c.id, DatArchiveKind::Portal).name(), c.portal.name());
        EXPECT_EQ(DatFileType::from_id_in_dat(c.id, DatArchiveKind::Cell).name(), c.cell.name());
        EXPECT_EQ(DatFileType::from_id_in_dat(c.id, DatArchiveKind::Other).name(), c.other.name());
        EXPECT_EQ(DatFileType::from_id_in_dat(c.id, DatArchiveKind::Unrecognised).name(), c.unrecognised.name());
    }
}

TEST(FileType, EveryPrefixMatchesThePrefixTable) {
    // The 42 prefixes that name a type, written out independently of the code.
    const std::set<unsigned> typed = {
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0D, 0x0E, 0x0F, 0x10,
        0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x20, 0x21, 0x22, 0x23, 0x24,
        0x25, 0x26, 0x27, 0x30, 0x31, 0x32, 0x33, 0x34, 0x38, 0x39, 0x40, 0x41, 0x42, 0x78,
    };
    ASSERT_EQ(typed.size(), 42u);
    for (unsigned p = 0; p < 256; ++p) {
        SCOPED_TRACE(p);
        const DatFileType t = classify_portal_prefix(static_cast<std::uint8_t>(p));
        std::string expected_name = "Unclassified";
        unsigned expected_value = 0;
        if (typed.count(p) != 0) {
            // Prefix 0x07 shares the type of 0x06, so both its value and its name are expected to
            // be those of 0x06.
            expected_value = p == 0x07 ? 0x06 : p;
            char buf[16];
            std::snprintf(buf, sizeof buf, "Prefix%02X", expected_value);
            expected_name = expected_value == 0x31 ? "LanguageString" : buf;
        }
        EXPECT_EQ(t.value(), expected_value);
        EXPECT_EQ(t.name(), expected_name);
        // Portal and Other archives classify by the prefix alone, whatever the low word.
        for (std::uint32_t low : {0x0000u, 0x0001u, 0xFFFEu, 0xFFFFu}) {
            // The fixed 0x12 in the second byte keeps p = 0xFF with low word 1 at 0xFF120001,
            // clear of the specially matched 0xFFFF0001.
            const std::uint32_t id = (p << 24) | 0x00120000u | low;
            EXPECT_EQ(DatFileType::from_id_in_dat(id, DatArchiveKind::Portal), t);
            EXPECT_EQ(DatFileType::from_id_in_dat(id, DatArchiveKind::Other), t);
        }
    }
}

// The highest prefix value is 0x78, so cell types starting at 0xFD cannot collide with one.
TEST(FileType, CellValuesLieAboveEveryPrefix) {
    EXPECT_EQ(DatFileType(DatFileType::CellNumbered).value(), 0xFD);
    EXPECT_EQ(DatFileType(DatFileType::CellFFFF).value(), 0xFE);
    EXPECT_EQ(DatFileType(DatFileType::CellFFFE).value(), 0xFF);
    EXPECT_EQ(DatFileType().value(), 0x00);
}

TEST(FileType, NamesRoundTripIgnoringCase) {
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(DatFileType::all().empty());
    for (const DatFileType t : DatFileType::all()) {
        EXPECT_EQ(DatFileType::from_name(t.name()), t) << t.name();
    }
    EXPECT_EQ(DatFileType::from_name("languagestring"), DatFileType(DatFileType::LanguageString));
    EXPECT_EQ(DatFileType::from_name("PREFIX0a"), DatFileType(DatFileType::Prefix0A));
    // Prefix07 is refused because ids with that prefix are classified as Prefix06, which leaves no
    // type of that name.
    for (std::string_view bad : {"", "Prefix07", "LanguageStrings", "0x31", "Language String"}) {
        EXPECT_EQ(DatFileType::from_name(bad), std::nullopt) << bad;
    }
}

}  // namespace
