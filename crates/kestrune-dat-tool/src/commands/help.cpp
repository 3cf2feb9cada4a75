// help: the help of kestrune-dat, or of one command.
#include "commands/command.hpp"

#include <CLI/CLI.hpp>

#include <memory>

namespace kestrune_dat_tool {

// Prints the top-level help, or one subcommand's help when its name is given, to io.out; a name
// that matches no subcommand is reported on io.err with the usage status.
CommandRun add_help(CLI::App& command, CommandContext& context) {
    // Shared because the returned callback reads the string after this function has returned.
    auto topic = std::make_shared<std::string>();
    command.add_option("COMMAND", *topic, "the command")->option_text(" ");
    const CLI::App& app = context.app;
    return [topic, &app](const CommandIo& io) {
        if (topic->empty()) {
            io.out << app.get_formatter()->make_help(&app, "kestrune-dat", CLI::AppFormatMode::Normal);
            return kExitOk;
        }
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->get_name() == *topic) {
                io.out << sub->help("kestrune-dat");
                return kExitOk;
            }
        }
        io.err << unknown_command(*topic, app);
        return kExitUsage;
    };
}

}  // namespace kestrune_dat_tool
