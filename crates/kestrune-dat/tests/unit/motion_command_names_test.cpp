/*
 * Checks a table that maps 32-bit motion command ids to names, the lookup over it and the
 * classifier that sorts ids into classes. An id is read as a group in its top byte and a command
 * number in its low 16 bits. The first test pins down the table's shape, and the later ones take
 * those properties as given when they look up and count its rows. The last tests run the library's
 * own checks, which report a failure by throwing, and compare the exact message text.
 */
#include <common/motion_command_names.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace common::motion_command_names;
using C = MotionCommandClass;
using Name = std::optional<std::string_view>;

// The message of the check failure that body raises, or none when it returns.
template <class Body>
std::optional<std::string> failure_of(Body body) {
    // Only CheckFailure is turned into a message. Any other exception passes through and fails the
    // calling test. A check that passes gives nullopt, which differs from a failure with an empty
    // message.
    try {
        body();
    } catch (const check_runner::CheckFailure& failure) {
        return failure.message();
    }
    return std::nullopt;
}

bool name_is_well_formed(std::string_view name) {
    // The length test comes first because name[0] below needs a non-empty view.
    if (name.size() < 2 || name.size() > 37) return false;
    if (name[0] < 'A' || name[0] > 'Z') return false;
    for (char c : name) {
        // Plain ASCII ranges keep the result independent of the locale. Digits are fine after the
        // first letter, as in AttackHigh4.
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

TEST(MotionCommandTable, HoldsTheInvariantsTheLookupAndClassifierRelyOn) {
    ASSERT_EQ(MOTION_COMMAND_NAMES.size(), 409u);
    EXPECT_EQ(MOTION_COMMAND_NAMES.front().id, 0x00000000u);
    EXPECT_EQ(MOTION_COMMAND_NAMES.front().name, "Invalid");
    EXPECT_EQ(MOTION_COMMAND_NAMES.back().id, 0x85000002u);
    EXPECT_EQ(MOTION_COMMAND_NAMES.back().name, "HoldSidestep");

    std::set<std::string_view> names;
    // One slot for each command number from 0 to 0x19B, 412 in all. Three of them stay unused,
    // which leaves the 409 rows asserted above.
    std::vector<int> uses_of_number(0x19C, 0);
    for (std::size_t i = 0; i < MOTION_COMMAND_NAMES.size(); ++i) {
        const MotionCommandRow& row = MOTION_COMMAND_NAMES[i];
        SCOPED_TRACE(std::string(row.name));
        if (i > 0) {
            // Strictly ascending ids are what a binary search needs, and they also rule out two
            // rows with the same id.
            EXPECT_LT(MOTION_COMMAND_NAMES[i - 1].id, row.id);
        }
        EXPECT_TRUE(names.insert(row.name).second) << "duplicate name";
        EXPECT_TRUE(name_is_well_formed(row.name));
        // Bits 16 to 23 are clear in every row, so 0x10000186 splits into group 0x10 and number
        // 0x186 with nothing left over.
        EXPECT_EQ(row.id & 0x00FF0000u, 0u);
        const std::uint32_t number = row.id & 0xFFFFu;
        // Stops the test before a number beyond the last slot could index outside the vector.
        ASSERT_LT(number, uses_of_number.size());
        ++uses_of_number[number];
    }
    for (std::uint32_t number = 0; number < uses_of_number.size(); ++number) {
        // A number belongs to one row over the whole table, not one per group: 5 is taken by
        // 0x45000005, so no other group may use it.
        const int expected = (number >= 0x115 && number <= 0x117) ? 0 : 1;
        EXPECT_EQ(uses_of_number[number], expected) << "command number " << number;
    }
}

TEST(MotionCommandLookup, FindsEveryRowAsAViewOfTheTableText) {
    for (const MotionCommandRow& row : MOTION_COMMAND_NAMES) {
        const Name found = motion_command_name(row.id);
        ASSERT_TRUE(found.has_value()) << row.name;
        // Equal data pointers, not just equal text, show that the lookup returns a view into the
        // row and makes no copy.
        EXPECT_EQ(found->data(), row.name.data()) << row.name;
        EXPECT_EQ(found->size(), row.name.size()) << row.name;
    }
}

// The whole id must match. 0x45000005 is WalkForward, but the same number under group 0x00 or 0x40
// finds nothing. 0x85000003 lies just past the last row, and 0x00010000 sets a bit that is clear
// in every row.
TEST(MotionCommandLookup, EdgeCases) {
    const struct {
        std::uint32_t id;
        Name expected;
    } cases[] = {
        {0x00000000, "Invalid"},      {0x080000A2, "Cancel"},
        {0x85000002, "HoldSidestep"}, {0xDEADBEEF, std::nullopt},
        {0xFFFFFFFF, std::nullopt},   {0x00000001, std::nullopt},
        {0x45000005, "WalkForward"},  {0x00000005, std::nullopt},
        {0x40000005, std::nullopt},   {0x8000003D, "NonCombat"},
        {0x4000000C, "Off"},          {0x44000007, "RunForward"},
        {0x6500000D, "TurnRight"},    {0x2500003B, "Jump"},
        {0x10000186, "AttackHigh4"},  {0x1000017F, "OffhandDoubleThrustLow"},
        {0x85000003, std::nullopt},   {0x00010000, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(motion_command_name(c.id), c.expected) << std::hex << c.id;
}

TEST(MotionCommandLookup, UnusedCommandNumbersFindNothingUnderAnyGroup) {
    for (std::uint32_t group = 0; group < 256; ++group)
        for (std::uint32_t number : {0x115u, 0x116u, 0x117u})
            EXPECT_EQ(motion_command_name(group << 24 | number), std::nullopt) << group;
}

TEST(MotionCommandClassifier, ClassesOfTheWholeTablePerGroup) {
    std::map<std::uint32_t, std::map<C, int>> counts;
    for (const MotionCommandRow& row : MOTION_COMMAND_NAMES) ++counts[row.id >> 24][motion_command_class(row.id)];

    // The counts add up to 409, so each row of the table is accounted for. A row added or moved to
    // another class has to be reflected here.
    const std::map<std::uint32_t, std::map<C, int>> expected = {
        {0x00, {{C::Invalid, 1}}},
        {0x08, {{C::Misc, 5}}},
        {0x09, {{C::Misc, 83}}},
        {0x0C, {{C::Misc, 1}}},
        {0x0D, {{C::Misc, 10}}},
        {0x10, {{C::AttackHigh, 22}, {C::AttackMedium, 22}, {C::AttackLow, 22}, {C::Action, 67}}},
        {0x12, {{C::Misc, 3}}},
        {0x13, {{C::QuickEmote, 49}}},
        {0x20, {{C::Stop, 1}}},
        {0x25, {{C::Jump, 1}}},
        {0x40, {{C::Aim, 13}, {C::MagicGesture, 15}, {C::Locomotion, 26}}},
        {0x41, {{C::Posture, 4}}},
        {0x42, {{C::Misc, 1}}},
        {0x43, {{C::StateEmote, 36}}},
        {0x44, {{C::Locomotion, 1}}},
        {0x45, {{C::Locomotion, 2}}},
        {0x65, {{C::Turn, 4}}},
        {0x80, {{C::Stance, 18}}},
        {0x85, {{C::HoldKey, 2}}},
    };
    for (const auto& [group, classes] : expected) {
        SCOPED_TRACE(group);
        // Indexing counts adds a zero entry for an absent class, which then fails against its
        // expected count. The size comparisons after it catch classes and groups that are not
        // listed.
        for (const auto& [cls, count] : classes) EXPECT_EQ(counts[group][cls], count) << text_form(cls);
        EXPECT_EQ(counts[group].size(), classes.size());
    }
    EXPECT_EQ(counts.size(), expected.size());
}

// The classifier also answers for ids without a row. 0x40000005 has no name yet is Locomotion, and
// 0x10000115 is Action though its number is unused. Some groups depend on the number too:
// 0x2500003B is Jump but 0x25000001 is Misc. No row has group 0x90, so UiPanel is covered only
// here.
TEST(MotionCommandClassifier, EdgeCases) {
    const struct {
        std::uint32_t id;
        C expected;
    } cases[] = {
        {0x00000000, C::Invalid},      {0x2000003A, C::Stop},         {0x20000001, C::Stop},
        {0x40000004, C::Locomotion},   {0x2500003B, C::Jump},         {0x25000001, C::Misc},
        {0x4000001E, C::Aim},          {0x4000002B, C::MagicGesture}, {0x400000E0, C::Locomotion},
        {0x400000D3, C::Locomotion},   {0x40000005, C::Locomotion},   {0x80000049, C::Stance},
        {0x80000000, C::Stance},       {0x85000001, C::HoldKey},      {0x10000186, C::AttackHigh},
        {0x10000187, C::AttackMedium}, {0x10000188, C::AttackLow},    {0x1000011F, C::AttackLow},
        {0x10000121, C::AttackHigh},   {0x10000185, C::Action},       {0x1000005E, C::Action},
        {0x10000115, C::Action},       {0x41000012, C::Posture},      {0x430000EA, C::StateEmote},
        {0x13000079, C::QuickEmote},   {0x6500000F, C::Turn},         {0x44000007, C::Locomotion},
        {0x420000F9, C::Misc},         {0x1200009B, C::Misc},         {0xDEADBEEF, C::Misc},
        {0xFFFFFFFF, C::Misc},         {0x1000006B, C::Action},       {0x0D0000B2, C::Misc},
        {0x90000001, C::UiPanel},      {0x09000154, C::Misc},         {0x8000003D, C::Stance},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text_form(motion_command_class(c.id)), text_form(c.expected)) << std::hex << c.id;
}

// The array index is the enumerator's numeric value, so reordering the enum breaks this test.
// Values beyond 17 are not looked at.
TEST(MotionCommandClass, TextFormIsTheNameAndTheDiagnosticForm) {
    const std::array<std::string_view, 18> names = {
        "Invalid", "Stance", "Locomotion",   "Turn",         "Jump",       "Stop",
        "HoldKey", "Aim",    "MagicGesture", "Posture",      "StateEmote", "QuickEmote",
        "UiPanel", "Action", "AttackHigh",   "AttackMedium", "AttackLow",  "Misc"};
    static_assert(sizeof(C) == 1);
    for (std::size_t value = 0; value < names.size(); ++value) {
        const C cls = static_cast<C>(value);
        EXPECT_EQ(text_form(cls), names[value]);
        EXPECT_EQ(check_runner::diagnostic_form(cls), names[value]);
    }
}

TEST(MotionChecks, PassWithTheBuiltInTable) {
    EXPECT_EQ(failure_of(tests::table_is_strictly_sorted_for_binary_search), std::nullopt);
    EXPECT_EQ(failure_of(tests::lookup_known_commands), std::nullopt);
    EXPECT_EQ(failure_of(tests::classify_known_commands), std::nullopt);
}

TEST(MotionChecks, BrokenTableFailsAtItsFirstUnsortedPair) {
    // Neighbours must be strictly ascending, so equal ids fail as well. In the descending table
    // both pairs are wrong and only the first is reported. The last table would pass if ids were
    // compared as signed, since 0x85000001 would then be negative.
    const struct {
        const char* what;
        std::vector<MotionCommandRow> table;
        Name message;
    } cases[] = {
        {"sorted", {{0x1, "A"}, {0x2, "B"}, {0x80000000, "C"}}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"one row", {{0x5, "Only"}}, std::nullopt},
        {"equal ids",
         {{0x00000000, "Invalid"}, {0x080000A2, "Cancel"}, {0x080000A2, "Again"}},
         "table not strictly sorted: 0x080000A2 (Cancel) >= 0x080000A2 (Again)"},
        {"descending, first of several reported",
         {{0x10000186, "AttackHigh4"}, {0x0000BEEF, "Small"}, {0x00000001, "Smaller"}},
         "table not strictly sorted: 0x10000186 (AttackHigh4) >= 0x0000BEEF (Small)"},
        {"unsigned comparison",
         {{0x85000001, "HoldRun"}, {0x7FFFFFFF, "Signed"}},
         "table not strictly sorted: 0x85000001 (HoldRun) >= 0x7FFFFFFF (Signed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto message = failure_of([&] { tests::assert_strictly_sorted(c.table); });
        if (c.message)
            EXPECT_EQ(message, std::string(*c.message));
        else
            EXPECT_EQ(message, std::nullopt);
    }
}

// The checks print what they obtained and what they expected in these forms.
TEST(MotionChecks, AssertionFormsOfClassesAndNames) {
    // The first argument is printed as left. A class appears as its bare name, an optional name as
    // None or as Some with the text in quotes.
    EXPECT_EQ(failure_of([] { check_runner::assert_eq(C::Locomotion, C::Aim); }),
              "assertion `left == right` failed\n  left: Locomotion\n right: Aim");
    EXPECT_EQ(failure_of([] { check_runner::assert_eq(Name(), Name("NonCombat")); }),
              "assertion `left == right` failed\n  left: None\n right: Some(\"NonCombat\")");
    EXPECT_EQ(failure_of([] { check_runner::assert_eq(Name("Jump"), Name()); }),
              "assertion `left == right` failed\n  left: Some(\"Jump\")\n right: None");
}

}  // namespace
