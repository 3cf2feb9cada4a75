/*
 * Pins down the exact texts and limits that callers of the base library see. The first tests cover
 * IoError's errno mapping and both renderings, a table drives parse_uint through its options, and
 * death tests check what an expected prints when value() is called on an error.
 */
#include <kestrune/io_error.hpp>
#include <kestrune/parse_uint.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>

namespace {

using kestrune::IoError;
using kestrune::ParseUintError;
using kestrune::ParseUintOptions;

// The kinds of both former mappings, binread's and the check runner's.
TEST(IoError, OsErrorsTakeTheKindOfTheirErrno) {
    // EIO has no case of its own in the mapping, so it stands for the fallback to Uncategorized.
    const struct {
        int code;
        std::string_view kind;
    } cases[] = {
        {ENOENT, "NotFound"},    {EACCES, "PermissionDenied"},
        {ESPIPE, "NotSeekable"}, {ENAMETOOLONG, "InvalidFilename"},
        {EPIPE, "BrokenPipe"},   {ENOSPC, "StorageFull"},
        {EAGAIN, "WouldBlock"},  {EROFS, "ReadOnlyFilesystem"},
        {EFBIG, "FileTooLarge"}, {EIO, "Uncategorized"},
    };
    // The errno value is streamed into the kind check so that a failure tells which row it came
    // from.
    for (const auto& c : cases) {
        EXPECT_EQ(kestrune::io_error_kind_name(IoError::from_os(c.code).kind()), c.kind) << c.code;
        EXPECT_EQ(IoError::from_os(c.code).raw_os_error(), c.code);
    }
    // These expectations hold the Linux errno numbers and the C library's English descriptions, so
    // they depend on the platform, unlike the kind names above.
    EXPECT_EQ(IoError::from_os(EPIPE).display(), "Broken pipe (os error 32)");
    EXPECT_EQ(IoError::from_os(EPIPE).diagnostic(), "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
    EXPECT_EQ(IoError::from_os(ENOSPC).diagnostic(),
              "Os { code: 28, kind: StorageFull, message: \"No space left on device\" }");
}

TEST(IoError, CustomMessagesAreQuotedInTheDiagnostic) {
    // The message mixes a quote, a line break and a byte that is not UTF-8. display() must return
    // it byte for byte, while diagnostic() must escape all three.
    const IoError e = IoError::custom(kestrune::IoErrorKind::Other, "a\"b\n\xff");
    EXPECT_EQ(e.display(), "a\"b\n\xff");
    EXPECT_EQ(e.diagnostic(), "Custom { kind: Other, error: \"a\\\"b\\n\\xFF\" }");
    EXPECT_EQ(e.raw_os_error(), std::nullopt);
}

TEST(ParseUint, AcceptsOnlyWhatTheOptionsAllow) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const ParseUintOptions decimal{};
    const ParseUintOptions plus{.plus_sign = true};
    // An identifier setting: up to eight hexadecimal digits after the prefix, or a plain decimal
    // number up to the same maximum. Hence "4294967295" passes, "1f" without a prefix fails, and
    // "0x000000001" fails for its nine digits although its value is 1.
    const ParseUintOptions id{.max = 0xFFFFFFFF, .hex_prefix = true, .max_hex_digits = 8};
    const ParseUintOptions small{.max = 1024};
    // The last row, "5" with a maximum of 0, guards the separate digit test in parse_uint: without
    // it, 0 - 5 would wrap to a huge limit and the 5 would be accepted.
    const struct {
        std::string_view text;
        ParseUintOptions options;
        std::uint64_t value;  // when error is unset
        std::optional<ParseUintError> error;
    } cases[] = {
        {"0", decimal, 0, {}},
        {"007", decimal, 7, {}},
        {"18446744073709551615", decimal, kMax, {}},
        {"18446744073709551616", decimal, 0, ParseUintError::TooLarge},
        {"99999999999999999999999", decimal, 0, ParseUintError::TooLarge},
        // Every character is checked before the value.
        {"99999999999999999999999x", decimal, 0, ParseUintError::InvalidDigit},
        {"", decimal, 0, ParseUintError::Empty},
        {"", id, 0, ParseUintError::Empty},
        {" 1", decimal, 0, ParseUintError::InvalidDigit},
        {"1 ", decimal, 0, ParseUintError::InvalidDigit},
        {"+1", decimal, 0, ParseUintError::InvalidDigit},
        {"-1", decimal, 0, ParseUintError::InvalidDigit},
        {"-1", plus, 0, ParseUintError::InvalidDigit},
        {"+1", plus, 1, {}},
        {"+", plus, 0, ParseUintError::InvalidDigit},
        {"++1", plus, 0, ParseUintError::InvalidDigit},
        {"0x10", decimal, 0, ParseUintError::InvalidDigit},
        {"0x10", id, 16, {}},
        {"0XfFfFfFfF", id, 0xFFFFFFFF, {}},
        {"0x000000001", id, 0, ParseUintError::InvalidDigit},
        {"0x", id, 0, ParseUintError::InvalidDigit},
        {"0x+1", id, 0, ParseUintError::InvalidDigit},
        {"0x0x1", id, 0, ParseUintError::InvalidDigit},
        {"1f", id, 0, ParseUintError::InvalidDigit},
        {"4294967295", id, 0xFFFFFFFF, {}},
        {"4294967296", id, 0, ParseUintError::TooLarge},
        {"1024", small, 1024, {}},
        {"1025", small, 0, ParseUintError::TooLarge},
        {"5", ParseUintOptions{.max = 0}, 0, ParseUintError::TooLarge},
    };
    for (const auto& c : cases) {
        const auto r = kestrune::parse_uint(c.text, c.options);
        // ASSERT rather than EXPECT, because reading error() from a success, or the value from a
        // failure, makes no sense. The first row with the wrong outcome therefore ends the test.
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), *c.error) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, c.value) << c.text;
        }
    }
}

// value() on an error says what the error was before the program aborts:
// the one-line message() first, else display(), else the text itself.
struct WithMessage {
    // Offers both texts, so the death test can tell which one is preferred; display() spans two
    // lines to differ clearly from the one-line form.
    std::string message() const { return "one line"; }
    std::string display() const { return "framed\nreport"; }
};
// Has neither text function and is no string, which leaves value() with nothing to print about it.
struct Opaque {};

// EXPECT_DEATH runs each statement in a child process and matches the pattern against its standard
// error, so the aborts do not end the test program. GoogleTest runs suites whose names end in
// DeathTest before the others.
TEST(ExpectedDeathTest, ValueOfAnErrorPrintsItAndAborts) {
    using kestrune::unexpected;
    using WithMessageResult = kestrune::expected<int, WithMessage>;
    using IoResult = kestrune::expected<void, IoError>;
    using TextResult = kestrune::expected<int, std::string>;
    using OpaqueResult = kestrune::expected<int, Opaque>;
    // The parentheses are escaped because the text is a regular expression.
    EXPECT_DEATH((void)WithMessageResult(unexpected(WithMessage{})).value(), "value\\(\\).*: one line");
    // IoError has display() but no message(), so this covers the second choice. Matching just the
    // number avoids relying on the system's description.
    EXPECT_DEATH(IoResult(unexpected(IoError::from_os(ENOENT))).value(), "\\(os error 2\\)");
    EXPECT_DEATH((void)TextResult(unexpected(std::string("plain text"))).value(), ": plain text");
    EXPECT_DEATH((void)OpaqueResult(unexpected(Opaque{})).value(), "no description");
}

}  // namespace
