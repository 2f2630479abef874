/*
 * Checks base64 text against known pairs, and gzip output by its fixed header and by inflating it
 * again. GzipWriter hands its output to a sink callback, and an error from that sink has to come
 * back to the caller.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/base64.h"
#include "base/gzip.h"
#include "support/compressed_text.h"

namespace zentrix::base {
namespace {

TEST(Base64, EncodesEveryPaddingLength) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string_view("\xff\xfe\x00\x3e", 4), "//4APg=="},
  };
  for (auto [raw, encoded] : cases) EXPECT_EQ(base64_encode(raw), encoded) << raw;
  // The bits of FB FF split into 62, 63 and 60, which gives "+", "/" and "8": the standard
  // alphabet, not the URL one.
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff", 2)), "+/8=");
}

TEST(Gzip, FixedHeaderAndRoundTrip) {
  std::mt19937 rng(7);
  std::string big(3 * (1 << 18) + 17, '\0');  // more than one block, not text
  for (auto& c : big) c = static_cast<char>(rng());
  for (const std::string& text : {std::string(), std::string("a line\r\nanother\n"), big}) {
    auto gz = gzip_bytes(text);
    ASSERT_TRUE(gz);
    // A 10-byte header and an 8-byte trailer are the least a gzip member needs, even for empty
    // text.
    ASSERT_GE(gz->size(), 18u);
    // The time field is zero, so equal input does not give different headers from one run to the
    // next.
    EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(test::gunzip(*gz), text);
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
