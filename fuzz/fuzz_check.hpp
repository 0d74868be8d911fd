/*
 * Gives the fuzz targets an assertion that prints the place and text of the failed condition
 * before it aborts.
 */
#pragma once
// A broken invariant is a finding: abort so libFuzzer saves the input.
#include <cstdio>
#include <cstdlib>

// The do/while (0) makes the expansion one statement, so it can follow an unbraced if.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)
