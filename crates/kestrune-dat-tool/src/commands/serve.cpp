// serve: the explorer in the browser, where the HTTP library is built in;
// the server itself is serve/.
#include "commands.hpp"
#include "commands/command.hpp"

#include <CLI/CLI.hpp>

#include <memory>

namespace kestrune_dat_tool {

#ifdef KESTRUNE_HAVE_SERVE
namespace {

constexpr std::string_view kServeFooter =
    "Serves an explorer of ARCHIVE on http://127.0.0.1 (a free port unless --port names one)\n"
    "and prints, as its first line, the address to open, with a fresh token: requests without\n"
    "it are refused. With ARCHIVE_B the explorer also shows what diff lists. The archives are\n"
    "only read. SIGINT or SIGTERM stops it. The JSON API under /api/ is in docs/serve.md.\n"
    "\n"
    "Exit status: 0 once stopped, 2 for a bad command line, an archive that cannot be opened\n"
    "or an address that cannot be listened on.\n";

}  // namespace

CommandRun add_serve(CLI::App& command, CommandContext& context) {
    struct Args {
        ServeOptions o;
        std::string archive_b;
        CLI::Option* archive_b_opt = nullptr;
    };
    auto a = std::make_shared<Args>();
    command.footer(std::string(kServeFooter));
    add_archive(command, a->o.archive);
    a->archive_b_opt =
        command.add_option("ARCHIVE_B", a->archive_b, "a second archive, to compare with")->option_text(" ");
    command.add_option("--bind", a->o.bind, "the address to listen on (default 127.0.0.1)")->option_text("ADDRESS");
    command.add_option("--port", a->o.port, "the port to listen on (default 0: any free port)")->option_text("PORT");
    command.add_flag("--open", a->o.open, "start the desktop's browser on the address");
    add_reporting(command, context.reporting, false);
    return [a](const CommandIo& io) {
        if (a->archive_b_opt->count() > 0) a->o.archive_b = a->archive_b;
        return serve_command(io, a->o);
    };
}
#else
CommandRun add_serve(CLI::App&, CommandContext&) { return {}; }
#endif

}  // namespace kestrune_dat_tool
