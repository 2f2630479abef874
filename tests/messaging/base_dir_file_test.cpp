#include "messaging/base_dir_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace zentrix::messaging {
namespace {

using test::TempBaseDir;
using test::TempDir;

TEST(CopyFileToBaseDir, CopiesUnderItsOwnNameReplacingAnOldCopy) {
  TempBaseDir base;
  TempDir downloads;
  test::write_text(downloads / "config.json", "{\"new\":true}");
  test::write_text(base.path() / "config.json", "old");

  auto r = copy_file_to_base_dir((downloads / "config.json").string());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "File copied to " + (base.path() / "config.json").string());
  EXPECT_EQ(test::read_text(base.path() / "config.json"), "{\"new\":true}");
}

TEST(CopyFileToBaseDir, RefusesBadPathsAndTheProgramsOwnFiles) {
  TempBaseDir base;
  TempDir downloads;
  struct Case {
    std::string name;  // written into downloads/ first when it is a plain name
    std::string path;
    ErrorKind kind;
  };
  const std::string d = downloads.path().string();
  const std::vector<Case> cases = {
      {"", "", ErrorKind::Validation},
      {"", d + "/..", ErrorKind::Validation},
      {"", "/", ErrorKind::Validation},
      {"zentrix.toml", d + "/zentrix.toml", ErrorKind::Validation},
      {"gcs-credentials.json", d + "/gcs-credentials.json", ErrorKind::Validation},
      {"emergency-stop.sh", d + "/emergency-stop.sh", ErrorKind::Validation},
      {"update_history.toml", d + "/update_history.toml", ErrorKind::Validation},
      {"shell_audit.toml.lock", d + "/shell_audit.toml.lock", ErrorKind::Validation},
      {"", d + "/missing.pem", ErrorKind::Io},
  };
  for (const auto& c : cases) {
    if (!c.name.empty()) test::write_text(downloads / c.name, "payload");
    auto r = copy_file_to_base_dir(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().to_string();
    if (!c.name.empty()) {
      EXPECT_FALSE(std::filesystem::exists(base.path() / c.name)) << c.name;
    }
  }
  auto empty = copy_file_to_base_dir("");
  EXPECT_EQ(empty.error().to_string(), "Validation failed: Invalid file path");
}

}  // namespace
}  // namespace zentrix::messaging
