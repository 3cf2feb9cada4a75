/// @file
/// KESTRUNE_API marks what a shared kestrune_dat exports; everything else is
/// built with hidden visibility and stays inside the library.
#pragma once

/// @def KESTRUNE_API
/// Gives a declaration default visibility, so that a shared kestrune_dat
/// exports it: `__attribute__((visibility("default")))` under GCC and Clang,
/// nothing under other compilers. It marks the public classes and functions
/// compiled into the library; a program that uses the library never needs it.
#if defined(__GNUC__) || defined(__clang__)
#define KESTRUNE_API __attribute__((visibility("default")))
#else
#define KESTRUNE_API
#endif
