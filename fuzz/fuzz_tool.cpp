// Arbitrary bytes as an archive handed to the archive tool's read-only
// commands. Every command ends with status 0, 1 or 2; JSON lines parse; and
// nothing from the archive reaches the plain outputs as a control character a
// terminal would obey.
#include "fuzz_support.hpp"

#include "cli.hpp"

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ESC, the other C0 controls but newline, DEL, and the C1 controls in UTF-8.
bool terminal_safe(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0 &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            return false;
        }
    }
    return true;
}

struct Outcome {
    int status;
    std::string out, err;
};

Outcome run(std::vector<std::string_view> args) {
    std::ostringstream out, err;
    const int status = kestrune_dat_tool::run(args, out, err);
    FUZZ_CHECK(status >= 0 && status <= 2, "status %d", status);
    return {status, out.str(), err.str()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = fuzz::input_as_file(data, size);

    const Outcome info = run({"info", path});
    FUZZ_CHECK(terminal_safe(info.out) && terminal_safe(info.err));
    if (info.status == 2) {
        // The archive does not open: one line on standard error.
        FUZZ_CHECK(info.out.empty() && info.err.find('\n') == info.err.size() - 1, "%s", info.err.c_str());
        return 0;
    }
    for (const char* command : {"ls", "strings", "verify"}) {
        const Outcome plain = run({command, path});
        FUZZ_CHECK(plain.status != 2, "%s: %s", command, plain.err.c_str());
        FUZZ_CHECK(terminal_safe(plain.out) && terminal_safe(plain.err), "%s", command);
    }
    for (const char* command : {"ls", "strings"}) {
        const Outcome json = run({command, "--json", path});
        std::istringstream lines(json.out);
        for (std::string line; std::getline(lines, line);) {
            FUZZ_CHECK(nlohmann::json::accept(line), "%s --json wrote: %s", command, line.c_str());
        }
    }
    return 0;
}
