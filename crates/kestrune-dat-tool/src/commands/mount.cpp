// mount: archives as a file system (FUSE), where libfuse 3 is built in;
// the file system itself is mount.cpp.
#include "commands.hpp"
#include "commands/command.hpp"

#include <CLI/CLI.hpp>

#include <memory>

namespace kestrune_dat_tool {

#ifdef KESTRUNE_MOUNT
namespace {

// Declares the mount command to the parser and leaves the work for later: parsing fills one shared
// MountOptions, and the returned callback hands it to mount_command. The callback is therefore of
// use only once the line has been parsed. Built without KESTRUNE_MOUNT, add_mount keeps its
// signature but declares no options and returns an empty CommandRun.
constexpr std::string_view kMountFooter =
    "The tree is what extract writes: TYPE/0xXXXXXXXX.bin, one folder per file type, or one\n"
    "folder per archive (named after its file) when several are mounted. Unmount with\n"
    "fusermount3 -u MOUNTPOINT, or SIGINT or SIGTERM to a mount in the foreground.\n"
    "\n"
    "Read-only unless --write. With --write, a file created or overwritten in its type's\n"
    "folder is committed moments after its last handle closes, with the files closed\n"
    "about then, or at once on fsync (each close with -o sync); rm removes it at once.\n"
    "Each commit is one change of the archive: an interruption leaves it before or after.\n"
    "\n"
    "Options (-o): uid=N, gid=N, fmask=OCTAL, dmask=OCTAL, umask=OCTAL, allow_other,\n"
    "allow_root, default_permissions, auto_unmount, max_read=N, fsname=NAME, subtype=NAME,\n"
    "nodev, nosuid, dev, suid, exec, noexec, atime, noatime, sync, async, dirsync.\n"
    "\n"
    "Exit status: 0 once unmounted; 2 when nothing was mounted (a bad option, an archive\n"
    "that does not open, a mount point that is missing, not empty or mounted already).\n";

}  // namespace

CommandRun add_mount(CLI::App& command, CommandContext& context) {
    // Shared because the parser writes into these fields after this function has returned. The
    // callback's copy of the pointer keeps them alive until the command runs; a local object would
    // be gone by then.
    auto mount = std::make_shared<MountOptions>();
    command.footer(std::string(kMountFooter));
    // Archives and mount point arrive in one list that is not split here: `a.dat b.dat mnt` gives
    // three entries, the last being the mount point.
    command.add_option("PATHS", mount->paths, "the archives (.dat), then the mount point, an empty folder")
        ->required()
        ->option_text(" ");
    // Each -o takes a single value, so in `-o nodev a.dat mnt` the two words after nodev stay
    // PATHS.
    command.add_option("-o", mount->options, "mount options, comma-separated (below)")
        ->type_name("OPT[,OPT...]")
        ->allow_extra_args(false);
    command.add_flag("-f,--foreground", mount->foreground, "stay in the foreground; SIGINT or SIGTERM unmounts");
    command.add_flag("-d,--debug", mount->debug, "in the foreground, with libfuse's debug output");
    command.add_flag("--write", mount->write, "one archive only: files written, replaced and removed change it");
    command.add_flag("--compress", mount->compress, "with --write, store the files written compressed");
    add_reporting(command, context.reporting, true);
    return [mount](const CommandIo& io) { return mount_command(io, *mount); };
}
#else
CommandRun add_mount(CLI::App&, CommandContext&) { return {}; }
#endif

}  // namespace kestrune_dat_tool
