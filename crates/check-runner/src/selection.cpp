/*
 * Decides which checks take part in a run and in what order. select_checks applies the name
 * filters, the skip list, the expected-failure switch and the ignore mode in turn, keeping the
 * order of the input. shuffle_checks can then reorder the result in place. Selected entries point
 * to the caller's descriptors, which must outlive them.
 */
#include "selection.hpp"

#include <algorithm>

namespace check_runner::detail {
namespace {

// In substring mode an empty filter matches every name.
bool matches(std::string_view name, std::string_view filter, bool exact) {
    return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

Selection select_checks(std::span<const Descriptor> all, const Options& options) {
    Selection selection;
    for (const Descriptor& d : all) {
        const bool wanted = options.filters.empty() ||
                            std::any_of(options.filters.begin(), options.filters.end(),
                                        [&](const std::string& f) { return matches(d.name, f, options.exact); });
        if (!wanted) continue;
        // Skip filters match by substring unless --exact.
        if (std::any_of(options.skip.begin(), options.skip.end(),
                        [&](const std::string& f) { return matches(d.name, f, options.exact); }))
            continue;
        if (options.exclude_expected_failures && d.expected_failure.mode != ExpectedFailure::Mode::None) continue;
        // The second field tells the runner to report the check as ignored instead of running it.
        // Under No such checks stay selected, so they are not part of filtered_out; under Only the
        // checks not marked ignored are dropped and do count there.
        switch (options.run_ignored) {
            case RunIgnored::No: selection.checks.push_back({&d, d.ignored}); break;
            case RunIgnored::Yes: selection.checks.push_back({&d, false}); break;
            case RunIgnored::Only:
                if (d.ignored) selection.checks.push_back({&d, false});
                break;
        }
    }
    selection.filtered_out = all.size() - selection.checks.size();
    return selection;
}

void shuffle_checks(std::vector<Selected>& checks, std::uint64_t seed) {
    // FNV-1a over the seed and the names, so that the same seed gives the same
    // order for the same list, and a different list a different order.
    std::uint64_t h = 0xCBF29CE484222325ULL;
    auto mix = [&](std::uint8_t byte) {
        h ^= byte;
        h *= 0x100000001B3ULL;
    };
    for (int i = 0; i < 8; ++i) mix(static_cast<std::uint8_t>(seed >> (8 * i)));
    for (const Selected& s : checks) {
        for (char c : s.descriptor->name) mix(static_cast<std::uint8_t>(c));
        // Ends each name, so that "ab", "c" and "a", "bc" hash differently.
        mix(0);
    }
    std::uint64_t state = h;
    // Fisher-Yates from the back: position i - 1 swaps with some j from 0 to i - 1, itself
    // included. Lists of zero or one check skip the loop.
    for (std::size_t i = checks.size(); i > 1; --i) {
        const std::size_t j = static_cast<std::size_t>(splitmix64(state) % i);
        std::swap(checks[i - 1], checks[j]);
    }
}

}  // namespace check_runner::detail
