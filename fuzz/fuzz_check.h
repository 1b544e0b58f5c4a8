#pragma once

#include <cstdio>
#include <cstdlib>

// A property every fuzz target asserts: on failure it names the condition and
// aborts, which the fuzzer reports as a crash with the input that caused it.
// Unlike assert, it stays on in every build type.
#define CHECK(cond)                                                                 \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
