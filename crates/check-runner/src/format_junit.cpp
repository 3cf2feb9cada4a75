// JUnit XML report. Placeholder: writes the pretty report until the real one lands.
#include "formatter.hpp"

namespace check_runner::detail {

std::unique_ptr<Formatter> make_junit_formatter(ReportStream& out, const FormatterOptions& options) {
    return make_pretty_formatter(out, options);
}

}  // namespace check_runner::detail
