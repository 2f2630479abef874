// Removal of a native service deletes exactly its own files.

#include "services/native_removal.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "config/store.h"
#include "process/pid_file.h"
#include "support/test_env.h"

namespace zentrix::services {
namespace {

namespace fs = std::filesystem;
using test::write_text;

// The order in which directory_iterator visits entries is unspecified, so the names are sorted to
// make two listings comparable with ==. It throws on a missing directory, so this can't be called
// once the jars folder is removed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RemoveNativeService, DeletesOnlyTheServicesOwnFilesAndOnlyForJarServices) {
  test::TempBaseDir base;
  const auto cfg = config::load_config().value();
  const fs::path jars = config::resolve_jars_dir(cfg);
  // Near misses of what zelv-pacs owns: zelv-pacsx_1.jar has the right prefix but another name,
  // zelv-pacs_1.jar.bak the wrong ending, zelv-pacs-old.jar a dash where the underscore belongs.
  const std::vector<std::string> kept = {
      "zelv-orv_1.jar",         "zelv-orv.manifest.json", "zelv-pacs-old.jar", "zelv-pacs.jar",
      "zelv-pacs_1.jar.bak",    "zelv-pacs_notes.txt",    "zelv-pacsx_1.jar", "zelv-ostrel.meta.json",
  };
  for (const auto& f : kept) write_text(jars / f, "x");
  for (const char* f : {"zelv-pacs_20260101-000000-abc1234.jar", "zelv-pacs_20260101-000000-abc1234.jar.meta.json",
                        "zelv-pacs_20260102-000000-def5678.jar", "zelv-pacs.manifest.json", "zelv-pacs.meta.json"}) {
    write_text(jars / f, "x");
  }
  // Linux hands out no pid above 4194304, so neither number can belong to a live process.
  write_text(process::pid_file_path(cfg, "zelv-pacs"), "999999999");
  write_text(process::pid_file_path(cfg, "zelv-orv"), "999999998");

  // Names that are not JAR services touch nothing.
  const auto before = names_in(jars);
  // Joined to the jars folder unchecked, "../jars/zelv-pacs" would lead back to the real files of
  // zelv-pacs, while zelv-ostrel does have a file here that must stay.
  for (const char* name : {"zelv-ostrel", "brindle", "", "zelv", "../jars/zelv-pacs", "mysql"}) {
    remove_native_service(cfg, name);
    EXPECT_EQ(names_in(jars), before) << name;
  }

  remove_native_service(cfg, "zelv-pacs");
  auto want = kept;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(jars), want);
  EXPECT_FALSE(fs::exists(process::pid_file_path(cfg, "zelv-pacs")));
  EXPECT_TRUE(fs::exists(process::pid_file_path(cfg, "zelv-orv")));

  // Again, with nothing left to delete and no jars folder at all: nothing fails.
  remove_native_service(cfg, "zelv-pacs");
  fs::remove_all(jars);
  remove_native_service(cfg, "zelv-pacs");
}

}  // namespace
}  // namespace zentrix::services
