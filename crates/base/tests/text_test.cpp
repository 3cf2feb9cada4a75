#include <kestrune/text.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Escaping, DebugQuotingAndTerminalFormDifferOnlyInQuotesAndControlCharacters) {
    struct Case {
        std::string in, debug, terminal;
    };
    const Case cases[] = {
        {"plain caf\xC3\xA9", "\"plain caf\xC3\xA9\"", "plain caf\xC3\xA9"},
        {"a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\\\c"},
        {std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\"", "\\n\\r\\t\\0"},
        {"\x1B[31m\x7F", "\"\\u{1b}[31m\\u{7f}\"", "\\u{1b}[31m\\u{7f}"},
        // U+009B is a control a terminal may obey; U+00A0 is text.
        {"\xC2\x9B\xC2\x80\xC2\xA0", "\"\xC2\x9B\xC2\x80\xC2\xA0\"", "\\u{9b}\\u{80}\xC2\xA0"},
        {"\xFF\xC3", "\"\\xFF\\xC3\"", "\\xFF\\xC3"},
        // Bidirectional controls reorder a terminal line; their neighbours
        // (U+202F, U+2070), the joiner and Hebrew text do not.
        {"a\u202Eb\u2066\u2069\u200E\u200F\u061C\u202A\u202F\u2070\u200D\u05E9",
         "\"a\u202Eb\u2066\u2069\u200E\u200F\u061C\u202A\u202F\u2070\u200D\u05E9\"",
         "a\\u{202e}b\\u{2066}\\u{2069}\\u{200e}\\u{200f}\\u{61c}\\u{202a}\u202F\u2070\u200D\u05E9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kestrune::quote_debug(c.in), c.debug) << c.debug;
        EXPECT_EQ(kestrune::escape_for_terminal(c.in), c.terminal) << c.terminal;
    }
}

}  // namespace
