#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "backup/binlog.h"
#include "backup/gzip_file.h"
#include "backup/lan_path.h"
#include "config/store.h"
#include "os/subprocess.h"
#include "support/cloud_fake.h"
#include "support/mariadb_server.h"
#include "support/test_env.h"

namespace zentrix::backup {
namespace {

namespace fs = std::filesystem;

std::vector<BinaryLog> named(std::initializer_list<const char*> names) {
  std::vector<BinaryLog> logs;
  for (const char* n : names) logs.push_back({n, 0});
  return logs;
}

TEST(BinlogPending, ClosedLogsAfterTheLastShippedOne) {
  struct Case {
    std::vector<BinaryLog> logs;
    std::string current;
    std::optional<std::string> last;
    std::vector<BinaryLog> chosen;
  };
  const auto b123 = named({"binlog.000001", "binlog.000002", "binlog.000003"});
  const auto b1234 = named({"binlog.000001", "binlog.000002", "binlog.000003", "binlog.000004"});
  for (const Case& c : std::vector<Case>{
           {b123, "binlog.000003", std::nullopt, named({"binlog.000001", "binlog.000002"})},
           {b1234, "binlog.000004", "binlog.000002", named({"binlog.000003"})},
           {b123, "binlog.000003", "binlog.000009", {}},
           {b123, "binlog.000001", std::nullopt, named({"binlog.000002", "binlog.000003"})},
       }) {
    EXPECT_EQ(logs_to_ship(c.logs, c.current, c.last), c.chosen) << c.current << " " << c.last.value_or("-");
  }
}

TEST(BinlogState, TextRoundTripAndUnreadableFilesReadEmpty) {
  test::TempBaseDir base;
  EXPECT_EQ(load_lan_binlog_state(), LanBinlogState{});
  LanBinlogState state;
  state.last_shipped_file = "binlog.000002";
  state.last_shipped_at = base::parse_rfc3339("2026-03-05T14:00:00Z");
  state.total_shipped = 2;
  // A state written before the shipped logs' checksums were kept reads as it did.
  const std::string earlier =
      "{\n  \"last_shipped_file\": \"binlog.000002\",\n  \"last_shipped_at\": \"2026-03-05T14:00:00Z\",\n"
      "  \"total_shipped\": 2,\n  \"last_error\": null";
  test::write_text(lan_binlog_state_path(), earlier + "\n}");
  EXPECT_EQ(load_lan_binlog_state(), state);
  state.shipped["binlog.000001"] = ShippedLog{std::string(64, 'a'), 256};
  state.shipped["binlog.000002"] = ShippedLog{std::string(64, 'b'), 1};
  EXPECT_EQ(lan_binlog_state_to_text(state),
            earlier + ",\n  \"shipped_logs\": {\n    \"binlog.000001\": {\n      \"sha256\": \"" + std::string(64, 'a') +
                "\",\n      \"size\": 256\n    },\n    \"binlog.000002\": {\n      \"sha256\": \"" +
                std::string(64, 'b') + "\",\n      \"size\": 1\n    }\n  }\n}");
  test::write_text(lan_binlog_state_path(), lan_binlog_state_to_text(state));
  EXPECT_EQ(load_lan_binlog_state(), state);
  for (const char* text : {"{not json", "{\"last_shipped_file\": \"binlog.000002\"}", "[]"}) {
    test::write_text(lan_binlog_state_path(), text);
    EXPECT_EQ(load_lan_binlog_state(), LanBinlogState{}) << text;
  }
}

TEST(Gzip, FixedHeaderAndDamageIsAnIoError) {
  test::TempDir dir;
  std::string data;
  for (int i = 0; i < 200000; ++i) data += std::to_string(i * 7919 % 1000);
  test::write_text(dir / "raw", data);
  auto size = gzip_file(dir / "raw", dir / "raw.gz");
  ASSERT_TRUE(size) << size.error().to_string();
  const std::string packed = test::read_text(dir / "raw.gz");
  EXPECT_EQ(*size, packed.size());
  // Magic, deflate, no flags, mtime 0, no extra flags, OS 255.
  EXPECT_EQ(packed.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  ASSERT_TRUE(gunzip_file(dir / "raw.gz", dir / "back"));
  EXPECT_EQ(test::read_text(dir / "back"), data);
  // A gzip -d of the file gives the same bytes.
  os::Command gz;
  gz.argv = {"gzip", "-dc", (dir / "raw.gz").string()};
  gz.output_limit = data.size() + 1;
  auto out = os::run_command(gz);
  ASSERT_TRUE(out && out->success());
  EXPECT_EQ(out->stdout_text, data);

  std::string flipped = packed;
  flipped[packed.size() - 6] ^= 0x01;  // inside the CRC
  test::write_text(dir / "crc.gz", flipped);
  test::write_text(dir / "cut.gz", packed.substr(0, packed.size() / 2));
  for (const char* name : {"crc.gz", "cut.gz"}) {
    auto r = gunzip_file(dir / name, dir / "out");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, ErrorKind::Io) << name;
  }

  // What it unpacks to counts, not what it takes on disk: the data is about 0.6 MB, the
  // gzip a fraction of that.
  auto capped = gunzip_file(dir / "raw.gz", dir / "capped", releases::UnpackLimits{.max_bytes = data.size() - 1});
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, ErrorKind::Validation) << capped.error().to_string();
  EXPECT_NE(capped.error().message.find("archive member `raw.gz` unpacks beyond the limit"), std::string::npos)
      << capped.error().message;
  EXPECT_TRUE(gunzip_file(dir / "raw.gz", dir / "fits", releases::UnpackLimits{.max_bytes = data.size()}));
}

class BinlogShipping : public test::MariaDbTest {
 protected:
  void SetUp() override {
    test::MariaDbTest::SetUp();
    if (server) server->configure_with_lan_binlogs(lan.path());
  }

  // Closes the current log `n` times, with a write in each.
  void close_logs(int n) {
    server->exec("CREATE DATABASE IF NOT EXISTS w");
    server->exec("CREATE TABLE IF NOT EXISTS w.t (v INT)");
    for (int i = 0; i < n; ++i) {
      server->exec("INSERT INTO w.t VALUES (" + std::to_string(i) + ")");
      server->exec("FLUSH BINARY LOGS");
    }
  }

  fs::path server_log(const std::string& name) {
    auto c = clients::MySqlConnection::connect(server->options());
    auto r = c->query("SELECT @@log_bin_basename");
    return fs::path(r->rows[0].text(0)).parent_path() / name;
  }

  fs::path shipped(const std::string& name) { return lan.path() / "H1" / "binlogs" / (name + ".gz"); }

  test::TempDir lan;
};

TEST_F(BinlogShipping, StatusCountsPendingLogsAndSkipsTheServerWhenOff) {
  close_logs(2);
  auto status = read_binlog_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->lan_enabled);
  EXPECT_EQ(status->current_master_file, "mysql-bin.000003");
  EXPECT_TRUE(status->current_master_position.has_value());
  EXPECT_EQ(status->files_pending, 2u);

  LanBinlogState state;
  state.last_shipped_file = "mysql-bin.000001";
  state.total_shipped = 1;
  state.last_error = "earlier";
  test::write_text(lan_binlog_state_path(), lan_binlog_state_to_text(state));
  EXPECT_EQ(read_binlog_status()->files_pending, 1u);

  // Reset: every name now sorts at or before the last shipped one.
  state.last_shipped_file = "mysql-bin.000003";
  test::write_text(lan_binlog_state_path(), lan_binlog_state_to_text(state));
  server->exec("RESET MASTER");
  close_logs(1);
  EXPECT_EQ(read_binlog_status()->files_pending, 0u);

  test::change_config([](config::ZentrixConfig& c) { c.lan.binlog_enabled = false; });
  const auto off = binlog_status_to_json(*read_binlog_status());
  EXPECT_EQ(off.dump(),
            R"({"lan_enabled":false,"lan_last_shipped_file":"mysql-bin.000003","lan_last_shipped_at":null,)"
            R"("lan_total_shipped":1,"lan_last_error":"earlier","current_master_file":null,)"
            R"("current_master_position":null,"files_pending":0})");

  auto plain = test::MariaDbServer::start(false);
  ASSERT_TRUE(plain);
  test::change_config([&](config::ZentrixConfig& c) {
    plain->configure(c);
    c.lan.binlog_enabled = true;
  });
  auto unlogged = read_binlog_status();
  ASSERT_TRUE(unlogged);
  EXPECT_FALSE(unlogged->current_master_file.has_value());
  EXPECT_EQ(unlogged->files_pending, 0u);
  EXPECT_NE(unlogged->unknown_because.value_or("").find("Is binary logging enabled?"), std::string::npos);
}

// Logs "shipped" to a folder on this machine's own disk would be marked shipped and never
// reach the share: the run ships nothing there and leaves its state as it was.
TEST_F(BinlogShipping, NothingIsShippedToAFolderOnTheLocalDisk) {
  test::ScopedEnv checked("ZENTRIX_LAN_ALLOW_SAME_DISK", std::nullopt);
  close_logs(1);
  const LanBinlogState before = load_lan_binlog_state();
  auto shipped = ship_binlogs_to_lan();
  ASSERT_FALSE(shipped);
  EXPECT_EQ(shipped.error().kind, ErrorKind::Io);
  EXPECT_TRUE(shipped.error().message.starts_with("LAN path " + lan.path().string() +
                                                  " is on this machine's own disk"))
      << shipped.error().message;
  EXPECT_NE(shipped.error().message.find("the share looks unmounted"), std::string::npos);
  EXPECT_FALSE(fs::exists(lan.path() / "H1"));
  EXPECT_EQ(load_lan_binlog_state(), before);
}

TEST_F(BinlogShipping, ShipsClosedLogsOnceAndRefusesWhenOff) {
  test::change_config([](config::ZentrixConfig& c) { c.lan.binlog_enabled = false; });
  auto off = ship_binlogs_to_lan();
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().to_string(), "Invalid configuration: LAN binlog shipping is not enabled in configuration.");
  test::change_config([](config::ZentrixConfig& c) { c.lan.binlog_enabled = true; });

  close_logs(2);
  // A stale temporary file of an earlier crash is written over.
  fs::create_directories(lan.path() / "H1" / "binlogs");
  test::write_text(lan.path() / "H1" / "binlogs" / "mysql-bin.000001.gz.tmp", "stale");
  auto first = ship_binlogs_to_lan();
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->files_shipped, 2u);
  EXPECT_TRUE(first->errors.empty());
  std::uint64_t bytes = 0;
  test::TempDir out;
  for (const char* name : {"mysql-bin.000001", "mysql-bin.000002"}) {
    ASSERT_TRUE(fs::exists(shipped(name))) << name;
    bytes += fs::file_size(shipped(name));
    ASSERT_TRUE(gunzip_file(shipped(name), out / name));
    EXPECT_EQ(test::read_text(out / name), test::read_text(server_log(name))) << name;
    EXPECT_GT(fs::file_size(out / name), 4u);
  }
  EXPECT_EQ(first->bytes_shipped, bytes);
  EXPECT_FALSE(fs::exists(shipped("mysql-bin.000003")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(lan.path() / "H1" / "binlogs")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"mysql-bin.000001.gz", "mysql-bin.000002.gz"}));
  const LanBinlogState state = load_lan_binlog_state();
  EXPECT_EQ(state.last_shipped_file, "mysql-bin.000002");
  EXPECT_EQ(state.total_shipped, 2u);
  EXPECT_EQ(state.last_error, std::nullopt);

  const std::string before = test::read_text(lan_binlog_state_path());
  auto second = ship_binlogs_to_lan();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->files_shipped, 0u);
  EXPECT_EQ(test::read_text(lan_binlog_state_path()), before);

  // After a reset the new logs would overwrite the stored ones of the same names.
  server->exec("RESET MASTER");
  close_logs(1);
  const std::string stored = test::read_text(shipped("mysql-bin.000001"));
  auto reset = ship_binlogs_to_lan();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->files_shipped, 0u);
  ASSERT_EQ(reset->errors.size(), 1u);
  EXPECT_NE(reset->errors[0].find("reset"), std::string::npos);
  EXPECT_EQ(load_lan_binlog_state().last_error, reset->errors[0]);
  EXPECT_EQ(test::read_text(shipped("mysql-bin.000001")), stored);
}

TEST_F(BinlogShipping, AFailedLogStopsTheRunAndTheNextRunShipsIt) {
  close_logs(3);
  // A mysqlbinlog that fails for the second log and is the real one otherwise.
  test::TempDir bin;
  test::write_text(bin / "mysqlbinlog",
                   "#!/bin/sh\nfor a; do last=$a; done\n"
                   "if [ \"$last\" = mysql-bin.000002 ]; then echo 'lost connection' >&2; exit 3; fi\n"
                   "exec /usr/bin/mysqlbinlog \"$@\"\n");
  fs::permissions(bin / "mysqlbinlog", fs::perms::owner_all);
  {
    test::ScopedEnv path("PATH", (bin.path().string() + ":") + std::getenv("PATH"));
    auto broken = ship_binlogs_to_lan();
    ASSERT_TRUE(broken) << broken.error().to_string();
    EXPECT_EQ(broken->files_shipped, 1u);
    EXPECT_EQ(broken->errors,
              std::vector<std::string>{
                  "Failed to read mysql-bin.000002: MySQL connection failed: mysqlbinlog failed for mysql-bin.000002: "
                  "lost connection"});
    EXPECT_FALSE(fs::exists(shipped("mysql-bin.000003")));
    const auto state = load_lan_binlog_state();
    EXPECT_EQ(state.last_shipped_file, "mysql-bin.000001");
    EXPECT_EQ(state.last_error, broken->errors[0]);
  }
  auto rest = ship_binlogs_to_lan();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->files_shipped, 2u);
  EXPECT_TRUE(fs::exists(shipped("mysql-bin.000003")));
  const auto state = load_lan_binlog_state();
  EXPECT_EQ(state.last_shipped_file, "mysql-bin.000003");
  EXPECT_EQ(state.total_shipped, 3u);
  EXPECT_EQ(state.last_error, std::nullopt);
}

// Logs the server removed before they were shipped (the daemon was down longer than the
// server keeps them): the run ships what is left, fails naming the missing logs, and the
// hospital's record gets an alert, as for a backup that went wrong.
TEST_F(BinlogShipping, LogsPurgedBeforeTheyWereShippedFailTheRunByName) {
  test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("H1"));
  auto endpoints = cloud.endpoints();
  close_logs(1);
  ASSERT_TRUE(ship_binlogs_to_lan());
  close_logs(4);
  server->exec("PURGE BINARY LOGS TO 'mysql-bin.000004'");
  auto holed = ship_binlogs_to_lan();
  ASSERT_TRUE(holed) << holed.error().to_string();
  EXPECT_EQ(holed->files_shipped, 2u);
  ASSERT_EQ(holed->errors.size(), 1u);
  EXPECT_TRUE(holed->errors[0].starts_with("Binary log(s) mysql-bin.000002 to mysql-bin.000003 were removed by the "
                                           "server before they were shipped to the LAN share"))
      << holed->errors[0];
  EXPECT_TRUE(fs::exists(shipped("mysql-bin.000005")));
  EXPECT_EQ(load_lan_binlog_state().last_error, holed->errors[0]);
  const auto alerts = cloud.collection_paths("hospital/H1/alerts");
  ASSERT_EQ(alerts.size(), 1u);
  const auto fields = cloud.document_fields(alerts[0]);
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)["category"]["stringValue"], "binlog_gap");
  EXPECT_EQ((*fields)["message"]["stringValue"], holed->errors[0]);

  // Said once: the next run has nothing missing.
  close_logs(1);
  auto next = ship_binlogs_to_lan();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->errors.empty()) << ::testing::PrintToString(next->errors);
  EXPECT_EQ(cloud.collection_paths("hospital/H1/alerts").size(), 1u);
}

// Anyone who may write on the share (an NTFS disk mounted 0777, an SMB share other machines
// write) may plant a link, or another name of a file, at any level below it. No read, write
// or probe of the shipping, its status, the settings check or the restore goes through one:
// what the link leads to stays as it was, and nothing lands outside the share.
TEST_F(BinlogShipping, LinksPlantedInTheShareAreNeverFollowed) {
  close_logs(2);
  const fs::path code = lan.path() / "H1";
  const fs::path folder = code / "binlogs";
  struct Case {
    std::string what;
    std::function<void(const fs::path& victim)> plant;
    bool ships;  // the run goes on (the planted name is replaced) rather than failing
  };
  const std::vector<Case> cases = {
      {"a link at the code folder", [&](const fs::path& v) { fs::create_directory_symlink(v, code); }, false},
      {"a link at the binlogs folder",
       [&](const fs::path& v) {
         fs::create_directory(code);
         fs::create_directory_symlink(v, folder);
       },
       false},
      {"a link at a log's temporary file",
       [&](const fs::path& v) {
         fs::create_directories(folder);
         fs::create_symlink(v / "root-file", folder / "mysql-bin.000001.gz.tmp");
       },
       true},
      {"another name of a file at a log's temporary file",
       [&](const fs::path& v) {
         fs::create_directories(folder);
         fs::create_hard_link(v / "root-file", folder / "mysql-bin.000002.gz.tmp");
       },
       true},
      {"a link at a log's name",
       [&](const fs::path& v) {
         fs::create_directories(folder);
         fs::create_symlink(v / "root-file", folder / "mysql-bin.000001.gz");
       },
       true},
      {"a link at the settings check's probe",
       [&](const fs::path& v) { fs::create_symlink(v / "root-file", lan.path() / std::string(kLanProbeName)); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir victim;
    test::write_text(victim / "root-file", "kept");
    for (const auto& entry : fs::directory_iterator(lan.path())) fs::remove_all(entry.path());
    std::filesystem::remove(lan_binlog_state_path());
    c.plant(victim.path());

    auto run = ship_binlogs_to_lan();
    if (c.ships) {
      ASSERT_TRUE(run) << run.error().to_string();
      EXPECT_EQ(run->files_shipped, 2u) << ::testing::PrintToString(run->errors);
      for (const char* name : {"mysql-bin.000001", "mysql-bin.000002"}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(shipped(name)))) << name;
      }
    } else {
      ASSERT_FALSE(run);
      EXPECT_EQ(run.error().kind, ErrorKind::PermissionDenied) << run.error().to_string();
      EXPECT_NE(run.error().message.find("is a link"), std::string::npos) << run.error().message;
      EXPECT_EQ(load_lan_binlog_state(), LanBinlogState{});
    }
    // The status compares the share with the state through the same opened folder.
    auto status = read_binlog_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->files_pending, c.ships ? 0u : 2u);
    EXPECT_TRUE(validate_lan_path(lan.path().string())) << c.what;
    EXPECT_TRUE(check_lan_share(lan.path().string()));

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(victim.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"root-file"});
    EXPECT_EQ(test::read_text(victim / "root-file"), "kept");
  }
}

// A log shipped before and gone from the share since (deleted there) is counted as due,
// named and shipped again while the server still has it; the state's last log stays.
TEST_F(BinlogShipping, ALogGoneFromTheShareIsShippedAgain) {
  close_logs(3);
  ASSERT_TRUE(ship_binlogs_to_lan());
  const std::string before = test::read_text(shipped("mysql-bin.000002"));
  for (const char* name : {"mysql-bin.000002", "mysql-bin.000003"}) fs::remove(shipped(name));
  auto status = read_binlog_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->files_pending, 2u);

  auto again = ship_binlogs_to_lan();
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->files_shipped, 2u);
  EXPECT_TRUE(again->errors.empty()) << ::testing::PrintToString(again->errors);
  EXPECT_EQ(test::read_text(shipped("mysql-bin.000002")), before);
  EXPECT_TRUE(fs::exists(shipped("mysql-bin.000003")));
  const LanBinlogState state = load_lan_binlog_state();
  EXPECT_EQ(state.last_shipped_file, "mysql-bin.000003");
  EXPECT_EQ(state.total_shipped, 5u);
  EXPECT_EQ(read_binlog_status()->files_pending, 0u);

  // New logs after it go on from the last one shipped.
  close_logs(1);
  fs::remove(shipped("mysql-bin.000001"));
  auto next = ship_binlogs_to_lan();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->files_shipped, 2u);
  EXPECT_TRUE(next->errors.empty()) << ::testing::PrintToString(next->errors);
  EXPECT_EQ(load_lan_binlog_state().last_shipped_file, "mysql-bin.000004");
}

TEST(BinlogNames, TheLogsMissingBetweenTwo) {
  struct Case {
    const char* earlier;
    const char* later;
    std::vector<std::string> missing;
  };
  for (const Case& c : std::vector<Case>{
           {"mysql-bin.000001", "mysql-bin.000002", {}},
           {"mysql-bin.000001", "mysql-bin.000004", {"mysql-bin.000002", "mysql-bin.000003"}},
           {"mysql-bin.000999", "mysql-bin.001001", {"mysql-bin.001000"}},
           {"mysql-bin.000001", "mysql-bin.009000", {"mysql-bin.000002", "mysql-bin.008999"}},
           {"a.b.000001", "a.b.000003", {"a.b.000002"}},
           {"mysql-bin.000004", "mysql-bin.000002", {}},
           {"mysql-bin.000001", "other-bin.000003", {}},
           {"mysql-bin.x", "mysql-bin.000003", {}},
           {"mysql-bin", "mysql-bin.000003", {}},
       }) {
    EXPECT_EQ(binlogs_between(c.earlier, c.later), c.missing) << c.earlier << " " << c.later;
  }
  EXPECT_EQ(binlog_range_text({"a.1"}), "a.1");
  EXPECT_EQ(binlog_range_text({"a.1", "a.2", "a.3"}), "a.1 to a.3");
}

// The LAN path must be a file system of its own: not the root's (the bare mount point of a
// share that is not mounted, with the base folder on a partition apart), not the base
// folder's, not the backups folder's. Checked alike for the copy and the shipping
// (check_lan_share, open_lan_folder) and the settings screen (validate_lan_path), in a
// private mount namespace where the base folder and the share are tmpfs mounts.
TEST(LanShare, OnlyAFileSystemOfItsOwnTakesTheCopies) {
  test::TempBaseDir base;
  test::ScopedEnv checked("ZENTRIX_LAN_ALLOW_SAME_DISK", std::nullopt);
  // A folder on the root file system itself (a temporary folder may lie on a tmpfs).
  const fs::path root_side = fs::path("/") / fmt::format(".zx-lan-test-{}", getpid());
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{root_side};
  test::TempDir share;
  struct Case {
    fs::path path;
    bool taken;
  };
  const std::vector<Case> cases = {
      {root_side / "mnt-nas", false},
      {base.path() / "nas", false},
      {base.path() / "backups", false},
      {share.path(), true},
      {share / "deeper", true},
  };
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_ends[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("zx-base", base.path().c_str(), "tmpfs", 0, nullptr) != 0 ||
        mount("zx-share", share.path().c_str(), "tmpfs", 0, nullptr) != 0) {
      out = std::string("mount failed: ") + std::strerror(errno) + "\n";
    } else {
      for (const Case& c : cases) fs::create_directories(c.path);
      for (const Case& c : cases) {
        const auto shared = check_lan_share(c.path.string());
        const auto created = open_lan_folder(c.path.string(), fs::path("H1") / "binlogs", true);
        const auto screen = validate_lan_path(c.path.string());
        out += fmt::format("{} {} {} {}\n", c.path.string(), shared ? "ok" : shared.error().message,
                           created ? "ok" : created.error().message, screen ? "ok" : screen.error());
      }
    }
    (void)!write(pipe_ends[1], out.data(), out.size());
    _exit(0);
  }
  close(pipe_ends[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_FALSE(got.starts_with("mount failed")) << got;
  std::istringstream lines(got);
  for (const Case& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << got;
    ASSERT_TRUE(line.starts_with(c.path.string() + " ")) << line;
    if (c.taken) {
      EXPECT_EQ(line, c.path.string() + " ok ok ok");
      continue;
    }
    const std::string refused = "LAN path " + c.path.string() + " is on this machine's own disk";
    EXPECT_TRUE(line.starts_with(c.path.string() + " " + refused)) << line;
    EXPECT_NE(line.find(refused, c.path.string().size() + 1 + refused.size()), std::string::npos) << line;
    EXPECT_NE(line.find("Path is on this machine's own disk"), std::string::npos) << line;
  }
  // Nothing was made below a refused path, in the namespace or out of it.
  EXPECT_FALSE(fs::exists(root_side / "mnt-nas" / "H1"));
}

TEST_F(BinlogShipping, AShareThatIsNotThereShipsNothing) {
  close_logs(1);
  // The share's folder is missing (not mounted): nothing may land on this machine's disk
  // in its place, and nothing counts as shipped.
  const fs::path share = lan.path() / "share";
  test::change_config([&](config::ZentrixConfig& c) { c.lan.path = share.string(); });
  auto missing = ship_binlogs_to_lan();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "File operation failed: LAN path " + share.string() + " does not exist: is the share mounted?");
  EXPECT_FALSE(fs::exists(share));
  EXPECT_FALSE(fs::exists(lan_binlog_state_path()));

  fs::create_directory(share);
  auto mounted = ship_binlogs_to_lan();
  ASSERT_TRUE(mounted) << mounted.error().to_string();
  EXPECT_EQ(mounted->files_shipped, 1u);
  EXPECT_TRUE(fs::exists(share / "H1" / "binlogs" / "mysql-bin.000001.gz"));
}

}  // namespace
}  // namespace zentrix::backup
