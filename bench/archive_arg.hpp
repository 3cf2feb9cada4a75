// The archive a benchmark program works on, given as --archive=PATH ahead of
// Google Benchmark's own flags.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestrune_bench {

// Takes --archive=PATH out of argv; exits with a usage message without it.
inline std::string take_archive_arg(int& argc, char** argv, const char* program) {
    std::string path;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--archive=", 10) == 0) {
            path = argv[i] + 10;
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    if (path.empty()) {
        std::fprintf(stderr, "usage: %s --archive=PATH [benchmark flags]\n", program);
        std::exit(2);
    }
    return path;
}

}  // namespace kestrune_bench
