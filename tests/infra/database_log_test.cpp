// Where the database server's error log is looked for, and which place wins.

#include "infra/database_log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_env.h"

namespace zentrix::infra {
namespace {

namespace fs = std::filesystem;
using test::write_text;

TEST(DatabaseLogPlaces, LocalHosts) {
  for (const char* host : {"", "localhost", "127.0.0.1", "127.3.4.5", "::1"}) {
    EXPECT_TRUE(is_local_database_host(host)) << host;
  }
  for (const char* host : {"10.0.0.5", "db.hospital.lan", "::ffff:10.0.0.1", "localhost.evil", "127.0.0.1:3306"}) {
    EXPECT_FALSE(is_local_database_host(host)) << host;
  }
}

TEST(DatabaseLogPlaces, CandidatesInOrderAndTheFirstRegularFileWins) {
  test::TempDir dir;
  const fs::path program = dir / "mysql";
  write_text(program / "data" / "zz.err", "z\n");
  write_text(program / "data" / "aa.err", "a\n");
  write_text(program / "data" / "host1.ERR", "upper case is no .err\n");
  write_text(program / "data" / "host1.err", "mine\n");
  DatabaseLogPlaces places;
  places.server = ServerLogSetting{"./server.err", (dir / "datadir").string() + "/"};
  places.program_dirs = {program, dir / "no-such-program"};
  places.host_name = "host1";
  places.system_log = dir / "system" / "error.log";

  EXPECT_EQ(database_log_candidates(places),
            (std::vector<fs::path>{dir / "datadir" / "server.err", program / "data" / "host1.err",
                                   program / "data" / "aa.err", program / "data" / "zz.err",
                                   dir / "no-such-program" / "data" / "host1.err", dir / "system" / "error.log"}));
  // The server's own log is not there: the one named after the computer comes next.
  EXPECT_EQ(find_database_error_log(places), program / "data" / "host1.err");

  write_text(dir / "datadir" / "server.err", "server\n");
  EXPECT_EQ(find_database_error_log(places), dir / "datadir" / "server.err");

  // An absolute log_error stands as it is; a FIFO there is never taken for the log.
  ASSERT_EQ(::mkfifo((dir / "fifo.err").c_str(), 0600), 0);
  places.server = ServerLogSetting{(dir / "fifo.err").string(), "/ignored"};
  EXPECT_EQ(database_log_candidates(places).front(), dir / "fifo.err");
  EXPECT_EQ(find_database_error_log(places), program / "data" / "host1.err");
  // Nor a link, which the database server's user could point at any file of root's.
  write_text(dir / "root-only" / "shadow", "secret\n");
  fs::create_symlink(dir / "root-only" / "shadow", dir / "linked.err");
  places.server = ServerLogSetting{(dir / "linked.err").string(), "/ignored"};
  EXPECT_EQ(find_database_error_log(places), program / "data" / "host1.err");

  // Without a computer name only the listed .err files are candidates; with one that
  // could leave the folder, the same.
  for (const char* name : {"", "..", "a/b"}) {
    places.host_name = name;
    EXPECT_EQ(find_database_error_log(places), program / "data" / "aa.err") << name;
  }
}

TEST(DatabaseLogPlaces, NoneFound) {
  test::TempDir dir;
  DatabaseLogPlaces places;
  places.program_dirs = {dir / "mysql"};
  places.host_name = "host1";
  places.system_log = dir / "error.log";
  EXPECT_EQ(find_database_error_log(places), std::nullopt);
  // A server that logs to the journal names no file.
  places.server = ServerLogSetting{"", "/var/lib/mysql/"};
  EXPECT_EQ(database_log_candidates(places).size(), 2u);
  EXPECT_EQ(find_database_error_log(places), std::nullopt);
}

}  // namespace
}  // namespace zentrix::infra
