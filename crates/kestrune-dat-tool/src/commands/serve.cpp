// serve: the explorer in the browser, where the HTTP library is built in;
// the server itself is serve/, built into kestrune-dat-serve.
#include "archive.hpp"
#include "commands.hpp"
#include "commands/command.hpp"

#include <CLI/CLI.hpp>
#include <kestrune/text.hpp>

#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kestrune_dat_tool {

namespace {
// Null until set_serve_runner is called. The serve callback then chooses between running the
// server in this process and starting the separate program.
ServeRunner g_serve_runner = nullptr;
}  // namespace

// Has to be called before the serve callback runs, because the pointer is read at that moment. It
// exists even where the serve command is not built in.
void set_serve_runner(ServeRunner runner) { g_serve_runner = runner; }

#ifdef KESTRUNE_HAVE_SERVE
namespace {

// kestrune-dat-serve beside this program (the build tree), else where the
// install puts it relative to the program.
std::filesystem::path serve_program() {
    // The error_code overload reports a failure here instead of throwing.
    std::error_code ec;
    // The link leads to the real executable, so the search also works when the tool was started
    // through a symbolic link elsewhere.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::filesystem::path dir = ec ? std::filesystem::path() : self.parent_path();
    // The build tree's copy is tried first, so a freshly built tool runs the server built with it.
    for (const std::filesystem::path& p : {dir / "kestrune-dat-serve", dir / KESTRUNE_SERVE_PROGRAM_FROM_BIN}) {
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    // Neither candidate can be run. The installed path is returned all the same, so that the
    // failing execv produces a message naming where the program is expected. lexically_normal
    // removes any ".." without touching the disk.
    return (dir / KESTRUNE_SERVE_PROGRAM_FROM_BIN).lexically_normal();
}

// Replaces this process with kestrune-dat-serve given the same arguments;
// returns only when that cannot be done.
int run_serve_program(const CommandIo& io, std::span<const std::string_view> args) {
    const std::filesystem::path program = serve_program();
    // Owned copies, since a string_view need not end in a null character and execv wants writable
    // char pointers. The program's path becomes the first word.
    std::vector<std::string> words{program.string()};
    for (const std::string_view a : args) words.emplace_back(a);
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // argv points into the strings, so words must not be changed from here on.
    for (std::string& w : words) argv.push_back(w.data());
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Saved at once, because building the message below could overwrite errno.
    const int error = errno;
    return io.usage_error("cannot run " + kestrune::escape_for_terminal(program.string()) + ": " +
                          io_error_text(error));
}

constexpr std::string_view kServeFooter =
    "Serves an explorer of ARCHIVE on http://127.0.0.1 (a free port unless --port names one)\n"
    "and prints, as its first line, the address to open, with a fresh token: requests without\n"
    "it are refused. With ARCHIVE_B the explorer also shows what diff lists. The archives are\n"
    "only read. SIGINT or SIGTERM stops it. The JSON API under /api/ is in docs/serve.md.\n"
    "\n"
    "Exit status: 0 once stopped, 2 for a bad command line, an archive that cannot be opened\n"
    "or an address that cannot be listened on.\n";

}  // namespace

// Declares the full set of options here even when another program does the serving, so a bad
// command line is refused before that program is started.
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
    // args is copied into the callback because the context is only a reference here. The words it
    // refers to must still exist when the callback runs.
    return [a, args = context.args](const CommandIo& io) {
        // Leaves archive_b unset unless a second archive was named, which keeps "none" apart from
        // an empty name.
        if (a->archive_b_opt->count() > 0) a->o.archive_b = a->archive_b;
        // A registered runner gets the parsed options; the separate program gets the words of the
        // command line instead.
        if (g_serve_runner != nullptr) return g_serve_runner(io, a->o);
        return run_serve_program(io, args);
    };
}
#else
// Without KESTRUNE_HAVE_SERVE the command gets no options and the caller a default-constructed
// CommandRun.
CommandRun add_serve(CLI::App&, CommandContext&) { return {}; }
#endif

}  // namespace kestrune_dat_tool
