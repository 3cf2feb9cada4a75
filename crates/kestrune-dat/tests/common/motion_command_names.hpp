// The game client's motion-command vocabulary: the identifier-to-name table,
// its lookup, the classifier of identifiers, and the checks that guard them.
#pragma once

#include <check_runner/check.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common::motion_command_names {

struct MotionCommandRow {
    std::uint32_t id;
    std::string_view name;
};

inline constexpr std::size_t kMotionCommandCount = 409;

// Strictly ascending by id: the lookup's binary search relies on it.
extern const std::array<MotionCommandRow, kMotionCommandCount> MOTION_COMMAND_NAMES;

// The name of exactly this id, as a view of the table's constant text.
std::optional<std::string_view> motion_command_name(std::uint32_t id) noexcept;

enum class MotionCommandClass : std::uint8_t {
    Invalid,
    Stance,
    Locomotion,
    Turn,
    Jump,
    Stop,
    HoldKey,
    Aim,
    MagicGesture,
    Posture,
    StateEmote,
    QuickEmote,
    UiPanel,
    Action,
    AttackHigh,
    AttackMedium,
    AttackLow,
    Misc,
};

// "Invalid", "Stance", ...: the class's name as written above.
std::string_view text_form(MotionCommandClass cls) noexcept;
// Assertion messages show a class by its text form.
std::string diagnostic(MotionCommandClass cls);

MotionCommandClass motion_command_class(std::uint32_t id) noexcept;

namespace tests {

// Raises a check failure at the first neighbouring pair that is not strictly
// ascending. Takes the table so that a broken one can be fed to it.
void assert_strictly_sorted(std::span<const MotionCommandRow> table);

CHECK_RUNNER_DECLARE_CHECK(table_is_strictly_sorted_for_binary_search);
CHECK_RUNNER_DECLARE_CHECK(lookup_known_commands);
CHECK_RUNNER_DECLARE_CHECK(classify_known_commands);

}  // namespace tests

}  // namespace common::motion_command_names
