/*
 * Computes CRC-32C byte by byte from a table built at compile time, and writes a checksum as
 * base64.
 */
#include "base/crc32c.h"

#include <array>

#include "base/base64.h"

namespace zentrix::base {

namespace {

constexpr auto kTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Bits are taken lowest first, so the polynomial stands in its reflected form.
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}();

}  // namespace

void Crc32c::update(std::string_view bytes) {
  // The state stays uninverted between calls, so pieces give the same sum as the whole.
  std::uint32_t c = state_;
  for (const char b : bytes) c = kTable[(c ^ static_cast<unsigned char>(b)) & 0xFFu] ^ (c >> 8);
  state_ = c;
}

std::string crc32c_base64(std::uint32_t crc) {
  const char bytes[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
                         static_cast<char>(crc)};
  return base64_encode(std::string_view(bytes, 4));
}

}  // namespace zentrix::base
