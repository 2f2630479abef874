/*
 * Checks how log text is packed for a command's answer and how the command's parameters are read,
 * with no engine involved. Lines ending in CRLF or LF are joined with LF, gzipped and Base64
 * encoded, and the tests undo this with unbase64 and gunzip. When the gzip is over the cap, the
 * oldest lines go first, and a single line that is still too big loses its start.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/gzip.h"
#include "cloud_commands/inline_logs.h"
#include "support/compressed_text.h"

namespace zentrix::cloud_commands {
namespace {

using test::gunzip;
using test::unbase64;

// Lines of random letters: they hardly compress, so the cap bites at small sizes.
std::string noisy_lines(int n, int width, unsigned seed = 1) {
  // The standard fixes the sequence of mt19937, so a seed gives the same text on every run. Each
  // line starts with its index, which lets a test tell which lines were kept.
  std::mt19937 rng(seed);
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += std::to_string(i) + ":";
    for (int k = 0; k < width; ++k) text += static_cast<char>('a' + rng() % 26);
    text += "\r\n";
  }
  return text;
}

TEST(InlineLogs, JsonCarriesTheGzipOfTheJoinedLines) {
  auto packed = pack_inline_logs("zelv-orv", "one\r\ntwo\nthree\n");
  ASSERT_TRUE(packed);
  const auto j = nlohmann::json::parse(inline_logs_json(*packed));
  EXPECT_EQ(inline_logs_json(*packed).find(' '), std::string::npos);
  EXPECT_EQ(j.begin().key(), "data");
  EXPECT_EQ(j["encoding"], "gzip+base64");
  EXPECT_EQ(j["kind"], "inline");
  EXPECT_EQ(j["lines"], 3);
  // 3 + 1 + 3 + 1 + 5 = 13: the carriage return and the line end after "three" are not counted.
  EXPECT_EQ(j["raw_bytes"], 13);
  EXPECT_EQ(j["service"], "zelv-orv");
  EXPECT_EQ(j["truncated"], false);
  const std::string gz = unbase64(j["data"].get<std::string>());
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(gunzip(gz), "one\ntwo\nthree");
}

TEST(InlineLogs, EmptyLogIsAnEmptyStream) {
  auto packed = pack_inline_logs("x", "");
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->lines, 0u);
  EXPECT_EQ(packed->raw_bytes, 0u);
  EXPECT_FALSE(packed->truncated);
  EXPECT_EQ(gunzip(unbase64(packed->data)), "");
}

TEST(InlineLogs, CapIsInclusiveAndAQuarterOfTheLinesGoesPerPass) {
  const std::string text = noisy_lines(40, 200);
  const std::string joined_all = [&] {
    auto whole = pack_inline_logs("s", text, SIZE_MAX);
    return gunzip(unbase64(whole->data));
  }();
  // The cap is compared with the gzip size, not with the longer Base64 text, so this is the
  // smallest cap that keeps all 40 lines.
  const std::size_t size = base::gzip_bytes(joined_all)->size();

  auto exact = pack_inline_logs("s", text, size);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->lines, 40u);
  EXPECT_FALSE(exact->truncated);

  // One byte less: one pass drops 10 of 40 lines, the oldest.
  auto cut = pack_inline_logs("s", text, size - 1);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->lines, 30u);
  EXPECT_TRUE(cut->truncated);
  const std::string kept = gunzip(unbase64(cut->data));
  EXPECT_TRUE(kept.starts_with("10:")) << kept.substr(0, 10);
  EXPECT_TRUE(joined_all.ends_with(kept));
  EXPECT_EQ(cut->raw_bytes, kept.size());

  // Passes go 40 → 30 → 23 → 18 → 14 → 11 → 9 → 7 → 6 → 5 → 4 → 3 → 2 → 1.
  const std::size_t eight = base::gzip_bytes(joined_all.substr(joined_all.find("32:")))->size();
  // The cap is the size of the last eight lines, yet a pass drops a quarter of the lines rounded
  // down, and at least one: 9 / 4 = 2, so nine become seven. Without that minimum, three lines
  // would never shrink, as 3 / 4 = 0.
  auto more = pack_inline_logs("s", text, eight);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->lines, 7u);  // 8 lines never occur: 9 drops 2
}

TEST(InlineLogs, ASingleLineOverTheCapLosesItsStart) {
  const std::string line = noisy_lines(1, 20000);
  auto packed = pack_inline_logs("s", line, 4000);
  ASSERT_TRUE(packed);
  const std::string gz = unbase64(packed->data);
  EXPECT_LE(gz.size(), 4000u);
  EXPECT_TRUE(packed->truncated);
  EXPECT_EQ(packed->lines, 1u);
  const std::string kept = gunzip(gz);
  EXPECT_FALSE(kept.empty());
  // The last two characters are the CRLF, which packing leaves out; what remains must be the tail
  // of the line.
  EXPECT_TRUE(line.substr(0, line.size() - 2).ends_with(kept));
}

TEST(CommandParams, LinesAndServiceName) {
  using nlohmann::json;
  // Whole numbers are taken as text or as JSON numbers and held between 1 and 5000, so -3 gives 1
  // and 20000 gives 5000. A missing value, a fraction or a stringValue gives the default of 500.
  const std::pair<json, std::uint32_t> lines[] = {
      {json::object(), 500},
      {{{"lines", {{"integerValue", "20"}}}}, 20},
      {{{"lines", {{"integerValue", 20}}}}, 20},
      {{{"lines", {{"integerValue", 0}}}}, 1},
      {{{"lines", {{"integerValue", "-3"}}}}, 1},
      {{{"lines", {{"integerValue", "20000"}}}}, 5000},
      {{{"lines", {{"integerValue", 2.5}}}}, 500},
      {{{"lines", {{"stringValue", "20"}}}}, 500},
  };
  for (const auto& [params, want] : lines) EXPECT_EQ(requested_log_lines(params), want) << params.dump();

  EXPECT_EQ(param_service_name({{"service_name", {{"stringValue", "zelv-orv"}}}}), "zelv-orv");
  for (const json& params : {json::object(), json{{"service_name", {{"integerValue", "1"}}}}}) {
    auto name = param_service_name(params);
    ASSERT_FALSE(name) << params.dump();
    EXPECT_EQ(name.error(), "Missing required param: service_name");
  }
}

}  // namespace
}  // namespace zentrix::cloud_commands
