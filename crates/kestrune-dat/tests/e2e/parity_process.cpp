#include "parity_process.hpp"

#include <filesystem>

namespace parity_e2e {

ProcessResult run_parity(const std::vector<std::string>& args, const std::string& portal_dat, EnvChanges env) {
    env.emplace_back("KESTRUNE_PORTAL_DAT", portal_dat);
    // The runner's own settings would change the report; tests state what they need.
    for (const char* name :
         {"KESTRUNE_TEST_THREADS", "KESTRUNE_TEST_NOCAPTURE", "KESTRUNE_BACKTRACE", "KESTRUNE_EXPERIMENTAL"}) {
        bool given = false;
        for (const auto& change : env) given = given || change.first == name;
        if (!given) env.emplace_back(name, std::nullopt);
    }
    return test_support::run_process(LANGUAGE_STRING_PARITY_EXE, args, {.env = std::move(env)});
}

std::string missing_archive_path() {
    return (std::filesystem::temp_directory_path() / "kestrune-e2e-no-such-dir" / "portal.dat").string();
}

bool fallback_archive_exists() {
    // The library looks two directories above its own package directory:
    // dats/ at the repository root.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(KESTRUNE_REPO_ROOT) / "dats" / "portal.dat", ec);
}

}  // namespace parity_e2e
