#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>

#include "base/base64.h"
#include "base/gzip.h"

namespace zentrix::base {
namespace {

std::string gunzip_text(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, MAX_WBITS + 16), Z_OK);
  std::string out;
  char buf[4096];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int rc = Z_OK;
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

TEST(Base64, EncodesEveryPaddingLength) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\xfe\x00\x3e", 4), "//4APg=="},
  };
  for (auto [raw, encoded] : cases) EXPECT_EQ(base64_encode(raw), encoded) << raw;
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff", 2)), "+/8=");
}

TEST(Gzip, FixedHeaderAndRoundTrip) {
  std::mt19937 rng(7);
  std::string big(3 * (1 << 18) + 17, '\0');  // more than one block, not text
  for (auto& c : big) c = static_cast<char>(rng());
  for (const std::string& text : {std::string(), std::string("a line\r\nanother\n"), big}) {
    auto gz = gzip_bytes(text);
    ASSERT_TRUE(gz);
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(gunzip_text(*gz), text);
  }
}

TEST(Gzip, SinkFailureEndsTheStream) {
  GzipWriter writer([](std::string_view) -> Status { return fail(AppError::io("disk full")); });
  auto done = writer.finish();
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().to_string().find("disk full"), std::string::npos);
}

}  // namespace
}  // namespace zentrix::base
