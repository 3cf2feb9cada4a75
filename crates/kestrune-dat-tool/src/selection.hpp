// Which files of an archive a command works on: file types, identifiers,
// ranges and prefix patterns, the same for every command that takes them.
#pragma once

#include "commands.hpp"

#include <kestrune_dat/database.hpp>
#include <kestrune_dat/file_type.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}  // namespace CLI

namespace kestrune_dat_tool {

// Adds --type and the trailing ID... positional to a command. Positionals
// added before this call come first.
void add_selection(CLI::App* command, SelectionArgs& args);

// One selector: an identifier, an inclusive range, a pattern over the
// identifiers' 0xXXXXXXXX spelling (* and ?), or file type names (a name
// or a pattern over the names, any case).
struct Selector {
    std::string text;  // as given, for messages
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    bool exact = false;  // a single identifier, not a range or a pattern
    // An identifier pattern that is not a closed interval: upper case, "0X" first.
    std::string pattern{};
    // File types chosen by name; then low and high are unused.
    std::vector<kestrune_dat::DatFileType> types{};

    bool is_interval() const { return pattern.empty() && types.empty(); }
    // Whether the file id of the given type is one this selector chooses.
    bool matches(std::uint32_t id, kestrune_dat::DatFileType type) const;
};

// The syntax error of one selector, or the selector.
kestrune::expected<Selector, std::string> parse_selector(std::string_view text);

// Whether text matches the shell-style pattern (* any run, ? one
// character), ASCII case ignored.
bool glob_match(std::string_view pattern, std::string_view text);

class Selection {
public:
    // Checks every type and selector; on the first bad one reports it as a
    // usage error and returns nullopt.
    static std::optional<Selection> parse(const CommandIo& io, const SelectionArgs& args);

    // Nothing given: every file.
    bool everything() const { return types_.empty() && selectors_.empty(); }
    bool has_selectors() const { return !selectors_.empty(); }
    // A file of a chosen type (or any, when none is chosen) whose identifier
    // one selector covers (or any, when none is given).
    bool matches(const kestrune_dat::DatDatabase& db, std::uint32_t id) const;
    bool matches(std::uint32_t id, kestrune_dat::DatFileType type) const;
    bool type_matches(kestrune_dat::DatFileType type) const;

    const std::vector<kestrune_dat::DatFileType>& types() const { return types_; }
    const std::vector<Selector>& selectors() const { return selectors_; }

private:
    std::vector<kestrune_dat::DatFileType> types_;
    std::vector<Selector> selectors_;
    // The interval selectors, sorted and merged, for lookups; the others
    // are tried one by one.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> intervals_;
    std::vector<std::size_t> others_;  // indices into selectors_
};

struct Selected {
    std::vector<std::uint32_t> ids;  // ascending
    std::uint64_t unmatched = 0;     // selectors reported as matching nothing
};

// The identifiers the selection chooses, ascending, among the files of type
// `within` when given. Each selector and type that matches no file of the
// archive is reported on standard error, and so is a selection whose parts
// each match but that together choose nothing; `unmatched` counts them.
Selected select(const CommandIo& io, const kestrune_dat::DatDatabase& db, const Selection& selection,
                std::optional<kestrune_dat::DatFileType> within = std::nullopt);

}  // namespace kestrune_dat_tool
