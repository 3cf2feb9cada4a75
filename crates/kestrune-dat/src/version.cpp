/*
 * Returns the version string that the macro KESTRUNE_DAT_VERSION_STRING supplies when compiled.
 */
#include <kestrune_dat/version.hpp>

namespace kestrune_dat {

std::string_view version() noexcept { return KESTRUNE_DAT_VERSION_STRING; }

}  // namespace kestrune_dat
