// XML checks through xmllint, the real consumer of the JUnit reports.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// What xmllint said: its exit status and both streams, the final line end dropped.
struct Lint {
    int status = -1;
    std::string out;
};

// Runs xmllint with `args` over `document`, given on standard input.
Lint xmllint(const std::string& document, std::vector<std::string> args);

// The string value of an XPath expression over `document`; a failed
// evaluation fails the current test.
std::string xpath_string(const std::string& document, const std::string& expr);

}  // namespace test_support
