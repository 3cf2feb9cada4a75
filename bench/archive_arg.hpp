// The flags of our own that a benchmark program takes, such as --archive=PATH,
// ahead of Google Benchmark's own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kestrune_bench {

// Takes FLAG=VALUE (the last one given) out of argv, ahead of Google
// Benchmark's own parsing; empty when absent.
inline std::string take_flag(int& argc, char** argv, const char* flag) {
    const std::size_t n = std::strlen(flag);
    std::string value;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, n) == 0 && argv[i][n] == '=') {
            value = argv[i] + n + 1;
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    return value;
}

// Takes --archive=PATH out of argv; exits with a usage message without it.
inline std::string take_archive_arg(int& argc, char** argv, const char* program) {
    std::string path = take_flag(argc, argv, "--archive");
    if (path.empty()) {
        std::fprintf(stderr, "usage: %s --archive=PATH [benchmark flags]\n", program);
        std::exit(2);
    }
    return path;
}

}  // namespace kestrune_bench
