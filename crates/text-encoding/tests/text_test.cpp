/*
 * Runs a table of byte strings through both escaping functions and compares each result with the
 * literal text expected, so one row shows where the two forms agree and where they part.
 */
#include "text_encoding/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Escaping, DebugQuotingAndTerminalFormDifferOnlyInQuotesAndC1) {
    struct Case {
        std::string in, debug, terminal;
    };
    // The NUL row passes its length, 4, because a bare literal would end at the \0.
    const Case cases[] = {
        {"plain caf\xC3\xA9", "\"plain caf\xC3\xA9\"", "plain caf\xC3\xA9"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\\\c"},
        {std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\"", "\\n\\r\\t\\0"},
        {"\x1B[31m\x7F", "\"\\u{1b}[31m\\u{7f}\"", "\\u{1b}[31m\\u{7f}"},
        // U+009B is a control a terminal may obey; U+00A0 is text.
        {"\xC2\x9B\xC2\x80\xC2\xA0", "\"\xC2\x9B\xC2\x80\xC2\xA0\"", "\\u{9b}\\u{80}\xC2\xA0"},
        {"\xFF\xC3", "\"\\xFF\\xC3\"", "\\xFF\\xC3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text_encoding::quote_debug(c.in), c.debug) << c.debug;
        EXPECT_EQ(text_encoding::escape_for_terminal(c.in), c.terminal) << c.terminal;
    }
}

}  // namespace
