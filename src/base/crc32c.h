#pragma once

// CRC-32C (Castagnoli), the checksum Cloud Storage gives for every object, computed over
// a stream piece by piece.

#include <cstdint>
#include <string>
#include <string_view>

namespace zentrix::base {

class Crc32c {
 public:
  void update(std::string_view bytes);
  [[nodiscard]] std::uint32_t value() const { return ~state_; }

 private:
  std::uint32_t state_ = 0xFFFFFFFFu;
};

// The checksum of `bytes` as Cloud Storage writes it: its four bytes, most significant
// first, in base64.
[[nodiscard]] std::string crc32c_base64(std::uint32_t crc);

}  // namespace zentrix::base
