/*
 * Checks the digest helpers on a small file with known contents, and the cutting of a cloud
 * object's name down to a bare file name. The digest test uses one path throughout: a failed
 * comparison removes the file, so it is written again before the next digest is tried.
 */
#include <gtest/gtest.h>

#include "releases/download_check.h"
#include "support/test_env.h"

namespace zentrix::releases {
namespace {

namespace fs = std::filesystem;

TEST(DownloadCheck, DigestsCompareAndAMismatchDeletesTheFile) {
  test::TempDir dir;
  const fs::path file = dir / "a.tar.gz";
  // Both are digests of the three bytes `abc`, in the form the helpers return.
  constexpr const char* kSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  constexpr const char* kMd5 = "kAFQmDzST7DWlj99KOF/cg==";
  test::write_text(file, "abc");
  EXPECT_EQ(file_sha256_hex(file), kSha);
  EXPECT_EQ(file_md5_base64(file), kMd5);
  EXPECT_TRUE(verify_sha256(file, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", "a.tar.gz"));
  EXPECT_TRUE(verify_md5(file, kMd5, "a.tar.gz"));

  // Only the last letter's case differs, `cg==` against `cG==`.
  auto bad_md5 = verify_md5(file, "kAFQmDzST7DWlj99KOF/cG==", "a.tar.gz");  // base64 is case-sensitive
  ASSERT_FALSE(bad_md5);
  EXPECT_EQ(bad_md5.error(), AppError::validation("md5 mismatch for a.tar.gz (expected kAFQmDzST7DWlj99KOF/cG==, got " +
                                                  std::string(kMd5) + ")"));
  EXPECT_FALSE(fs::exists(file));

  test::write_text(file, "abd");
  auto bad_sha = verify_sha256(file, kSha, "a.tar.gz");
  ASSERT_FALSE(bad_sha);
  EXPECT_TRUE(bad_sha.error().message.starts_with(std::string("sha256 mismatch for a.tar.gz (expected ") + kSha +
                                                  ", got "));
  EXPECT_FALSE(fs::exists(file));

  // The mismatch above removed the file, so reading fails and the kind is Io, not Validation.
  auto missing = verify_sha256(file, kSha, "a.tar.gz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::Io);
}

TEST(DownloadCheck, ObjectNamesBecomeBareFileNames) {
  struct Case {
    const char* object;
    const char* base;
  };
  // An empty result means no usable last part, as with `jres/` or `..\evil.zip`, where a backslash
  // could act as a separator.
  const Case cases[] = {
      {"jres/OpenJDK25U.tar.gz", "OpenJDK25U.tar.gz"}, {"a.zip", "a.zip"}, {"jres/sub/../b.zip", "b.zip"},
      {"jres/", ""},                                  {"jres/..", ""},     {"jres/.", ""},
      {"jres/..\\evil.zip", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::object_base_name(c.object), c.base) << c.object;
}

}  // namespace
}  // namespace zentrix::releases
