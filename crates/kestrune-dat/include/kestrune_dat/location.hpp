/// @file
/// Where the portal archive is: the environment's choice, else the one
/// beside this package's sources. For the programs built in this source tree
/// (kestrune::dat_location): the installed library neither holds nor
/// installs it, since it bakes a path of the building machine.
#pragma once

#include <kestrune/export.hpp>

#include <filesystem>
#include <optional>

namespace kestrune_dat {

/// This package's own directory (crates/kestrune-dat), as an absolute path fixed
/// when the library was built: a path on the machine that built it, which
/// an installed library's users need not have.
KESTRUNE_API const std::filesystem::path& library_build_dir();

/// The portal archive's path: KESTRUNE_PORTAL_DAT when it names something that
/// exists, else library_build_dir()/"../../dats/portal.dat" when that exists,
/// else nothing.
///
/// A KESTRUNE_PORTAL_DAT that is not well-formed UTF-8 is ignored. It reads
/// the environment (std::getenv), so it must not run while another thread
/// changes the environment.
KESTRUNE_API std::optional<std::filesystem::path> get_portal_dat_path();

}  // namespace kestrune_dat
