#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace zentrix::os {

// Fills `out` from the operating system's random source. Never fails short.
void secure_random_bytes(std::span<std::byte> out);

// A cryptographically secure generator over the OS source; a UniformRandomBitGenerator.
struct SecureRandom {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()();
};

}  // namespace zentrix::os
