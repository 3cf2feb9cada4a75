// The bash completion script, written from the parser's own commands and
// options: a new command or option completes without anyone editing it.
#include "commands/command.hpp"

#include <kestrune_dat/file_type.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace kestrune_dat_tool {
namespace {

// What completes an option's value. `action` is bash code that fills
// COMPREPLY; an empty one offers nothing.
struct ValueCompletion {
    // Doubles as the key that groups options: options with the same action share one case branch
    // in the script.
    std::string action;
    // For example "diff --progress", or " --opt" with an empty command for an option of the
    // program itself.
    std::vector<std::string> patterns;  // "COMMAND OPTION" as the script matches them
};

// True when bash reads the text literally without quotes. The empty string is not plain, because
// unquoted it would vanish from the script instead of standing as an empty word.
bool plain_word(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '+' || c == '.' || c == ',' || c == ':' || c == '/';
    });
}

// Wraps text in single quotes unless it is plain. A single quote cannot appear inside single
// quotes, so each one closes the string, adds an escaped quote and reopens it: it's becomes
// 'it'\''s'.
std::string quote(std::string_view s) {
    if (plain_word(s)) return std::string(s);
    std::string q = "'";
    for (const char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Joins the list into one piece of bash source, each entry quoted by itself so that it stays one
// argument.
std::string words(const std::vector<std::string>& list) {
    std::string line;
    for (const std::string& w : list) line += (line.empty() ? "" : " ") + quote(w);
    return line;
}

// Keeps empty parts: "a,,b" gives three parts, and an empty string gives one empty part, so the
// result is never an empty list.
std::vector<std::string> split(std::string_view s, char by) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = s.find(by, start);
        parts.emplace_back(s.substr(start, end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// The choices a value is limited to, from a type name "a|b|c" or a set
// validator's "{a,b,c}".
std::vector<std::string> choices(std::string_view type_name) {
    // The braces are looked for first, since they may follow a plain type name, as in
    // "TEXT:{bash}", which yields the single choice bash.
    if (const auto open = type_name.find('{'); open != std::string_view::npos) {
        const auto close = type_name.find('}', open);
        if (close != std::string_view::npos) return split(type_name.substr(open + 1, close - open - 1), ',');
    }
    // Only the part before the first colon is the type name; a '|' in a validator's description
    // after it does not count.
    const std::string_view base = type_name.substr(0, type_name.find(':'));
    if (base.find('|') != std::string_view::npos) return split(base, '|');
    return {};
}

// Picks the bash action for an option's value. The order matters: type names come first, then a
// fixed list of choices, then folders and files. An empty result still gets a branch in the
// script, one that offers nothing.
std::string value_action(const CLI::Option& opt) {
    const std::string type_name = opt.get_type_name();
    const std::string base = type_name.substr(0, type_name.find(':'));
    const auto& long_names = opt.get_lnames();
    if (base == "TYPE" || std::find(long_names.begin(), long_names.end(), "type") != long_names.end()) {
        // $types stays unquoted here so that bash splits it into one argument per type name; it is
        // a local of the main completion function.
        return "_kestrune_dat_add $types";
    }
    if (auto list = choices(type_name); !list.empty()) return "_kestrune_dat_add " + words(list);
    if (base == "DIR") return "_kestrune_dat_files -d";
    if (base == "FILE" || base == "PATH" || base == "ARCHIVE" || base == "OUTPUT") return "_kestrune_dat_files -f";
    return "";
}

// Positionals have no name to complete, and an option in an empty group is hidden from help, so
// neither is offered.
std::vector<const CLI::Option*> named_options(const CLI::App& app) {
    return app.get_options([](const CLI::Option* o) { return o->nonpositional() && !o->get_group().empty(); });
}

// The parser stores names without dashes; they are put back here so that they match the words as
// typed.
std::vector<std::string> option_names(const CLI::Option& opt) {
    std::vector<std::string> names;
    for (const std::string& s : opt.get_snames()) names.push_back("-" + s);
    for (const std::string& l : opt.get_lnames()) names.push_back("--" + l);
    return names;
}

// The bash completion script for the program `app` parses: its commands
// (those in no hidden group), their options, and the file type names for
// options whose values are types.
std::string bash_completion(const CLI::App& app) {
    const std::string program = app.get_name();
    std::string function = "_";
    // The script's function name takes the program name with every character outside ASCII letters
    // and digits turned into an underscore: "a-b.c" gives _a_b_c.
    for (const char c : program) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        function += alnum ? c : '_';
    }

    std::vector<std::string> types;
    for (const kestrune_dat::DatFileType t : kestrune_dat::DatFileType::all()) types.emplace_back(t.name());

    // Scopes: the program itself (command "") and each visible command.
    std::vector<std::pair<std::string, const CLI::App*>> scopes{{"", &app}};
    std::vector<std::string> commands;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); })) {
        scopes.emplace_back(sub->get_name(), sub);
        commands.push_back(sub->get_name());
    }

    std::vector<ValueCompletion> values;
    std::vector<std::string> global_valued;
    std::string option_cases;
    for (const auto& [command, scope] : scopes) {
        std::vector<std::string> names;
        for (const CLI::Option* opt : named_options(*scope)) {
            const std::vector<std::string> own = option_names(*opt);
            names.insert(names.end(), own.begin(), own.end());
            // Flags are offered by name but get no value branch, so the word after one completes
            // as an ordinary word.
            if (opt->get_items_expected_max() == 0) continue;  // a flag
            // Collected so that the script can step over the values of program options while it
            // looks for the command word.
            if (command.empty()) global_valued.insert(global_valued.end(), own.begin(), own.end());
            const std::string action = value_action(*opt);
            // A linear search keeps the branches in the order in which their actions first appear,
            // so the same parser gives the same script.
            auto it = std::find_if(values.begin(), values.end(),
                                   [&](const ValueCompletion& v) { return v.action == action; });
            if (it == values.end()) it = values.insert(values.end(), ValueCompletion{action, {}});
            // The single space must match the script's "$cmd $opt". For a program option the
            // pattern starts with that space, and quote then keeps it inside quotes.
            for (const std::string& n : own) it->patterns.push_back(command + " " + n);
        }
        // The empty command is written as '', a pattern that matches an empty $cmd.
        option_cases += "            " + quote(command) + ") _kestrune_dat_add " + words(names) + " ;;\n";
    }

    std::string value_cases;
    for (const ValueCompletion& v : values) {
        std::string patterns;
        for (const std::string& p : v.patterns) patterns += (patterns.empty() ? "" : " | ") + quote(p);
        value_cases += "        " + patterns + ")\n";
        if (!v.action.empty()) value_cases += "            " + v.action + "\n";
        // Returning even without an action keeps the script from going on to offer commands or
        // files where a free value is expected.
        value_cases += "            return 0 ;;\n";
    }
    std::string skip_global;
    // Without any such option the branch is left out, as a case branch with no pattern is a bash
    // syntax error.
    if (!global_valued.empty()) {
        std::string patterns;
        for (const std::string& n : global_valued) patterns += (patterns.empty() ? "" : " | ") + quote(n);
        // For "--opt = x cmd" with --opt at 1, i moves to 2 for the '=' and to 3 for the value;
        // the loop's own step then reaches cmd at 4.
        skip_global = "            " + patterns +
                      ")\n"
                      "                [[ ${COMP_WORDS[i + 1]} == = ]] && i=$((i + 1))\n"
                      "                i=$((i + 1)) ;;\n";
    }

    std::string s;
    s += "# bash completion for " + program + ": commands, options and file type names.\n";
    s += "# Written by `" + program + " completion bash` from the tool's own command line.\n";
    s += "\n";
    s += "# Adds the words that start with $match (in any case) to COMPREPLY, after $pre.\n";
    s += "_kestrune_dat_add() {\n";
    s += "    local w\n";
    s += "    for w in \"$@\"; do\n";
    // $match is quoted so that characters such as * in it are compared literally. $match and $pre
    // are the caller's locals, visible here through bash's dynamic scope.
    s += "        [[ ${w,,} == \"${match,,}\"* ]] && COMPREPLY+=(\"$pre$w\")\n";
    s += "    done\n";
    s += "    return 0\n";
    s += "}\n";
    s += "\n";
    s += "# Adds the files (-f) or folders (-d) that start with $match.\n";
    s += "_kestrune_dat_files() {\n";
    s += "    local f\n";
    s += "    compopt -o filenames 2>/dev/null\n";
    // Reading line by line keeps names with spaces whole, and process substitution keeps the loop
    // in the current shell; in a pipe the additions to COMPREPLY would be lost.
    s += "    while IFS= read -r f; do COMPREPLY+=(\"$pre$f\"); done < <(compgen \"$1\" -- \"$match\")\n";
    s += "    return 0\n";
    s += "}\n";
    s += "\n";
    s += function + "() {\n";
    s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev= cmd= opt= match= pre= i\n";
    s += "    local types=" + quote(words(types)) + "\n";
    s += "    COMPREPLY=()\n";
    s += "    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n";
    s += "    # The command: the first word that is neither an option nor an option's value.\n";
    // Stops before the word under the cursor, so a command still being typed leaves $cmd empty and
    // is completed from the command names.
    s += "    for ((i = 1; i < COMP_CWORD; i++)); do\n";
    s += "        case ${COMP_WORDS[i]} in\n";
    // Must come before the -* branch: the first matching branch wins, and -* would skip the option
    // but take its value for the command.
    s += skip_global;
    s += "            =) i=$((i + 1)) ;;\n";
    s += "            -*) ;;\n";
    s += "            *)\n";
    s += "                cmd=${COMP_WORDS[i]}\n";
    s += "                break ;;\n";
    s += "        esac\n";
    s += "    done\n";
    s += "\n";
    s += "    # An option's value: \"--opt VALUE\", or \"--opt=VALUE\" which bash splits at '='\n";
    s += "    # unless COMP_WORDBREAKS lacks it.\n";
    s += "    if [[ $cur == = ]]; then\n";
    // The cursor is right on the '=', so $match stays empty and every value is offered.
    s += "        opt=$prev\n";
    s += "    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n";
    s += "        opt=${COMP_WORDS[COMP_CWORD - 2]} match=$cur\n";
    s += "    elif [[ $cur == -*=* ]]; then\n";
    // The whole word is replaced here, so candidates need the option back in front: "--opt=ab"
    // gives opt --opt, pre "--opt=" and match "ab".
    s += "        opt=${cur%%=*} pre=${cur%%=*}= match=${cur#*=}\n";
    s += "    else\n";
    s += "        opt=$prev match=$cur\n";
    s += "    fi\n";
    s += "    case \"$cmd $opt\" in\n";
    s += value_cases;
    s += "    esac\n";
    s += "\n";
    // No value branch returned, so the word is completed as a whole and the split made above is
    // undone.
    s += "    pre= match=$cur\n";
    s += "    if [[ $cur == -* ]]; then\n";
    s += "        case $cmd in\n";
    s += option_cases;
    s += "        esac\n";
    s += "    elif [[ -z $cmd ]]; then\n";
    s += "        _kestrune_dat_add " + words(commands) + "\n";
    s += "    else\n";
    s += "        _kestrune_dat_files -f\n";
    s += "    fi\n";
    s += "    return 0\n";
    s += "}\n";
    s += "complete -F " + function + " " + quote(program) + "\n";
    return s;
}

}  // namespace

// Hidden (no group): the completion script, written from the parser itself.
CommandRun add_completion(CLI::App& command, CommandContext& context) {
    // The parser writes into this string after this function has returned; the runner's copy of
    // the pointer keeps it alive until then.
    auto shell = std::make_shared<std::string>();
    command.group("");
    command.add_option("SHELL", *shell, "the shell: bash")->required()->check(CLI::IsMember({"bash"}));
    // The runner keeps a reference to the program's parser, which must outlive it. The script is
    // built when the command runs, so commands registered after this one are included.
    const CLI::App& app = context.app;
    // The shell is checked by the parser; bash is the only one.
    return [shell, &app](const CommandIo& io) {
        io.out << bash_completion(app);
        return kExitOk;
    };
}

}  // namespace kestrune_dat_tool
