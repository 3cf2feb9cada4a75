#include "selection.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/parse_uint.hpp>
#include <kestrune/text.hpp>

#include <algorithm>

namespace kestrune_dat_tool {

using kestrune_dat::DatDatabase;
using kestrune_dat::DatFileType;

namespace {

constexpr std::string_view kIdForms = "0x and up to 8 hexadecimal digits, or a decimal number below 2^32";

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
                     "prefixes such as 0x31*")
        ->option_text(" ");
}

kestrune::expected<Selector, std::string> parse_selector(std::string_view text) {
    Selector s{.text = std::string(text)};
    if (text.ends_with('*')) {
        // 0x and up to eight digits: the identifiers that start with them.
        const std::string_view digits = text.substr(0, text.size() - 1);
        const bool prefixed = digits.starts_with("0x") || digits.starts_with("0X");
        const auto value = prefixed && digits.size() == 2
                               ? kestrune::expected<std::uint64_t, kestrune::ParseUintError>(0)
                               : kestrune::parse_uint(digits, {.hex_prefix = true, .max_hex_digits = 8});
        if (!prefixed || !value) {
            return kestrune::unexpected("invalid pattern " + quoted(text) +
                                        ": expected 0x, up to 8 hexadecimal digits and *");
        }
        const unsigned free_bits = static_cast<unsigned>(4 * (8 - (digits.size() - 2)));
        s.low = static_cast<std::uint32_t>(*value << free_bits);
        s.high = static_cast<std::uint32_t>(s.low | ((std::uint64_t{1} << free_bits) - 1));
        return s;
    }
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
    if (!id) return kestrune::unexpected("invalid identifier " + quoted(text) + ": expected " + std::string(kIdForms));
    s.low = s.high = *id;
    s.exact = true;
    return s;
}

std::optional<Selection> Selection::parse(const CommandIo& io, const SelectionArgs& args) {
    Selection s;
    for (const std::string& name : args.types) {
        const auto type = resolve_type(io, name);
        if (!type) return std::nullopt;
        if (std::find(s.types_.begin(), s.types_.end(), *type) == s.types_.end()) s.types_.push_back(*type);
    }
    for (const std::string& text : args.selectors) {
        auto selector = parse_selector(text);
        if (!selector) {
            io.usage_error(selector.error());
            return std::nullopt;
        }
        s.intervals_.emplace_back(selector->low, selector->high);
        s.selectors_.push_back(std::move(*selector));
    }
    // Sorted and merged, so that a lookup is one binary search however many
    // selectors there are.
    std::sort(s.intervals_.begin(), s.intervals_.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
    for (const auto& iv : s.intervals_) {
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

bool Selection::id_matches(std::uint32_t id) const {
    if (intervals_.empty()) return true;
    // The last interval starting at or below id.
    auto it = std::upper_bound(intervals_.begin(), intervals_.end(), std::pair{id, std::uint32_t{0xFFFFFFFF}});
    return it != intervals_.begin() && std::prev(it)->second >= id;
}

bool Selection::matches(const DatDatabase& db, std::uint32_t id) const {
    return id_matches(id) && type_matches(type_of(db, id));
}

Selected select(const CommandIo& io, const DatDatabase& db, const Selection& selection,
                std::optional<DatFileType> within) {
    Selected result;
    const std::vector<std::uint32_t> all = db.sorted_ids();
    for (const std::uint32_t id : all) {
        if (!selection.id_matches(id)) continue;
        const DatFileType type = type_of(db, id);
        if (selection.type_matches(type) && (!within || type == *within)) result.ids.push_back(id);
    }
    if (selection.everything()) return result;

    for (const Selector& s : selection.selectors()) {
        const auto it = std::lower_bound(all.begin(), all.end(), s.low);
        if (it != all.end() && *it <= s.high) continue;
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
    if (result.unmatched == 0 && result.ids.empty()) {
        ++result.unmatched;
        io.err << "kestrune-dat " << io.command << ": no file in the archive matches the selection\n";
    }
    return result;
}

}  // namespace kestrune_dat_tool
