/*
 * Turns command-line words into a test on file identifiers and types, then runs it over an
 * archive. Each word becomes an interval, a glob over the hexadecimal spelling, or a list of
 * types; intervals are merged for binary search and the rest are tried in turn. Selectors widen
 * the choice among themselves, while the chosen types narrow it. The final pass lists the matching
 * identifiers, then goes back over the selectors and types to report those that found nothing.
 */
#include "selection.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/hex_id.hpp>
#include <kestrune/parse_uint.hpp>
#include <kestrune/text.hpp>

#include <algorithm>

namespace kestrune_dat_tool {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileType;

namespace {

std::string quoted(std::string_view text) { return "'" + kestrune::escape_for_terminal(text) + "'"; }

}  // namespace

void add_selection(CLI::App* command, SelectionArgs& args) {
    command->add_option("--type", args.types, "only files of these file types (e.g. LanguageString), any case")
        ->type_name("TYPE")
        ->allow_extra_args(false)  // one type a --type: the words after it choose identifiers
        ->delimiter(',');
    command
        ->add_option("ID", args.selectors,
                     "only these files: identifiers (0x hexadecimal or decimal), ranges LOW-HIGH, "
                     "patterns with * and ? such as 0x31*, file type names (or patterns over them)")
        ->option_text(" ");
}

bool glob_match(std::string_view pattern, std::string_view text) {
    const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    // Greedy with one backtrack point: linear in practice, never exponential.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    // On a mismatch the latest star takes one more character and matching restarts just after it.
    // For "*ab" on "aab", the star first takes nothing and "b" fails against the second "a"; it
    // then takes the first "a", and "ab" matches the rest.
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || upper(pattern[p]) == upper(text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up here, so only trailing stars, which can match nothing, may remain in the
    // pattern.
    return p == pattern.size();
}

bool Selector::matches(std::uint32_t id, DatFileType type) const {
    // Types and pattern are tested before the interval because low and high stay 0 in those forms
    // and would otherwise choose identifier 0.
    if (!types.empty()) return std::find(types.begin(), types.end(), type) != types.end();
    if (!pattern.empty()) return glob_match(pattern, hex_id(id));
    return low <= id && id <= high;
}

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr std::string_view kPatternForms =
    "expected 0x and up to 8 hexadecimal digits, ? and * (8 positions when there is no *), or a file type name with "
    "? and *";

// A pattern over the 0xXXXXXXXX spelling; a run of digits then one * is the
// interval of the identifiers that start with them.
kestrune::expected<Selector, std::string> parse_id_pattern(std::string_view text) {
    Selector s{.text = std::string(text)};
    const std::string_view body = text.substr(2);
    const bool valid =
        std::all_of(body.begin(), body.end(), [](char c) { return is_hex_digit(c) || c == '*' || c == '?'; });
    const auto positions =
        static_cast<std::size_t>(std::count_if(body.begin(), body.end(), [](char c) { return c != '*'; }));
    const bool starred = body.find('*') != std::string_view::npos;
    if (!valid || positions > 8 || (!starred && positions != 8)) {
        return kestrune::unexpected("invalid pattern " + quoted(text) + ": " + std::string(kPatternForms));
    }
    // The caller found a wildcard after the two-character prefix, so body holds at least one
    // character and the subtraction cannot wrap.
    const std::string_view digits = body.substr(0, body.size() - 1);
    if (body.ends_with('*') && std::all_of(digits.begin(), digits.end(), is_hex_digit)) {
        // "0x*" leaves no digits to parse, so its value is set to 0 directly.
        const auto value = digits.empty() ? kestrune::expected<std::uint64_t, kestrune::ParseUintError>(0)
                                          : kestrune::parse_uint(text.substr(0, text.size() - 1),
                                                                 {.hex_prefix = true, .max_hex_digits = 8});
        if (value) {
            // Each missing digit frees four bits. "0x31*" leaves 24, giving 0x31000000 to
            // 0x31FFFFFF; "0x*" leaves 32, which is why the shifts are done in 64 bits; eight
            // digits and a star leave 0, so low equals high.
            const unsigned free_bits = static_cast<unsigned>(4 * (8 - digits.size()));
            s.low = static_cast<std::uint32_t>(*value << free_bits);
            s.high = static_cast<std::uint32_t>(s.low | ((std::uint64_t{1} << free_bits) - 1));
            return s;
        }
    }
    // A non-empty pattern is what keeps this selector from counting as an interval.
    s.pattern = "0X";
    for (const char c : body) s.pattern += c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    return s;
}

}  // namespace

kestrune::expected<Selector, std::string> parse_selector(std::string_view text) {
    Selector s{.text = std::string(text)};
    const bool wild = text.find_first_of("*?") != std::string_view::npos;
    if (wild && (text.starts_with("0x") || text.starts_with("0X"))) return parse_id_pattern(text);
    if (wild) {
        for (const DatFileType t : DatFileType::all()) {
            if (glob_match(text, t.name())) s.types.push_back(t);
        }
        if (s.types.empty()) {
            return kestrune::unexpected("invalid pattern " + quoted(text) + ": no file type name matches; " +
                                        std::string(kPatternForms));
        }
        return s;
    }
    // Type names are tried before ranges and identifiers, so a word that is a type name is never
    // read as either.
    if (const auto type = DatFileType::from_name(text)) {
        s.types.push_back(*type);
        return s;
    }
    // A dash in first place does not make a range; such a word goes on to be parsed as a single
    // identifier.
    if (const std::size_t dash = text.find('-'); dash != std::string_view::npos && dash > 0) {
        const std::string_view low_text = text.substr(0, dash), high_text = text.substr(dash + 1);
        const auto low = parse_id(low_text), high = parse_id(high_text);
        for (const auto& [side, value] : {std::pair{low_text, low}, std::pair{high_text, high}}) {
            if (!value) {
                return kestrune::unexpected("invalid range " + quoted(text) + ": " + quoted(side) +
                                            " is not an identifier (" + std::string(kIdForms) + ")");
            }
        }
        if (*low > *high) {
            return kestrune::unexpected("invalid range " + quoted(text) + ": " + hex_id(*low) + " is above " +
                                        hex_id(*high));
        }
        s.low = *low;
        s.high = *high;
        return s;
    }
    const auto id = parse_id(text);
    if (!id) {
        return kestrune::unexpected("invalid identifier " + quoted(text) + ": expected " + std::string(kIdForms) +
                                    ", or a file type name");
    }
    s.low = s.high = *id;
    // Set only here: a range or pattern that covers just one identifier stays inexact, and
    // select() reports it by its text instead of as a missing file.
    s.exact = true;
    return s;
}

std::optional<Selection> Selection::parse(const CommandIo& io, const SelectionArgs& args) {
    Selection s;
    for (const std::string& name : args.types) {
        const auto type = resolve_type(io, name);
        if (!type) return std::nullopt;
        // A repeated type is kept once, so select() reports it at most once.
        if (std::find(s.types_.begin(), s.types_.end(), *type) == s.types_.end()) s.types_.push_back(*type);
    }
    for (const std::string& text : args.selectors) {
        auto selector = parse_selector(text);
        if (!selector) {
            io.usage_error(selector.error());
            return std::nullopt;
        }
        if (selector->is_interval()) {
            s.intervals_.emplace_back(selector->low, selector->high);
        } else {
            // The size before the push is the index the selector is about to get. Indices stay
            // valid when selectors_ reallocates, where pointers would not.
            s.others_.push_back(s.selectors_.size());
        }
        s.selectors_.push_back(std::move(*selector));
    }
    // Sorted and merged, so that a lookup is one binary search however many
    // selectors there are.
    std::sort(s.intervals_.begin(), s.intervals_.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
    for (const auto& iv : s.intervals_) {
        // Touching intervals join as well as overlapping ones: 1-5 and 6-9 become 1-9. The test
        // for the highest value comes first because adding 1 to it would wrap to 0. The maximum
        // below keeps 1-9 whole when 3-4 follows.
        if (!merged.empty() && (merged.back().second == 0xFFFFFFFF || iv.first <= merged.back().second + 1)) {
            merged.back().second = std::max(merged.back().second, iv.second);
        } else {
            merged.push_back(iv);
        }
    }
    s.intervals_ = std::move(merged);
    return s;
}

bool Selection::type_matches(DatFileType type) const {
    return types_.empty() || std::find(types_.begin(), types_.end(), type) != types_.end();
}

bool Selection::matches(std::uint32_t id, DatFileType type) const {
    if (!type_matches(type)) return false;
    if (selectors_.empty()) return true;
    // The last interval starting at or below id.
    auto it = std::upper_bound(intervals_.begin(), intervals_.end(), std::pair{id, std::uint32_t{0xFFFFFFFF}});
    if (it != intervals_.begin() && std::prev(it)->second >= id) return true;
    return std::any_of(others_.begin(), others_.end(), [&](std::size_t i) { return selectors_[i].matches(id, type); });
}

bool Selection::matches(const DatDatabase& db, std::uint32_t id) const { return matches(id, type_of(db, id)); }

Selected select(const CommandIo& io, const DatDatabase& db, const Selection& selection,
                std::optional<DatFileType> within) {
    Selected result;
    const std::vector<std::uint32_t> all = db.sorted_ids();
    for (const std::uint32_t id : all) {
        const DatFileType type = type_of(db, id);
        if (selection.matches(id, type) && (!within || type == *within)) result.ids.push_back(id);
    }
    // With no types or selectors given there is nothing to report, even when the result is empty.
    if (selection.everything()) return result;

    for (const Selector& s : selection.selectors()) {
        if (s.is_interval()) {
            // Each selector is checked with its own bounds, as the merged intervals no longer tell
            // which one found nothing. The search covers the whole archive, so a selector whose
            // files were all dropped by type still counts as matched. The first identifier at or
            // above low decides it.
            const auto it = std::lower_bound(all.begin(), all.end(), s.low);
            if (it != all.end() && *it <= s.high) continue;
        } else if (std::any_of(all.begin(), all.end(),
                               [&](std::uint32_t id) { return s.matches(id, type_of(db, id)); })) {
            continue;
        }
        ++result.unmatched;
        if (s.exact) {
            io.file_failure(s.low, "no such file in the archive");
        } else {
            io.err << "kestrune-dat " << io.command << ": " << kestrune::escape_for_terminal(s.text)
                   << ": no file in the archive matches\n";
        }
    }
    for (const DatFileType type : selection.types()) {
        const bool present =
            std::any_of(all.begin(), all.end(), [&](std::uint32_t id) { return type_of(db, id) == type; });
        if (present) continue;
        ++result.unmatched;
        io.err << "kestrune-dat " << io.command << ": --type " << type.name() << ": no file in the archive matches\n";
    }
    // Reached, for example, when a range covers files and a chosen type exists, but no file in the
    // range has that type. Counting it as one lets the caller tell this from a successful
    // selection.
    if (result.unmatched == 0 && result.ids.empty()) {
        ++result.unmatched;
        io.err << "kestrune-dat " << io.command << ": no file in the archive matches the selection\n";
    }
    return result;
}

}  // namespace kestrune_dat_tool
