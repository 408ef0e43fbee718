// SPDX-License-Identifier: MIT
#ifndef TARNLINK_FUZZ_CHECK_H
#define TARNLINK_FUZZ_CHECK_H

// A property that every input must keep: a breach aborts, which libFuzzer
// reports as a crash with the input that caused it.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (0)

#endif
