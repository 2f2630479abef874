/*
 * Checks how a Docker Compose deployment is read into an ExistingSite and how found values are
 * merged into the configuration. Volume lines give host paths, host paths give the log and data
 * folders, and env files give the database credentials. Tables cover the path steps, then
 * read_existing_site runs on a whole directory tree. The update functions are tested last: they
 * change a field and append a ConfigChange to a list the caller owns.
 */
#include "existing_site/site_scan.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace zentrix::existing_site {
namespace {

using test::write_text;
namespace fs = std::filesystem;

TEST(VolumeHostPaths, BindMountsOnly) {
  // Relative paths, named volumes, the bare root and entries without a container part give
  // nothing. The colon after a drive letter is no separator, so "C:/Site/logs:/logs:rw" gives
  // "C:/Site/logs". Trailing slashes are cut, which lets two spellings of one folder compare
  // equal.
  const struct {
    const char* line;
    std::vector<std::string> paths;
  } cases[] = {
      {"      - ./data:/var/lib/mysql", {}},
      {"      - /srv/zelv-site/data:/data", {"/srv/zelv-site/data"}},
      {"      - C:/Site/logs:/logs:rw", {"C:/Site/logs"}},
      {"      - \"C:\\Site\\data\\uploads:/uploads\"", {"C:\\Site\\data\\uploads"}},
      {"        source: /srv/zelv-site/data/", {"/srv/zelv-site/data"}},
      {"        source: 'C:\\Site\\logs\\'", {"C:\\Site\\logs"}},
      {"      - source: /srv/zelv-site/data", {}},
      {"      - /:/x", {}},
      {"      - /srv/only-host", {}},
      {"      - mysql-data:/var/lib/mysql", {}},
      {"      - zelv", {}},
      {"    image: /not/a/volume:tag", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(volume_host_paths(c.line), c.paths) << c.line;
}

TEST(DataFolder, FirstHostPathWithADataComponent) {
  // A whole path component must equal "data" in any case, so "mydata" and "database" do not count.
  // The path is cut after the first match: "/mnt/DATA/x/data" gives "/mnt/DATA". Backslashes
  // become slashes, but the case of the letters is kept.
  const struct {
    std::vector<std::string> paths;
    std::optional<std::string> folder;
  } cases[] = {
      {{"C:\\Site\\data\\uploads"}, "C:/Site/data"},
      {{"/srv/Data"}, "/srv/Data"},
      {{"D:\\Backups\\database"}, std::nullopt},
      {{"/srv/logs", "/mnt/DATA/x/data"}, "/mnt/DATA"},
      {{"/srv/mydata", "/srv/x"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(data_folder_of(c.paths), c.folder) << ::testing::PrintToString(c.paths);
}

TEST(ExistingSite, InventoryOfAComposeDeployment) {
  test::TempDir dir;
  const fs::path compose = dir / "docker-compose.yml";
  write_text(compose,
             "services:\n"
             "  db:\n"
             "    volumes:\n"
             "      - ./init:/docker-entrypoint-initdb.d\n"
             "      - /srv/zelv-site/Data/mysql:/var/lib/mysql\n"
             "      - /srv/zelv-site/logs/db:/var/log/mysql\n"
             // Another program's log folder inside a shared one: not taken as a log source.
             "      - /var/log/mysql:/var/log/host-mysql\n"
             "  web:\n"
             "    env_file: [env/general.env, env/database.env]\n"
             "    volumes:\n"
             "      - type: bind\n"
             "        source: /srv/zelv-site/logs/db/\n"
             "        target: /logs\n"
             "      - /srv/zelv-site/LOGS:/more\n");
  write_text(dir / "env" / "general.env", "zelv.server.ip=10.0.0.2\n");
  write_text(dir / "env" / "database.env",
             "spring.datasource.username=zelv\nspring.datasource.password=\"pw\"\n");
  // A directory among the env files must not show up in the list.
  fs::create_directories(dir / "env" / "archive");

  const ExistingSite site = read_existing_site(compose.string());
  EXPECT_EQ(site.compose_path, compose.string());
  // The list is in name order, although the Compose file mentions general.env first.
  EXPECT_EQ(site.env_files, (std::vector<fs::path>{dir / "env" / "database.env", dir / "env" / "general.env"}));
  EXPECT_EQ(site.general_env, dir / "env" / "general.env");
  // The db log folder is mounted twice, once with a trailing slash, and appears once. LOGS comes
  // first because capitals sort before small letters.
  EXPECT_EQ(site.log_folders, (std::vector<std::string>{"/srv/zelv-site/LOGS", "/srv/zelv-site/logs/db"}));
  // Cut from "/srv/zelv-site/Data/mysql", the mount of the database.
  EXPECT_EQ(site.data_folder, "/srv/zelv-site/Data");
  EXPECT_EQ(site.db_username, "zelv");
  // The quotes around the value in the env file are not part of the password.
  EXPECT_EQ(site.db_password, "pw");
}

TEST(ExistingSite, NothingReadableLeavesEverythingEmpty) {
  test::TempDir dir;
  // Even the parent directory is absent here; the call must return an empty result and not throw.
  const ExistingSite site = read_existing_site((dir / "absent" / "docker-compose.yml").string());
  EXPECT_TRUE(site.env_files.empty());
  EXPECT_TRUE(site.log_folders.empty());
  EXPECT_FALSE(site.general_env);
  EXPECT_FALSE(site.data_folder);
  EXPECT_FALSE(site.db_username);
  EXPECT_FALSE(site.db_password);

  // A general.env that is a folder is no env file; empty credentials stay unset.
  write_text(dir / "docker-compose.yml", "services: {}\n");
  fs::create_directories(dir / "env" / "general.env");
  // A key with an empty value must leave the optional unset, so callers can tell "not found" by
  // the optional alone.
  write_text(dir / "env" / "database.env", "spring.datasource.username=\n");
  const ExistingSite bare = read_existing_site((dir / "docker-compose.yml").string());
  EXPECT_EQ(bare.env_files, (std::vector<fs::path>{dir / "env" / "database.env"}));
  EXPECT_FALSE(bare.general_env);
  EXPECT_FALSE(bare.db_username);
}

// A refused data folder changes nothing and records nothing.
TEST(DataFolder, ARefusedFolderChangesNothing) {
  std::vector<ConfigChange> changes;
  // Starts with a value so that a refused path overwriting or clearing it would be noticed.
  std::optional<std::string> data_path = "/srv/zelv-site/data";
  for (const char* refused : {"/", "relative/data", "/srv/../data"}) update_data_path_field(changes, data_path, refused);
  EXPECT_EQ(data_path, "/srv/zelv-site/data");
  EXPECT_TRUE(changes.empty());
}

TEST(ConfigFieldUpdate, RecordsOnlyRealChanges) {
  std::vector<ConfigChange> changes;
  std::string server_ip = "10.0.0.1";
  // An empty new value means nothing was found and keeps the old one; an equal value is no change
  // either.
  update_config_field(changes, "server_ip", server_ip, "");
  update_config_field(changes, "server_ip", server_ip, "10.0.0.1");
  EXPECT_TRUE(changes.empty());
  update_config_field(changes, "server_ip", server_ip, "10.0.0.9");
  EXPECT_EQ(server_ip, "10.0.0.9");

  std::optional<std::string> data_path;
  // Empty input leaves an unset path unset and does not turn it into an empty string.
  update_data_path_field(changes, data_path, "");
  EXPECT_FALSE(data_path);
  update_data_path_field(changes, data_path, "/srv/zelv-site/data");
  EXPECT_EQ(data_path, "/srv/zelv-site/data");
  // Records follow the order of the calls. A path that was unset before is recorded with an empty
  // old value, and its field name comes from update_data_path_field itself.
  EXPECT_EQ(changes, (std::vector<ConfigChange>{{"server_ip", "10.0.0.1", "10.0.0.9"},
                                                {"zelv_data_path", "", "/srv/zelv-site/data"}}));
}

}  // namespace
}  // namespace zentrix::existing_site
