/*
 * Checks XML text by handing it to the xmllint program on standard input; xpath_string goes
 * through xmllint() and wraps its expression in string().
 */
#include <test_support/process.hpp>
#include <test_support/xml.hpp>

#include <gtest/gtest.h>

namespace test_support {

Lint xmllint(const std::string& document, std::vector<std::string> args) {
    args.emplace_back("-");  // the document on standard input
    const ProcessResult run = run_process("xmllint", args, {.input = document});
    Lint lint{run.status, run.out + run.err};
    if (!lint.out.empty() && lint.out.back() == '\n') lint.out.pop_back();
    return lint;
}

std::string xpath_string(const std::string& document, const std::string& expr) {
    const Lint lint = xmllint(document, {"--xpath", "string(" + expr + ")"});
    // This does not return early, so after a failure the caller receives xmllint's output.
    EXPECT_EQ(lint.status, 0) << lint.out;
    return lint.out;
}

}  // namespace test_support
