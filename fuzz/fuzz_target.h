#pragma once

// ZENTRIX_FUZZ_TARGET(name) { ... } defines fuzz_<name>(data, size). In the libFuzzer
// build (ZENTRIX_FUZZ_MAIN) it also becomes LLVMFuzzerTestOneInput; in the tests the
// same body replays the seed corpus.

#include <cstddef>
#include <cstdint>

#ifdef ZENTRIX_FUZZ_MAIN
#define ZENTRIX_FUZZ_ENTRY(name)                                                 \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return fuzz_##name(data, size);                                               \
  }
#else
#define ZENTRIX_FUZZ_ENTRY(name)
#endif

#define ZENTRIX_FUZZ_TARGET(name)                                    \
  int fuzz_##name(const std::uint8_t* data, std::size_t size);      \
  ZENTRIX_FUZZ_ENTRY(name)                                           \
  int fuzz_##name(const std::uint8_t* data, std::size_t size)
