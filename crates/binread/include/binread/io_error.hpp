/// @file
/// The I/O error of byte readers and archive reads: kestrune::IoError, under
/// the names binread's interface has always used.
#pragma once

#include <kestrune/io_error.hpp>

namespace binread {

using kestrune::io_error_kind_name;
using kestrune::IoError;
using kestrune::IoErrorKind;

}  // namespace binread
