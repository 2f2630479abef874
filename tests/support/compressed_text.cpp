/*
 * Decodes gzip and Base64 in memory, reporting bad input as a test failure.
 */
#include "support/compressed_text.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace zentrix::test {

std::string gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, MAX_WBITS + 16), Z_OK);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
  // Runs in 4096-byte pieces until zlib reports something other than progress. Truncated input
  // ends the loop too, with Z_BUF_ERROR, which the check below reports.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

std::string unbase64(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  unsigned acc = 0;
  for (const char c : text) {
    if (c == '=') break;
    const auto index = kAlphabet.find(c);
    EXPECT_NE(index, std::string_view::npos) << "not Base64: " << c;
    // Old bits may run off the top, as the low ones are what is read. For TWE=, 19 and 22 give
    // 1238 with 12 bits; shifting by 4 yields 77, M. Adding 4 leaves 10 bits, and the next byte is
    // 97, a.
    acc = (acc << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace zentrix::test
