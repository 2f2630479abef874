// `backup --upload` against a real database server and the cloud fake: an upload that
// fails after the archive was written is a failed command, not a silent local backup.

#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands.h"
#include "config/store.h"
#include "support/cloud_fake.h"
#include "support/mariadb_server.h"
#include "support/test_env.h"

namespace zentrix::cli {
namespace {

TEST(BackupUploadFlag, ExitsOneWhenTheArchiveWasNotUploaded) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_MYSQL_TEMPLATE");
  test::TempBaseDir base;
  auto server = test::MariaDbServer::start();
  ASSERT_TRUE(server);
  server->exec("CREATE DATABASE shop");
  server->exec("CREATE TABLE shop.t1 (id INT PRIMARY KEY)");
  test::change_config([&](config::ZentrixConfig& c) {
    server->configure(c);
    c.hospital_code = "H1";
  });
  test::CloudFake cloud;
  ASSERT_TRUE(cloud.install_key("H1"));
  auto endpoints = cloud.endpoints();

  const BackupArgs upload{BackupFull{}, false, true};
  std::ostringstream out, err;
  EXPECT_EQ(backup_command(Console{out, err, false, false}, upload), 0) << err.str();
  EXPECT_NE(out.str().find("Backup completed!"), std::string::npos);

  cloud.inject(test::CloudFault::fail("POST", "/upload/storage/v1/", 500));
  std::ostringstream out2, err2;
  EXPECT_EQ(backup_command(Console{out2, err2, false, false}, upload), 1);
  EXPECT_NE(out2.str().find("Backup completed!"), std::string::npos);
  EXPECT_TRUE(err2.str().starts_with("Error: Backup H1-ZELV-")) << err2.str();
  EXPECT_TRUE(err2.str().ends_with(" was saved locally but not uploaded.\n")) << err2.str();

  // With cloud backups switched off the upload is refused before anything is dumped.
  test::change_config([](config::ZentrixConfig& c) { c.backup_enabled = false; });
  std::ostringstream out3, err3;
  EXPECT_EQ(backup_command(Console{out3, err3, false, false}, upload), 1);
  EXPECT_EQ(out3.str(), "");
  EXPECT_EQ(err3.str(),
            "Error: --upload needs cloud backups, and they are switched off on this server (Enable Cloud Backups).\n");
}

}  // namespace
}  // namespace zentrix::cli
