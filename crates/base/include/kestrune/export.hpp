/// @file
/// KESTRUNE_API marks what a shared kestrune_dat exports; everything else is
/// built with hidden visibility and stays inside the library.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define KESTRUNE_API __attribute__((visibility("default")))
#else
#define KESTRUNE_API
#endif
