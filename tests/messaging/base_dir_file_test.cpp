/*
 * Checks that a received file is copied into the base folder under its own name, replacing an
 * older copy, unless the name is unusable or belongs to the program. The refusals depend on the
 * list of own records, so the tests cover both sides: each listed name is refused, and the paths
 * used by the modules are on the list. Source files lie in a separate temporary folder, which lets
 * a test confirm that the base folder stayed as it was.
 */
#include "messaging/base_dir_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit/audit_log.h"
#include "backup/binlog.h"
#include "backup/history.h"
#include "cloud_commands/command_journal.h"
#include "config/own_records.h"
#include "config/store.h"
#include "remote_shell/shell_audit.h"
#include "secret/credentials.h"
#include "services/control.h"
#include "support/test_env.h"
#include "updates/update_history.h"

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
  // A path that is empty or ends in ".." or "/" has no file name to copy to, which is a validation
  // error. The missing file has an acceptable name, so it gets past that check and fails only on
  // reading, as an Io error.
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
    // The refused files really exist, so the error comes from their name and not from a missing
    // source.
    if (!c.name.empty()) test::write_text(downloads / c.name, "payload");
    auto r = copy_file_to_base_dir(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().to_string();
    if (!c.name.empty()) {
      // A refusal must come before the copy begins; nothing may appear under that name, not even
      // for a moment that ends in an error.
      EXPECT_FALSE(std::filesystem::exists(base.path() / c.name)) << c.name;
    }
  }
  auto empty = copy_file_to_base_dir("");
  EXPECT_EQ(empty.error().to_string(), "Validation failed: Invalid file path");
}

// Every record and folder the program keeps in the base folder, its lock and the
// temporary file of its atomic write: a received file of that name is refused and the
// base folder keeps what it had.
TEST(CopyFileToBaseDir, RefusesEveryRecordOfTheProgram) {
  TempBaseDir base;
  TempDir downloads;
  std::vector<std::string> names;
  for (const std::string_view record : config::kOwnRecords) {
    names.emplace_back(record);
    // The list holds plain names only, so lock and temporary files must be recognised by their
    // ending: a record x also covers x.lock and x.tmp- with a suffix such as Ab12Cd.
    names.push_back(std::string(record) + ".lock");
    names.push_back(std::string(record) + ".tmp-Ab12Cd");
  }
  for (const auto& name : names) {
    test::write_text(downloads / name, "{\"planted\":true}");
    auto r = copy_file_to_base_dir((downloads / name).string());
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().to_string(),
              "Validation failed: File name '" + name + "' belongs to the program and cannot be replaced");
    EXPECT_FALSE(std::filesystem::exists(base.path() / name)) << name;
  }
}

// The list holds the records the modules write: each path the program keeps a record at
// in the base folder names a file on it.
TEST(CopyFileToBaseDir, TheListHoldsEveryRecordPath) {
  TempBaseDir base;
  // The paths come from the modules that own the records, so renaming a file there without
  // updating the list fails this test. A new kind of record needs a row here as well, or nothing
  // compares it with the list.
  const std::filesystem::path paths[] = {
      config::config_path(),          config::env_dir(),
      secret::credentials_file_path(), audit::audit_log_path(),
      audit::audit_offset_path(),      remote_shell::shell_audit_path(),
      updates::update_history_path(),  backup::backup_history_path(),
      backup::lan_binlog_state_path(), cloud_commands::command_journal_path(),
      services::manual_stop_path(),
  };
  for (const auto& path : paths) {
    // Records lie directly in the base folder. The check takes a bare file name, so one kept in a
    // subfolder would not be covered by it.
    EXPECT_EQ(path.parent_path(), base.path()) << path;
    EXPECT_TRUE(config::is_own_record(path.filename().string())) << path;
  }
  // Names that only resemble a record must stay free: zentrix.toml.bak begins like one but ends
  // neither as a lock nor as a temporary file.
  for (const std::string_view name : {"hospital-config.json", "report.toml", "envoy", "logs.txt", "zentrix.toml.bak"}) {
    EXPECT_FALSE(config::is_own_record(name)) << name;
  }
}

}  // namespace
}  // namespace zentrix::messaging
