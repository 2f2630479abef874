/*
 * Tests the steps that turn an unpacked MySQL or MariaDB folder into a running server with a root
 * password: reading a version, waiting for a port, extending PATH, extracting the zip, composing
 * my.cnf and the set-up as a whole. The plain tests call one function with fixed inputs, while
 * PathSnippet and ServerSetup point the code at temporary directories through environment
 * variables. ServerSetup starts a real server on a fixed port, so it needs a network namespace of
 * its own and has to stop that server through its pid file after the test.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <zip.h>

#include <cstring>
#include <filesystem>

#include "clients/mysql_client.h"
#include "installer/mysql_setup.h"
#include "os/file.h"
#include "os/subprocess.h"
#include "support/child_process.h"
#include "support/mysql_program_folder.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MysqlVersion, TakesTheServerReleaseFromTheClientsOutput) {
  struct Case {
    const char* output;
    std::optional<std::string> version;
  };
  // The first number with three parts wins, wherever it stands. 15.1 and the 10.11 in a folder
  // name have two parts and are passed over, a folder named mysql-8.4.1 beats the later 8.0.36,
  // and the suffix after 8.0.36-0ubuntu is cut off.
  for (const auto& c : std::vector<Case>{
           {"mysql  Ver 15.1 Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64) using  EditLine wrapper\n",
            "10.11.19"},
           {"mysql  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)\n", "8.0.36"},
           {"/usr/local/mysql-8.4.1/bin/mysql  Ver 8.0.36 for Linux on x86_64\n", "8.4.1"},
           {"/usr/local/mysql-10.11/bin/mysql  Ver 15.1 Distrib 10.11.19-MariaDB, for debian-linux-gnu\n", "10.11.19"},
           {"mysql .5 Ver 8.0.36-0ubuntu0.22.04.1 for Linux\n", "8.0.36"},
           {"mysql  Ver unknown\n", std::nullopt},
       }) {
    EXPECT_EQ(mysql_version_from_output(c.output), c.version) << c.output;
  }
}

TEST(PortWait, ProbesUntilTheDeadlineOrTheFirstSuccess) {
  int probes = 0;
  // A zero timeout still gives one probe, so the probe has to come before the deadline check. The
  // lambda counts the call and then yields false through the comma operator.
  EXPECT_FALSE(wait_for_port([&] { return ++probes, false; }, 0ms, 1ms));
  EXPECT_EQ(probes, 1);

  probes = 0;
  // The third probe succeeds and has to end the wait at once; otherwise the test would sit here
  // for ten minutes.
  EXPECT_TRUE(wait_for_port([&] { return ++probes == 3; }, 10min, 1ms));
  EXPECT_EQ(probes, 3);

  probes = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_for_port([&] { return ++probes, false; }, 50ms, 10ms));
  // Only lower bounds are checked, because a busy machine may sleep longer than asked: 50 ms at 10
  // ms steps allows about five probes, but two are enough to show repetition.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_GE(probes, 2);
}

class PathSnippet : public ::testing::Test {
 protected:
  // What a login shell's PATH becomes with the snippet read.
  std::string login_path() const {
    os::Command sh;
    sh.description = "sh";
    // The snippet's path is passed as $1, so it needs no quoting inside the script; the second
    // "sh" fills $0.
    sh.argv = {"sh", "-c", ". \"$1\"; printf %s \"$PATH\"", "sh", profile_snippet_path().string()};
    sh.env = {{"PATH", "/usr/bin:/bin"}};
    auto out = os::run_command(sh);
    EXPECT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error().message);
    return out ? out->stdout_text : "";
  }

  // Declared before profile_, whose initialiser uses its path; destruction runs the other way
  // round, so the variable's guard goes before the directory.
  test::TempDir dir_;
  test::ScopedEnv profile_{std::string(kProfileDirEnv), dir_.path().string()};
};

TEST_F(PathSnippet, AddsEachFolderOnceAndNeverRewritesPath) {
  add_to_machine_path("/usr/local/mysql/bin");
  // A trailing slash names the same folder and must not give a second entry. The apostrophe in the
  // next path has to survive the quoting inside the snippet.
  add_to_machine_path("/usr/local/mysql/bin/");
  add_to_machine_path("/opt/it's here/bin");
  EXPECT_EQ(login_path(), "/usr/bin:/bin:/usr/local/mysql/bin:/opt/it's here/bin");
  // The file is compared as well as the resulting PATH: a repeated entry in the snippet could stay
  // hidden if the shell code skips folders that are already there.
  const std::string once = test::read_text(profile_snippet_path());
  add_to_machine_path("/opt/it's here/bin");
  EXPECT_EQ(test::read_text(profile_snippet_path()), once);
}

TEST_F(PathSnippet, LeavesAShellThatAlreadyHasTheFolderAsItIs) {
  add_to_machine_path("/usr/bin");
  EXPECT_EQ(login_path(), "/usr/bin:/bin");
}

TEST_F(PathSnippet, LeavesASnippetItCannotReadAlone) {
  // A directory in the file's place makes reading fail even for root, whom permission bits would
  // not stop.
  fs::create_directories(profile_snippet_path());
  add_to_machine_path("/usr/local/mysql/bin");
  EXPECT_TRUE(fs::is_directory(profile_snippet_path()));
}

// A zip with everything under one top folder, and members that try to leave it.
fs::path server_zip(const fs::path& dir) {
  const fs::path zip = dir / "mysql-8.4.1-linux.zip";
  int err = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  auto add = [&](const char* name, const char* data) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only at
    // zip_close. The data must live until then, which string literals do.
    zip_source_t* s = zip_source_buffer(z, data, std::strlen(data), 0);
    EXPECT_GE(zip_file_add(z, name, s, ZIP_FL_ENC_UTF_8), 0) << name;
  };
  zip_dir_add(z, "mysql-8.4.1/", ZIP_FL_ENC_UTF_8);
  zip_dir_add(z, "mysql-8.4.1/bin/", ZIP_FL_ENC_UTF_8);
  add("mysql-8.4.1/bin/mysqld", "server");
  add("mysql-8.4.1/share/errmsg.sys", "messages");
  // Seen from the target root/mysql, this member would land in root/escaped.txt. The next one
  // would land in escaped2.txt beside root once its top folder is dropped, or inside root if it is
  // not, so the test looks in both places.
  add("../escaped.txt", "out");
  add("mysql-8.4.1/../../escaped2.txt", "out");
  // The archive is written to disk here; until this call the members are only queued.
  EXPECT_EQ(zip_close(z), 0);
  return zip;
}

TEST(ServerArchive, DropsTheTopFolderAndSkipsMembersThatLeaveTheTarget) {
  test::TempDir dir;
  const fs::path zip = server_zip(dir.path());
  const fs::path target = dir / "root" / "mysql";
  // An empty optional means success, so members that are skipped do not turn the extraction into a
  // failure.
  ASSERT_EQ(extract_mysql_zip(zip, target), std::nullopt);
  EXPECT_EQ(test::read_text(target / "bin" / "mysqld"), "server");
  EXPECT_EQ(test::read_text(target / "share" / "errmsg.sys"), "messages");
  EXPECT_FALSE(fs::exists(target / "mysql-8.4.1"));
  EXPECT_FALSE(fs::exists(dir / "root" / "escaped.txt"));
  EXPECT_FALSE(fs::exists(dir / "escaped2.txt"));
  EXPECT_FALSE(fs::exists(dir / "root" / "escaped2.txt"));

  test::write_text(dir / "broken.zip", "not an archive");
  const auto broken = extract_mysql_zip(dir / "broken.zip", target);
  ASSERT_TRUE(broken);
  // The message carries the archive's file name without its directory, followed by the reason.
  EXPECT_TRUE(broken->starts_with("extract broken.zip: ")) << *broken;
}

TEST(ServerConfig, ListensOnLoopbackOnlyUntilRootHasAPassword) {
  const std::string first = mysql_config_text("/usr/local/mysql", "root", true);
  EXPECT_EQ(first,
            "[mysqld]\nbasedir=/usr/local/mysql\ndatadir=/usr/local/mysql/data\nport=3306\n"
            "socket=/usr/local/mysql/data/mysqld.sock\npid-file=/usr/local/mysql/data/mysqld.pid\n"
            "tmpdir=/usr/local/mysql/tmp\nuser=root\nbind-address=127.0.0.1\n"
            "[client]\nport=3306\nsocket=/usr/local/mysql/data/mysqld.sock\n");
  // Without the bind-address line the server falls back to its own default address, which is
  // wanted once root has a password.
  const std::string last = mysql_config_text("/usr/local/mysql", "root", false);
  EXPECT_EQ(last.find("bind-address"), std::string::npos);
}

// The server set-up against Debian's MariaDB behind a program folder of the test's own,
// on the fixed port inside a network namespace of the test's own.
class ServerSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = test::mariadb_programs_missing();
    ZENTRIX_REQUIRE_HOST(missing.empty(), missing);
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    test::build_mysql_program_folder(folder_);
  }

  void TearDown() override {
    // The detached server outlives the call that started it: stop it by its pid.
    const fs::path pid_file = folder_ / "data" / "mysqld.pid";
    // No pid file means no server was left running, as after the tests where the set-up refuses.
    if (!fs::exists(pid_file)) return;
    const int pid = std::atoi(test::read_text(pid_file).c_str());
    // atoi gives 0 for text that is not a number, and kill with pid 0 would signal the test's own
    // process group.
    if (pid > 0) ::kill(pid, SIGTERM);
    // Both conditions matter: the next test needs the port free, and the temporary folder must not
    // be removed while the server still writes to it.
    EXPECT_TRUE(test::wait_until([&] { return !mysql_port_open() && !fs::exists(pid_file); }, 60s));
  }

  // Hands the failure back instead of asserting, as one caller expects the login to be refused.
  static Result<clients::MySqlConnection> login(const std::string& password) {
    clients::MySqlOptions o;
    o.host = "127.0.0.1";
    o.port = kMysqlPort;
    o.user = "root";
    o.password = password;
    return clients::MySqlConnection::connect(o);
  }

  test::TempDir dir_;
  fs::path folder_ = dir_ / "mysql";
  test::ScopedEnv unit_dir_{std::string(kUnitDirEnv), (dir_ / "units").string()};
};

TEST_F(ServerSetup, InitialisesStartsAndLocksAFreshFolder) {
  // The quote and the backslash must survive being placed in an SQL string; the password itself is
  // n3w'pass\word.
  ASSERT_EQ(configure_mysql_install(folder_, "n3w'pass\\word"), std::nullopt);
  EXPECT_TRUE(fs::exists(folder_ / "install-db-ran"));
  EXPECT_TRUE(mysql_port_open());

  EXPECT_FALSE(login(""));
  auto root = login("n3w'pass\\word");
  ASSERT_TRUE(root) << root.error().to_string();
  // Counts root accounts for all host parts, so one left with an empty password under another host
  // would show even though the login above was refused.
  auto without = root->query("SELECT COUNT(*) FROM mysql.user WHERE User = 'root' AND Password = ''");
  ASSERT_TRUE(without) << without.error().to_string();
  EXPECT_EQ(without->rows.at(0).text(0), "0");
  // Restarted with the final configuration.
  EXPECT_EQ(test::read_text(folder_ / "my.cnf").find("bind-address"), std::string::npos);
  auto bound = root->query("SELECT @@bind_address");
  ASSERT_TRUE(bound) << bound.error().to_string();
  EXPECT_TRUE(bound->rows.at(0).is_null(0) || bound->rows.at(0).text(0).empty()) << bound->rows.at(0).text(0);
}

// Whatever already answers on the port is someone else's server: its root password is
// not set and it is not shut down; nothing of the new folder is written.
TEST_F(ServerSetup, RefusesWhileAnotherServerAnswersOnThePort) {
  // Takes the port before the set-up runs, so the refusal must come from finding the port
  // answered.
  auto other = test::start_listener(kMysqlPort);
  ASSERT_TRUE(other.started());
  EXPECT_EQ(configure_mysql_install(folder_, "pw"),
            "Another database server already answers on 127.0.0.1:3306. A new MySQL cannot take its port: stop that "
            "server, or connect to it as an existing database instead.");
  // Neither the configuration nor the initialisation marker exists, which shows that the port is
  // checked before the folder is touched.
  EXPECT_FALSE(fs::exists(folder_ / "my.cnf"));
  EXPECT_FALSE(fs::exists(folder_ / "install-db-ran"));
  EXPECT_TRUE(other.running());
}

TEST_F(ServerSetup, KeepsTheDataOfAFolderThatHasSome) {
  const auto template_dir = test::peer_env("ZENTRIX_TEST_MYSQL_TEMPLATE");
  ZENTRIX_REQUIRE_HOST(template_dir.has_value(), "ZENTRIX_TEST_MYSQL_TEMPLATE (peer_start_mariadb)");
  fs::copy(*template_dir, folder_ / "data", fs::copy_options::recursive);
  // The server treats a subdirectory of its data directory as a database, so an empty one is
  // enough for SHOW DATABASES to list it.
  fs::create_directories(folder_ / "data" / "kept_db");

  ASSERT_EQ(configure_mysql_install(folder_, "pw-2"), std::nullopt);
  // Existing data means the initialisation step is skipped, yet the new root password is still
  // set, as the login below shows.
  EXPECT_FALSE(fs::exists(folder_ / "install-db-ran"));
  auto root = login("pw-2");
  ASSERT_TRUE(root) << root.error().to_string();
  auto dbs = root->query("SHOW DATABASES LIKE 'kept_db'");
  ASSERT_TRUE(dbs);
  EXPECT_EQ(dbs->rows.size(), 1u);
}

TEST_F(ServerSetup, FindsTheFolderAndItsVersion) {
  const test::ScopedEnv root("ZENTRIX_MYSQL_PROGRAM_ROOT", dir_.path().string());
  // Two decoys beside the real folder: one has a fitting name but no programs in bin, the other
  // has a name that does not fit.
  fs::create_directories(dir_ / "mysql-empty" / "bin");
  fs::create_directories(dir_ / "other" / "bin");
  EXPECT_EQ(find_mysql_install_dir(), folder_);
  const auto version = installed_mysql_version();
  ASSERT_TRUE(version);
  // Only the major version is pinned, since the host's MariaDB package decides the rest.
  EXPECT_TRUE(version->starts_with("10.")) << *version;
}

TEST_F(ServerSetup, NamesAFolderWithoutAServer) {
  // The folder is not created at all; the failure names the bin directory that was searched.
  const auto failure = configure_mysql_install(dir_ / "empty", "pw");
  EXPECT_EQ(failure, "mysqld not found under " + (dir_ / "empty" / "bin").string());
}

}  // namespace
}  // namespace zentrix::installer
