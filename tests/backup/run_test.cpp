#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <mutex>
#include <thread>

#include <zip.h>

#include "backup/run.h"
#include "backup/turn.h"
#include "cloud/storage_client.h"
#include "config/store.h"
#include "os/subprocess.h"
#include "os/file.h"
#include "support/cloud_fake.h"
#include "support/mariadb_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

base::SysTime at(int y, unsigned mo, unsigned d, int h, int mi) {
  return base::SysTime(sys_days(year_month_day(year(y), month(mo), day(d))) + hours(h) + minutes(mi));
}

TEST(BackupNaming, IdsObjectNamesAndSizes) {
  test::TempBaseDir base;
  EXPECT_EQ(base_backup_id("ABC", at(2026, 3, 5, 14, 0)), "ABC-ZELV-05-03-2026-02-00-PM");
  EXPECT_EQ(base_backup_id("ABC", at(2026, 3, 5, 0, 7)), "ABC-ZELV-05-03-2026-12-07-AM");
  EXPECT_EQ(backup_object_name("ABC", "X", at(2026, 3, 31, 23, 59) + seconds(61)), "ABC/2026/April/X.zip");
  EXPECT_EQ(human_size(1023), "1.0 KB");
  EXPECT_EQ(human_size(1048576 + 104858), "1.1 MB");
  // An archive on disk that no record names still takes its id.
  test::write_text(backups_dir() / "X.zip", "");
  EXPECT_TRUE(backup_id_taken({}, "X"));
  EXPECT_TRUE(backup_id_taken({"Y"}, "Y"));
  EXPECT_FALSE(backup_id_taken({"Y"}, "Z"));
  EXPECT_EQ(fs::status(backups_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  for (std::string code : {"..", ".", "a/b", "a\\b"}) {
    auto refused = check_hospital_code_for_paths(code);
    ASSERT_FALSE(refused) << code;
    EXPECT_NE(refused.error().message.find("'" + code + "'"), std::string::npos);
  }
  EXPECT_TRUE(check_hospital_code_for_paths("H-1"));
}

TEST(BackupSuspicion, SizeAgainstTheLastGoodBackupOfTheSameType) {
  auto rec = [](BackupType type, BackupStatus status, int s, std::uint64_t bytes, std::uint64_t mb = 0) {
    BackupRecord r;
    r.type = type;
    r.status = status;
    r.created_at = base::SysTime(seconds(s));
    r.size_bytes = bytes;
    r.size_mb = mb;
    return r;
  };
  const std::vector<BackupRecord> records = {
      rec(BackupType::Full, BackupStatus::Completed, 1, 999),
      rec(BackupType::Full, BackupStatus::Completed, 5, 10485760),
      rec(BackupType::Full, BackupStatus::Failed, 9, 0),
      rec(BackupType::Partial, BackupStatus::Completed, 9, 0, 3),
  };
  EXPECT_EQ(last_good_size(records, BackupType::Full), 10485760u);
  EXPECT_EQ(last_good_size(records, BackupType::Partial), 3u * 1048576);
  EXPECT_EQ(last_good_size({}, BackupType::Full), std::nullopt);
  EXPECT_TRUE(backup_suspicions(2097152, 10485760, {}).empty());
  EXPECT_EQ(backup_suspicions(2097151, 10485760, {}),
            std::vector<std::string>{"the zip is 2.0 MB — under 20% of the last good backup (10.0 MB)"});
  EXPECT_TRUE(backup_suspicions(1, std::nullopt, {}).empty());
  EXPECT_EQ(backup_suspicions(5, std::nullopt, {"a", "b"}), std::vector<std::string>{"empty dump for a, b"});
}

class BackupRun : public test::MariaDbTest {
 protected:
  void SetUp() override {
    test::MariaDbTest::SetUp();
    if (!server) return;
    for (const char* sql : {"CREATE DATABASE shop", "CREATE TABLE shop.t1 (id INT PRIMARY KEY, name TEXT)",
                            "INSERT INTO shop.t1 VALUES (1, 'alpha'), (2, 'beta')"}) {
      server->exec(sql);
    }
    server->configure_for_hospital();
  }

  static void copy_to_lan(const fs::path& path) {
    test::change_config([&](config::ZentrixConfig& c) {
      c.lan.enabled = true;
      c.lan.path = path.string();
    });
  }

  std::vector<BackupRecord> history() {
    auto h = load_backup_history();
    EXPECT_TRUE(h);
    return h ? h->records : std::vector<BackupRecord>{};
  }

  const base::SysTime minute = at(2026, 3, 5, 14, 0);
  std::function<base::SysTime()> clock = [this] { return minute; };
};

// The share is anyone's: a link planted in it is not followed; the archive stays local and
// the record says it was not copied.
TEST_F(BackupRun, TheLanCopyFollowsNoLinkPlantedInTheShare) {
  test::TempDir lan;
  test::TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), lan / "H1");
  test::change_config([&](config::ZentrixConfig& c) {
    c.lan.enabled = true;
    c.lan.path = lan.path().string();
  });
  auto r = run_backup(BackupType::Full, clock);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto records = history();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].lan_copied);
  EXPECT_TRUE(fs::exists(backups_dir() / (records[0].id + ".zip")));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(BackupRun, SameMinuteIdsUploadAndLanCopy) {
  test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("H1"));
  auto endpoints = cloud.endpoints();
  test::TempDir lan;
  copy_to_lan(lan.path());
  cloud.inject(test::CloudFault::fail("POST", "/upload/storage/v1/", 500));

  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto r = run_backup(BackupType::Full, clock);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(r->success);
    ids.push_back(r->backup_id);
  }
  const std::string id = "H1-ZELV-05-03-2026-02-00-PM";
  EXPECT_EQ(ids, (std::vector<std::string>{id, id + "-2", id + "-3"}));

  const auto records = history();
  ASSERT_EQ(records.size(), 3u);
  // The first upload got a 500: a warning only, the backup completed.
  EXPECT_FALSE(records[0].uploaded);
  EXPECT_TRUE(records[1].uploaded);
  for (const auto& r : records) {
    EXPECT_EQ(r.status, BackupStatus::Completed);
    EXPECT_TRUE(r.lan_copied);
    EXPECT_EQ(r.size_bytes, fs::file_size(backups_dir() / (r.id + ".zip")));
    EXPECT_EQ(fs::status(backups_dir() / (r.id + ".zip")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  const std::string object = "H1/2026/March/" + id + "-2.zip";
  auto uploaded = cloud.object_data(zentrix::cloud::backup_bucket(), object);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(*uploaded, test::read_text(backups_dir() / (id + "-2.zip")));
  EXPECT_EQ(cloud.object_content_type(zentrix::cloud::backup_bucket(), object), "application/octet-stream");
  const fs::path lan_dir = lan.path() / "H1" / "backups";
  EXPECT_EQ(test::read_text(lan_dir / (id + ".zip")), test::read_text(backups_dir() / (id + ".zip")));
  for (const auto& e : fs::directory_iterator(lan_dir)) EXPECT_EQ(e.path().extension(), ".zip") << e.path();
  // No database dumped empty, no size drop: no alert.
  EXPECT_TRUE(cloud.collection_paths("hospital/H1/alerts").empty());
  // The work folders are gone; only the archives remain.
  for (const auto& e : fs::directory_iterator(backups_dir())) EXPECT_EQ(e.path().extension(), ".zip") << e.path();
}

// Whether any entry of the archive lies under a `_server_files` folder.
bool archive_has_server_files(const fs::path& archive) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(z, nullptr);
  if (!z) return false;
  bool found = false;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    if (name != nullptr && std::string_view(name).find("/_server_files/") != std::string_view::npos) found = true;
  }
  zip_close(z);
  return found;
}

TEST_F(BackupRun, DatabasesOnlyLeavesTheServerFilesOut) {
  auto with = run_backup(BackupType::Full, clock);
  ASSERT_TRUE(with) << with.error().to_string();
  auto without = run_backup(BackupType::Full, BackupOptions{.server_files = false}, clock);
  ASSERT_TRUE(without) << without.error().to_string();
  EXPECT_TRUE(archive_has_server_files(backups_dir() / (with->backup_id + ".zip")));
  EXPECT_FALSE(archive_has_server_files(backups_dir() / (without->backup_id + ".zip")));
}

TEST_F(BackupRun, NoCredentialsNoUploadAndAnUnrecordedArchiveTakesItsId) {
  const std::string id = "H1-ZELV-05-03-2026-02-00-PM";
  test::write_text(backups_dir() / (id + ".zip"), "left by hand");
  auto r = run_backup(BackupType::Partial, clock);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->backup_id, id + "-2");
  const auto records = history();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].uploaded);
  EXPECT_EQ(records[0].type, BackupType::Partial);
}

TEST_F(BackupRun, TwoRunsAtOnceNeverOverlapAndTheRefusedOneRecordsNothing) {
  auto a = std::async(std::launch::async, [&] { return run_backup(BackupType::Full, clock); });
  auto b = std::async(std::launch::async, [&] { return run_backup(BackupType::Full, clock); });
  std::vector<std::string> ids;
  for (auto* run : {&a, &b}) {
    auto r = run->get();
    if (r) {
      ids.push_back(r->backup_id);
      continue;
    }
    EXPECT_EQ(r.error().to_string(),
              "Validation failed: Cannot start the backup: another backup or restore is running on this server. Try "
              "again when it has finished.");
  }
  ASSERT_FALSE(ids.empty());
  const auto records = history();
  std::vector<std::string> recorded;
  for (const auto& r : records) {
    EXPECT_EQ(r.status, BackupStatus::Completed);
    recorded.push_back(r.id);
  }
  std::sort(ids.begin(), ids.end());
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, ids);
}

TEST_F(BackupRun, AnEmptyDatabaseRaisesTheAlertAndADumpFailureIsRecorded) {
  test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("H1"));
  auto endpoints = cloud.endpoints();
  for (const char* sql : {"CREATE DATABASE dead", "CREATE TABLE dead.d (id INT)",
                          "CREATE USER bk@'127.0.0.1' IDENTIFIED BY 'bk-pw'",
                          "GRANT SELECT, LOCK TABLES ON shop.* TO bk@'127.0.0.1'",
                          "GRANT INSERT ON dead.d TO bk@'127.0.0.1'"}) {
    server->exec(sql);
  }
  test::change_config([](config::ZentrixConfig& c) {
    c.mysql_user = "bk";
    c.mysql_password = "bk-pw";
  });
  // The table it cannot read makes the run fail; the alert names both problems.
  auto r = run_backup(BackupType::Full, clock);
  ASSERT_FALSE(r);
  const auto alerts = cloud.collection_paths("hospital/H1/alerts");
  ASSERT_EQ(alerts.size(), 1u);
  const auto fields = cloud.document_fields(alerts[0]);
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)["category"]["stringValue"], "backup_suspect");
  const std::string message = (*fields)["message"]["stringValue"].get<std::string>();
  EXPECT_NE(message.find("objects are missing from it: dead.d (table): "), std::string::npos) << message;
  EXPECT_NE(message.find("empty dump for dead"), std::string::npos) << message;
  EXPECT_EQ(history().at(0).status, BackupStatus::Failed);

  // A server that refuses the login: the record says why.
  test::change_config([](config::ZentrixConfig& c) { c.mysql_password = "wrong"; });
  auto failed = run_backup(BackupType::Full, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::MySqlConnection);
  const auto records = history();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].status, BackupStatus::Failed);
  EXPECT_EQ(records[1].error, failed.error().to_string());
}

// Objects the dump could not take, whether one table cannot be read or the server goes away
// during the run: the run fails naming them, its record is failed with that text and never
// counts as the last good backup, and its archive stays for inspection, neither uploaded
// nor copied to the LAN share.
TEST_F(BackupRun, ObjectsLeftOutFailTheRunNamingThem) {
  test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("H1"));
  auto endpoints = cloud.endpoints();
  test::TempDir lan;
  copy_to_lan(lan.path());
  for (const char* sql : {"CREATE DATABASE clinic", "CREATE TABLE clinic.visits (id INT PRIMARY KEY)",
                          "INSERT INTO clinic.visits VALUES (1), (2)", "CREATE TABLE shop.t2 (id INT PRIMARY KEY)"}) {
    server->exec(sql);
  }
  // The server stops (and no longer takes connections) once the first table is dumped.
  const auto stop_server = [&] {
    if (auto c = clients::MySqlConnection::connect(server->options())) (void)c->execute("SHUTDOWN");
    for (int i = 0; i < 600 && clients::MySqlConnection::connect(server->options()); ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
  };
  struct Case {
    std::string name;
    std::function<void()> before;
    std::function<void()> on_first_table;
    std::string missing;  // how the error begins to name what is missing
  };
  const std::vector<Case> cases = {
      {"unreadable table", [&] { server->exec("ALTER TABLE shop.t2 DISCARD TABLESPACE"); }, [] {}, "shop.t2 (table): "},
      {"server gone", [] {}, stop_server, ""},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    std::once_flag once;
    BackupOptions options;
    options.progress = [&](std::uint64_t, std::uint64_t) { std::call_once(once, c.on_first_table); };
    auto r = run_backup(BackupType::Full, options, clock);
    ASSERT_FALSE(r);
    const std::string id = runs == 0 ? "H1-ZELV-05-03-2026-02-00-PM" : "H1-ZELV-05-03-2026-02-00-PM-2";
    ++runs;
    EXPECT_EQ(r.error().kind, ErrorKind::MySqlConnection);
    const std::string head = "Backup " + id + " is incomplete — missing from the archive: " + c.missing;
    EXPECT_TRUE(r.error().message.starts_with(head)) << r.error().message;
    const auto records = history();
    ASSERT_EQ(records.size(), runs);
    EXPECT_EQ(records.back().status, BackupStatus::Failed);
    EXPECT_EQ(records.back().error, r.error().to_string());
    EXPECT_FALSE(records.back().uploaded);
    EXPECT_FALSE(records.back().lan_copied);
    EXPECT_EQ(last_good_size(records, BackupType::Full), std::nullopt);
    EXPECT_TRUE(fs::exists(backups_dir() / (id + ".zip")));
    EXPECT_FALSE(fs::exists(lan.path() / "H1" / "backups" / (id + ".zip")));
    EXPECT_FALSE(cloud.object_data(zentrix::cloud::backup_bucket(), "H1/2026/March/" + id + ".zip"));
  }
}

// A run that is gone without settling its record (killed; its last write failed) leaves it
// in progress: whoever takes the backup turn next marks it failed as interrupted and removes
// its work files, keeping its archive and everything else.
TEST_F(BackupRun, AnInterruptedRunIsSettledAndItsWorkFilesRemoved) {
  const fs::path dir = backups_dir();
  BackupRecord done{.id = "H1-DONE", .status = BackupStatus::Completed, .size_mb = 1};
  BackupRecord cut{.id = "H1-CUT"};
  ASSERT_TRUE(save_backup_history({done, cut}));
  const std::vector<std::string> work = {"H1-CUT.dump-a1b2c3", "H1-CUT.tables-Zz09aB"};
  for (const auto& name : work) test::write_text(dir / name / "shop" / "t.sql", "rows");
  test::write_text(dir / "H1-CUT.zip.q1W2e3", "half an archive");
  const std::vector<std::string> kept = {"H1-CUT.zip", "H1-CUTE.dump-a1b2c3", "H1-DONE.zip", "H1-CUT.zip.tmp"};
  for (const auto& name : kept) test::write_text(dir / name, name);

  auto r = run_backup(BackupType::Full, clock);
  ASSERT_TRUE(r) << r.error().to_string();
  auto records = history();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], done);
  EXPECT_EQ(records[1].status, BackupStatus::Failed);
  EXPECT_EQ(records[1].error, std::string(kInterruptedBackup));
  EXPECT_EQ(records[2].status, BackupStatus::Completed);
  for (const auto& name : work) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_FALSE(fs::exists(dir / "H1-CUT.zip.q1W2e3"));
  for (const auto& name : kept) EXPECT_EQ(test::read_text(dir / name), name);

  // The final write fails (the history's lock cannot be opened): the record cannot be
  // settled then, but the next holder of the turn does it.
  const fs::path lock = backup_history_path().string() + ".lock";
  std::once_flag once;
  BackupOptions options;
  options.progress = [&](std::uint64_t, std::uint64_t) {
    std::call_once(once, [&] {
      fs::remove(lock);
      fs::create_directory(lock);
    });
  };
  auto unsettled = run_backup(BackupType::Full, options, clock);
  ASSERT_FALSE(unsettled);
  EXPECT_EQ(unsettled.error().kind, ErrorKind::Io) << unsettled.error().to_string();
  fs::remove(lock);
  { auto turn = BackupTurn::take("check"); ASSERT_TRUE(turn) << turn.error().to_string(); }
  records = history();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].status, BackupStatus::Failed);
  EXPECT_EQ(records[3].error, std::string(kInterruptedBackup));
}

// Cloud backups switched off: the archive stays on this server whatever key is set.
TEST_F(BackupRun, CloudBackupsOffUploadNothing) {
  test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("H1"));
  auto endpoints = cloud.endpoints();
  test::change_config([](config::ZentrixConfig& c) { c.backup_enabled = false; });
  auto r = run_backup(BackupType::Full, clock);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(history().at(0).uploaded);
  EXPECT_FALSE(cloud.object_data(zentrix::cloud::backup_bucket(), "H1/2026/March/" + r->backup_id + ".zip"));
}

// A LAN share that is not there (not mounted) is not made on this machine's disk: the copy
// fails, the backup stays local and complete.
TEST_F(BackupRun, AMissingLanShareGetsNoCopy) {
  test::TempDir lan;
  const fs::path share = lan.path() / "share";
  copy_to_lan(share);
  auto r = run_backup(BackupType::Full, clock);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(history().at(0).status, BackupStatus::Completed);
  EXPECT_FALSE(history().at(0).lan_copied);
  EXPECT_FALSE(fs::exists(share));
}

// A LAN path on this machine's own disk (the empty mount point of a share that is not
// mounted, a link to a local folder, the backups folder itself) is no copy off the machine:
// nothing is copied there and the record does not say copied.
TEST_F(BackupRun, ALanPathOnTheLocalDiskGetsNoCopy) {
  test::ScopedEnv checked("ZENTRIX_LAN_ALLOW_SAME_DISK", std::nullopt);
  test::TempDir local;
  fs::create_directories(local / "mnt-nas");
  fs::create_directory_symlink(local / "mnt-nas", local / "link");
  fs::create_directories(backups_dir());
  for (const fs::path& lan : {local / "mnt-nas", local / "link", backups_dir()}) {
    copy_to_lan(lan);
    test::LogCapture log("backup");
    auto r = run_backup(BackupType::Full, clock);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto record = history().back();
    EXPECT_EQ(record.status, BackupStatus::Completed) << lan;
    EXPECT_FALSE(record.lan_copied) << lan;
    EXPECT_FALSE(fs::exists(lan / "H1")) << lan;
    EXPECT_EQ(log.count_starting("LAN copy failed (backup saved locally): File operation failed: LAN path " +
                                 lan.string() + " is on this machine's own disk (the file system of "),
              1u)
        << ::testing::PrintToString(log.lines());
  }
  // The check itself: another file system is another device.
  const auto linked = os::same_file_system(local / "link", local.path());
  ASSERT_TRUE(linked) << linked.error().to_string();
  EXPECT_TRUE(*linked);
  const auto proc = os::same_file_system("/proc", local.path());
  ASSERT_TRUE(proc) << proc.error().to_string();
  EXPECT_FALSE(*proc);
  EXPECT_FALSE(os::same_file_system(local / "missing", local.path()));
}

// Run by the test below under strace, against the server and base folder it set up.
TEST(BackupTraced, DISABLED_OneBackup) {
  auto r = run_backup(BackupType::Full);
  ASSERT_TRUE(r) << r.error().to_string();
}

// After a power cut the history may say completed only of an archive that is whole under
// its name: the archive and the backups folder are flushed before that record is written.
TEST_F(BackupRun, TheArchiveIsOnTheDiskBeforeItsRecordSaysCompleted) {
  ZENTRIX_REQUIRE_HOST(fs::exists("/usr/bin/strace"), "strace is not installed");
  test::TempDir dir;
  const fs::path trace = dir / "trace";
  os::Command command;
  command.description = "a backup under strace";
  command.timeout = std::chrono::minutes(3);
  // The leak check stops the process's threads with ptrace, which strace already holds.
  command.env = {{"ASAN_OPTIONS", "detect_leaks=0"}};
  command.argv = {"strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2", "-o",
                  trace.string(), fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=BackupTraced.DISABLED_OneBackup"};
  auto ran = os::run_command(command);
  ASSERT_TRUE(ran) << ran.error().to_string();
  ASSERT_TRUE(ran->success()) << ran->stdout_text << ran->stderr_text;
  const auto records = history();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].status, BackupStatus::Completed);
  const std::string archive = (backups_dir() / (records[0].id + ".zip")).string();
  const std::string folder = backups_dir().string();
  const std::string history_file = backup_history_path().string();

  std::vector<std::string> lines;
  std::istringstream text(test::read_text(trace));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  const auto first = [&](const std::function<bool(const std::string&)>& match, std::size_t from = 0) {
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (match(lines[i])) return i;
    }
    return lines.size();
  };
  const auto has = [](const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; };
  // The archive gets its name (the library renames its temporary file), is flushed, its
  // folder is flushed, and only then is the history renamed into place the last time.
  const std::size_t named = first([&](const std::string& l) { return has(l, "rename") && has(l, "\"" + archive + "\""); });
  ASSERT_LT(named, lines.size()) << test::read_text(trace);
  const std::size_t flushed =
      first([&](const std::string& l) { return has(l, "fsync(") && has(l, "<" + archive + ">"); }, named);
  const std::size_t folder_flushed =
      first([&](const std::string& l) { return has(l, "fsync(") && has(l, "<" + folder + ">)"); }, flushed);
  std::size_t completed = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (has(lines[i], "rename") && has(lines[i], "\"" + history_file + "\"")) completed = i;
  }
  ASSERT_LT(completed, lines.size()) << test::read_text(trace);
  EXPECT_LT(flushed, completed) << test::read_text(trace);
  EXPECT_LT(folder_flushed, completed) << test::read_text(trace);
}

TEST_F(BackupRun, PreconditionsRecordNothing) {
  test::hand_edit_config([](config::ZentrixConfig& c) { c.hospital_code = "../H2"; });
  auto r = run_backup(BackupType::Full, clock);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("'../H2'"), std::string::npos);
  test::change_config([](config::ZentrixConfig& c) { c.hospital_code = ""; });
  r = run_backup(BackupType::Full, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Hospital code is not set. Configure it in Settings.");
  EXPECT_FALSE(fs::exists(backup_history_path()));
}

}  // namespace
}  // namespace zentrix::backup
