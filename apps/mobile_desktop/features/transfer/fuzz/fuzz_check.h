#pragma once

// Invariant check for the fuzz targets: a broken invariant is a crash that
// libFuzzer records with its input.

#include <cstdio>
#include <cstdlib>

#define CRVN_FUZZ_CHECK(cond)                                                                 \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)
