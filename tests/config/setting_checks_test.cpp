// The one check of the values zentrix.toml may hold: each setting's rule, the defaults and
// the test folders passing, only changed values looked at, the daemon's key kept, and the
// file writers running it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>

#include "config/setting_checks.h"
#include "config/store.h"
#include "os/paths.h"
#include "support/test_env.h"

namespace zentrix::config {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string key;
  std::string value;
  std::optional<std::string> problem;  // none: taken
};

void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(setting_problem(c.key, c.value), c.problem) << c.key << " = " << c.value;
}

constexpr const char* kNotAbsolute = "is not an absolute path";
constexpr const char* kDotDot = "contains \"..\"";
constexpr const char* kRoot = "is the root folder";
constexpr const char* kNotNormal = "is not in normal form (it has an empty or \".\" part)";

TEST(SettingChecks, PathSettingsAreAbsoluteNormalAndOutsideTheSystemsFolders) {
  test::TempBaseDir base;
  std::vector<Case> cases;
  for (const char* key : {"jars_dir", "jres_dir", "brindle_dir", "native_logs_dir", "zelv_data_path", "docker_log_dirs",
                          "lan.path", "gcs_credentials_path"}) {
    const std::string k = key;
    cases.insert(cases.end(), {
        {k, "/srv/zelv/x", std::nullopt},
        {k, "/srv/zelv/x/", std::nullopt},
        {k, "/srv/zelv/..x/y", std::nullopt},
        {k, "/", kRoot},
        {k, "//", kRoot},
        {k, "../../etc", kNotAbsolute},
        {k, "relative/dir", kNotAbsolute},
        {k, "/srv/../etc", kDotDot},
        {k, "/srv/x/..", kDotDot},
        {k, "/srv//x", kNotNormal},
        {k, "/srv/./x", kNotNormal},
        {k, "/etc", "lies in the system folder /etc"},
        {k, "/etc/cron.d", "lies in the system folder /etc"},
        {k, "/root/.ssh", "lies in the system folder /root"},
        {k, "/usr/local/lib", "lies in the system folder /usr"},
        {k, "/lib64/x", "lies in the system folder /lib64"},
        {k, "/proc/self", "lies in the system folder /proc"},
        {k, "/run/zelv", "lies in the system folder /run"},
        {k, "/dev/shm/x", "lies in the system folder /dev"},
        {k, "/etcetera/x", std::nullopt},
    });
  }
  // An optional folder left empty is "not set"; a folder override given empty is not a folder.
  cases.insert(cases.end(), {{"lan.path", "", std::nullopt},
                             {"gcs_credentials_path", "", std::nullopt},
                             {"docker_compose_path", "", std::nullopt},
                             {"jars_dir", "", kNotAbsolute},
                             {"native_logs_dir", "", kNotAbsolute}});
  expect_cases(cases);
}

TEST(SettingChecks, LinksAreFollowedAsTheyResolveToday) {
  test::TempBaseDir base;
  test::TempDir dir;
  fs::create_directory_symlink("/", dir / "to-root");
  fs::create_directory_symlink("/etc", dir / "to-etc");
  expect_cases({
      {"native_logs_dir", (dir / "to-root").string(), "leads to the root folder through a link"},
      {"jars_dir", (dir / "to-etc" / "jars").string(), "leads through a link into the system folder /etc"},
      {"docker_compose_path", (dir / "to-etc" / "compose.yml").string(),
       "leads through a link into the system folder /etc"},
      {"jars_dir", (dir / "jars").string(), std::nullopt},
  });
}

TEST(SettingChecks, TheComposeFileIsAComposeFileOutsideTheRootFolder) {
  test::TempBaseDir base;
  expect_cases({
      {"docker_compose_path", "/opt/zelv/docker/docker-compose.yml", std::nullopt},
      {"docker_compose_path", "/srv/site/docker-compose.yaml", std::nullopt},
      {"docker_compose_path", "/srv/site/compose.yml", std::nullopt},
      {"docker_compose_path", "/srv/site/compose.yaml", std::nullopt},
      {"docker_compose_path", "/home/zelv/.bashrc",
       "does not name a compose file (docker-compose.yml, docker-compose.yaml, compose.yml, compose.yaml)"},
      {"docker_compose_path", "/srv/site/docker-compose.yml.bak",
       "does not name a compose file (docker-compose.yml, docker-compose.yaml, compose.yml, compose.yaml)"},
      {"docker_compose_path", "/srv/site/",
       "does not name a compose file (docker-compose.yml, docker-compose.yaml, compose.yml, compose.yaml)"},
      {"docker_compose_path", "/docker-compose.yml", "lies in the root folder"},
      {"docker_compose_path", "/etc/profile.d/compose.yml", "lies in the system folder /etc"},
      {"docker_compose_path", "docker-compose.yml", kNotAbsolute},
  });
}

// Log files under these folders are served to API clients: none may lie above the base
// folder, where the configuration, the key file and the env files live (the base folder
// itself is served by name and ending anyway).
TEST(SettingChecks, AServedLogFolderNeverLiesAboveTheBaseFolder) {
  // One level below the test's folder: the folder above it is no shared folder.
  test::TempDir outer;
  test::ScopedEnv base_env("ZENTRIX_BASE_DIR", (outer / "base").string());
  const fs::path b = outer / "base";
  fs::create_directories(b);
  const std::string holds = "lies above the base folder, where the installation keeps its secrets";
  expect_cases({
      {"native_logs_dir", (b / "logs").string(), std::nullopt},
      {"native_logs_dir", b.parent_path().string(), holds},
      {"native_logs_dir", b.parent_path().string() + "/", holds},
      // A compose file there is taken; its folder is then no log source.
      {"docker_compose_path", (b.parent_path() / "docker-compose.yml").string(), std::nullopt},
      {"docker_compose_path", (b / "deploy" / "docker-compose.yml").string(), std::nullopt},
      // Only the served folders: the JARs may go anywhere a folder may.
      {"jars_dir", b.parent_path().string(), std::nullopt},
  });
  test::TempDir dir;
  fs::create_directory_symlink(b.parent_path(), dir / "above-base");
  EXPECT_EQ(log_folder_problem(dir / "above-base"), holds);
  // The compose folder is never the base folder: compose's env folder would be the one the
  // native services start with, and compose would read beside the program's records.
  fs::create_directory_symlink(b, dir / "to-base");
  const std::string in_base =
      "lies in the base folder, where the program keeps its own records and the native services' env files";
  for (const fs::path& compose : {b / "docker-compose.yml", b / "compose.yaml", dir / "to-base" / "docker-compose.yml"}) {
    EXPECT_EQ(setting_problem("docker_compose_path", compose.string()), in_base) << compose;
  }
  EXPECT_EQ(log_folder_problem(b / "logs"), std::nullopt);
}

// Folders whose files are served are never the folders many programs and users share,
// as written or through a link.
TEST(SettingChecks, AServedFolderIsNeverASharedFolder) {
  test::TempBaseDir base;
  test::TempDir dir;
  fs::create_directory_symlink("/var", dir / "to-var");
  const auto shared = [](const char* folder) { return fmt::format("is {}, which holds other programs' or users' files", folder); };
  std::vector<Case> cases;
  for (const char* key : {"native_logs_dir", "docker_log_dirs", "zelv_data_path"}) {
    for (const char* folder : {"/var", "/var/log", "/var/lib", "/var/spool", "/var/cache", "/var/backups", "/var/mail",
                               "/var/tmp", "/tmp", "/home", "/srv", "/opt", "/mnt", "/media"}) {
      cases.push_back({key, folder, shared(folder)});
    }
    cases.push_back({key, "/var/log/", shared("/var/log")});
    cases.push_back({key, (dir / "to-var").string(),
                     "leads through a link to /var, which holds other programs' or users' files"});
    cases.push_back({key, "/var/log/zelv", std::nullopt});
    cases.push_back({key, "/srv/zelv-data", std::nullopt});
  }
  // The compose file may not lie in one itself; its folder is served as a log source.
  cases.push_back({"docker_compose_path", "/var/log/docker-compose.yml",
                   "lies in a folder that is /var/log, which holds other programs' or users' files"});
  cases.push_back({"docker_compose_path", "/home/docker-compose.yml",
                   "lies in a folder that is /home, which holds other programs' or users' files"});
  expect_cases(cases);
}

// Inside a shared folder the folders are other programs' and users': a served folder there
// is taken only below the base folder, in a folder named for the program or on a disk or
// site of the hospital's own, as written and as its links resolve, at the save and where
// logs are served.
TEST(SettingChecks, AServedFolderInsideASharedFolderIsTheProgramsOwn) {
  test::ScopedEnv base_env("ZENTRIX_BASE_DIR", "/srv/hospital/base");
  test::TempDir dir;
  fs::create_directory_symlink("/var/log/apt", dir / "to-apt");
  fs::create_directory_symlink("/var/lib/zelv-data", dir / "to-data");
  const auto foreign = [](const char* shared) {
    return fmt::format("lies in {}, among other programs' or users' files (there only a folder named zelv... or "
                       "zentrix..., such as {}/zelv, or one inside it is served)",
                       shared, shared);
  };
  std::vector<Case> cases;
  for (const char* key : {"native_logs_dir", "docker_log_dirs", "zelv_data_path"}) {
    for (const auto& [folder, shared] : std::initializer_list<std::pair<const char*, const char*>>{
             {"/var/log/apt", "/var/log"},
             {"/var/log/mysql", "/var/log"},
             {"/var/lib/mysql", "/var/lib"},
             {"/var/lib/mysql/zelv", "/var/lib"},
             {"/home/alice", "/home"},
             {"/home/alice/Documents", "/home"},
             {"/var/www/html", "/var/www"},
         }) {
      cases.push_back({key, folder, foreign(shared)});
    }
    // A disk mounted in /mnt or /media holds the hospital's data below its own folder, and
    // /srv a site's: taken there, the trust rule deciding who may change them.
    cases.push_back({key, "/mnt/data",
                     "lies directly in /mnt: a folder at least 2 levels below it, such as /mnt/<disk>/zelv, or one "
                     "named zelv... is served"});
    cases.push_back({key, "/media/pacs",
                     "lies directly in /media: a folder at least 2 levels below it, such as /media/<disk>/zelv, or "
                     "one named zelv... is served"});
    cases.push_back({key, "/srv/hospital", "lies above the base folder, where the installation keeps its secrets"});
    for (const char* folder : {"/srv/zelv", "/srv/ZelvData", "/opt/zelv", "/opt/zelv/docker/logs", "/var/log/zelv",
                               "/var/lib/zelv-data", "/mnt/zelv/data", "/home/zelv/logs", "/data/pacs", "/etcetera/x",
                               "/mnt/data/zelv", "/mnt/data/pacs", "/media/pacs/zelv", "/srv/site/data", "/srv/Data",
                               "/srv/logs"}) {
      cases.push_back({key, folder, std::nullopt});
    }
    cases.push_back({key, (dir / "to-apt").string(),
                     "leads through a link to /var/log/apt, which " + foreign("/var/log")});
  }
  // The base folder's own logs folder, the native services' by default.
  for (const char* folder : {"/var/lib/zelv-zentrix/logs", "/srv/hospital/base/logs"}) {
    cases.push_back({"native_logs_dir", folder, std::nullopt});
  }
  expect_cases(cases);
  // Asked again where logs are served: a value stored by an earlier version is no log source.
  EXPECT_EQ(log_folder_problem("/var/log/apt"), foreign("/var/log"));
  EXPECT_EQ(log_folder_problem(dir / "to-apt"), "leads through a link to /var/log/apt, which " + foreign("/var/log"));
  EXPECT_EQ(data_folder_problem("/home/alice"), "it " + foreign("/home"));
}

// The data folder is served whole to the LAN (no login, folder listings) and every served
// folder is read by the log routes: none is the base folder, where the installation keeps
// its records, env files and secrets, nor inside it, nor above it, as written and as links
// resolve; the base folder of an installation run as root counts by its name wherever this
// run's base folder is. Only the native services' logs may stay in its logs folder (their
// default).
TEST(SettingChecks, AServedFolderStandsApartFromTheBaseFolder) {
  test::TempDir outer;
  const fs::path b = outer / "base";
  test::ScopedEnv base_env("ZENTRIX_BASE_DIR", b.string());
  fs::create_directories(b / "logs");
  fs::create_directories(b / "env");
  test::TempDir dir;
  fs::create_directory_symlink(b, dir / "to-base");
  fs::create_directory_symlink(b / "env", dir / "to-env");
  const std::string kept = ", where the installation keeps its records and secrets";
  const std::string is_base = "is the program's base folder" + kept;
  const auto in = [&](const fs::path& base) { return "lies in the program's base folder " + base.string() + kept; };
  const std::string above = "lies above the base folder, where the installation keeps its secrets";
  const std::string only_logs = " (only its logs folder may be chosen)";
  const fs::path root_base = "/var/lib/zelv-zentrix";
  struct Row {
    fs::path folder;
    std::optional<std::string> served;  // zelv_data_path, docker_log_dirs
    std::optional<std::string> logs;    // native_logs_dir
  };
  const std::vector<Row> rows = {
      {b, is_base, is_base},
      {b / "env", in(b), in(b) + only_logs},
      {b / "logs", in(b), std::nullopt},
      {b / "logs" / "native", in(b), std::nullopt},
      {outer.path(), above, above},
      {dir / "to-base", "leads through a link to " + b.string() + ", which " + is_base,
       "leads through a link to " + b.string() + ", which " + is_base},
      {dir / "to-env", "leads through a link to " + (b / "env").string() + ", which " + in(b),
       "leads through a link to " + (b / "env").string() + ", which " + in(b) + only_logs},
      {root_base, is_base, is_base},
      {root_base / "env", in(root_base), in(root_base) + only_logs},
      {root_base / "logs", in(root_base), std::nullopt},
      {outer / "data", std::nullopt, std::nullopt},
  };
  std::vector<Case> cases;
  for (const Row& row : rows) {
    for (const char* key : {"zelv_data_path", "docker_log_dirs"}) cases.push_back({key, row.folder.string(), row.served});
    cases.push_back({"native_logs_dir", row.folder.string(), row.logs});
  }
  expect_cases(cases);
  // Asked again where the folder is used (the file server, the services' env files).
  EXPECT_EQ(data_folder_problem(b.string()), "it " + is_base);
  EXPECT_EQ(data_folder_problem(root_base.string()), "it " + is_base);
}

// The daemon runs the JVM from these folders, appends the services' logs and has docker
// run the compose file, all with its own rights: a folder another user owns or may write
// to on the way is refused at the save, naming what fails.
TEST(SettingChecks, FoldersTheDaemonRunsFromOrWritesIntoAreItsOwn) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to make a folder of another user");
  test::TempBaseDir base;
  test::TempDir dir;
  const fs::path evil = dir / "evil";
  fs::create_directories(evil / "jres");
  fs::create_directories(dir / "site" / "env");
  ASSERT_EQ(::chown(evil.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown((dir / "site" / "env").c_str(), 65534, 65534), 0);
  fs::create_directories(dir / "open");
  fs::permissions(dir / "open", fs::perms(0777));
  const std::string theirs = "lies where another user can change it: " + evil.string() +
                             " belongs to another user (uid 65534), not to root";
  std::vector<Case> cases;
  for (const char* key : {"jres_dir", "jars_dir", "brindle_dir", "native_logs_dir"}) {
    cases.push_back({key, (evil / "jres").string(), theirs});
    cases.push_back({key, (evil / "not-yet").string(), theirs});
    cases.push_back({key, (dir / "open" / "x").string(),
                     "lies where another user can change it: " + (dir / "open").string() +
                         " is writable by group or others (mode 777)"});
    cases.push_back({key, (dir / "mine").string(), std::nullopt});
  }
  cases.push_back({"docker_compose_path", (evil / "docker-compose.yml").string(), theirs});
  cases.push_back({"docker_compose_path", (dir / "site" / "docker-compose.yml").string(),
                   "lies where another user can change it: " + (dir / "site" / "env").string() +
                       " belongs to another user (uid 65534), not to root"});
  // A path that runs through a file is said as such: no other user is to blame.
  test::write_text(dir / "file", "");
  cases.push_back({"docker_compose_path", (dir / "file" / "docker-compose.yml").string(),
                   "cannot be used: " + (dir / "file").string() + " is not a folder"});
  // Served and read folders too: root reads, serves and uploads what lies there.
  for (const char* key : {"docker_log_dirs", "zelv_data_path", "lan.path"}) {
    cases.push_back({key, (evil / "jres").string(), theirs});
  }
  expect_cases(cases);

  // At the save: refused naming the key, nothing written.
  ZentrixConfig c = default_config();
  c.jres_dir = (evil / "jres").string();
  auto saved = write_config(c);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "`jres_dir` " + theirs);
  EXPECT_FALSE(fs::exists(config_path()));
}

// The value a path setting takes for a place: the folder itself, or the file it names there.
std::string value_at(std::string_view key, const fs::path& place) {
  if (key == "docker_compose_path") return (place / "docker-compose.yml").string();
  if (key == "gcs_credentials_path") return (place / "gcs-credentials.json").string();
  return place.string();
}

// Every path setting of the table against each place a local user without privileges
// controls: a missing folder in /tmp or /var/tmp (theirs to make), their own folder, their
// link, a sticky folder itself. Each is refused, naming the place; root's own folder beside
// them is taken.
TEST(SettingChecks, EveryPathSettingIsHeldToTheTrustRule) {
  ZENTRIX_REQUIRE_HOST(::geteuid() == 0, "root, to make a folder of another user");
  test::TempBaseDir base;
  test::TempDir dir;
  const fs::path home = dir / "home-u1";
  fs::create_directories(home / "data");
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  const fs::path sticky = dir / "sticky";
  fs::create_directories(sticky);
  fs::permissions(sticky, fs::perms(01777));
  fs::create_directories(dir / "mine");
  fs::create_directory_symlink(dir / "mine", dir / "their-link");
  ASSERT_EQ(::lchown((dir / "their-link").c_str(), 65534, 65534), 0);
  const std::string missing_tmp = fmt::format("/tmp/zelv-trust-{}", ::getpid());
  const std::string missing_var_tmp = fmt::format("/var/tmp/zelv-trust-{}", ::getpid());

  const std::vector<std::string_view> keys = path_setting_keys();
  EXPECT_EQ(keys, (std::vector<std::string_view>{"docker_compose_path", "gcs_credentials_path", "jars_dir", "jres_dir",
                                                 "native_logs_dir", "brindle_dir", "zelv_data_path",
                                                 "docker_log_dirs", "lan.path"}));
  struct Place {
    fs::path folder;
    std::string why;  // what the refusal names
  };
  const Place hostile[] = {
      {missing_tmp, missing_tmp + " does not exist yet, and /tmp is writable by group or others (mode 1777)"},
      {missing_var_tmp, missing_var_tmp + " does not exist yet, and /var/tmp is writable by group or others (mode 1777)"},
      {home / "data", home.string() + " belongs to another user (uid 65534), not to root"},
      {home / "not-yet", home.string() + " belongs to another user (uid 65534), not to root"},
      {dir / "their-link", (dir / "their-link").string() + " belongs to another user (uid 65534), not to root"},
  };
  for (const std::string_view key : keys) {
    for (const auto& place : hostile) {
      const std::string value = value_at(key, place.folder);
      const auto problem = setting_problem(key, value);
      ASSERT_TRUE(problem) << key << " = " << value;
      EXPECT_TRUE(problem->starts_with("lies where another user can change it: ")) << key << ": " << *problem;
      EXPECT_NE(problem->find(place.why), std::string::npos) << key << ": " << *problem;
    }
    // The sticky folder itself: a folder setting never names it, a file never lies in it.
    const bool names_file = key == "docker_compose_path" || key == "gcs_credentials_path";
    const auto in_sticky = setting_problem(key, value_at(key, sticky));
    ASSERT_TRUE(in_sticky) << key;
    EXPECT_NE(in_sticky->find(names_file ? sticky.string() + " is writable by group or others (mode 1777)"
                                         : sticky.string() + " is a folder others may write in (mode 1777)"),
              std::string::npos)
        << key << ": " << *in_sticky;
    EXPECT_EQ(setting_problem(key, value_at(key, dir / "mine")), std::nullopt) << key;
  }
  for (const char* folder : {"/tmp", "/var/tmp"}) {
    for (const char* key : {"jars_dir", "jres_dir", "brindle_dir", "lan.path"}) {
      EXPECT_NE(setting_problem(key, folder), std::nullopt) << key << " = " << folder;
    }
  }
  // The credentials file itself: no link, nobody else's, written by nobody else.
  test::write_text(dir / "mine" / "real.json", "sealed");
  fs::create_symlink(dir / "mine" / "real.json", dir / "mine" / "linked.json");
  test::write_text(dir / "mine" / "theirs.json", "sealed");
  ASSERT_EQ(::chown((dir / "mine" / "theirs.json").c_str(), 65534, 65534), 0);
  test::write_text(dir / "mine" / "open.json", "sealed");
  fs::permissions(dir / "mine" / "open.json", fs::perms(0666));
  expect_cases({
      {"gcs_credentials_path", (dir / "mine" / "real.json").string(), std::nullopt},
      {"gcs_credentials_path", (dir / "mine" / "linked.json").string(), "is a link: the file itself must lie there"},
      {"gcs_credentials_path", (dir / "mine" / "theirs.json").string(),
       "lies where another user can change it: " + (dir / "mine" / "theirs.json").string() +
           " belongs to another user (uid 65534), not to root"},
      {"gcs_credentials_path", (dir / "mine" / "open.json").string(),
       "lies where another user can change it: " + (dir / "mine" / "open.json").string() +
           " is writable by group or others (mode 666)"},
  });

  // At the save: refused naming the key, nothing written; and the data folder's own check
  // (the settings pull's, the file server's) says the same.
  ZentrixConfig c = default_config();
  c.zelv_data_path = missing_tmp;
  auto saved = write_config(c);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with("`zelv_data_path` lies where another user can change it"))
      << saved.error().message;
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_NE(data_folder_problem((home / "data").string()), std::nullopt);
}

// Every place the detection looks for a compose file is one a save takes, so that a
// deployment found there can be adopted: root's home among them, and a user's home that
// holds the base folder (whose folder is then simply no log source).
TEST(SettingChecks, EveryPlaceTheDetectionSearchesIsTaken) {
  test::TempDir home;
  const fs::path user_base = home / ".local" / "state" / "zelv-zentrix";
  for (const fs::path& h : {home.path(), fs::path("/root")}) {
    SCOPED_TRACE(h.string());
    test::ScopedEnv home_env("HOME", h.string());
    test::ScopedEnv base_env("ZENTRIX_BASE_DIR", h == home.path() ? user_base.string() : (home / "root-base").string());
    for (const fs::path& place : os::compose_file_places(h)) {
      SCOPED_TRACE(place.string());
      EXPECT_EQ(setting_problem("docker_compose_path", place.string()), std::nullopt);
      ZentrixConfig c = default_config();
      c.docker_compose_path = place.string();
      auto saved = write_config(c);
      EXPECT_TRUE(saved) << saved.error().to_string();
      std::error_code ec;
      fs::remove(config_path(), ec);
    }
    // Elsewhere in root's home stays refused.
    EXPECT_EQ(setting_problem("docker_compose_path", "/root/.config/docker-compose.yml"),
              "lies in the system folder /root");
    EXPECT_NE(log_folder_problem(h), std::nullopt);
  }
}

TEST(SettingChecks, TheDefaultsOfEveryPathSettingPass) {
  test::TempBaseDir base;
  const ZentrixConfig defaults = default_config();
  ZentrixConfig all = defaults;
  all.jars_dir = resolve_jars_dir(defaults).string();
  all.jres_dir = resolve_jres_dir(defaults).string();
  all.native_logs_dir = resolve_logs_dir(defaults).string();
  all.brindle_dir = resolve_brindle_dir(defaults).string();
  all.zelv_data_path = os::data_dir().string();
  all.gcs_credentials_path = (base_dir() / "gcs-credentials.json").string();
  all.daemon = default_daemon_config();
  EXPECT_TRUE(check_changed_settings(ZentrixConfig{}, all));
  // The Linux places themselves, whatever the test's environment moves.
  expect_cases({{"docker_compose_path", "/opt/zelv/docker/docker-compose.yml", std::nullopt},
                {"zelv_data_path", "/var/lib/zelv-data", std::nullopt},
                {"jars_dir", "/var/lib/zelv-zentrix/jars", std::nullopt},
                {"native_logs_dir", "/var/lib/zelv-zentrix/logs", std::nullopt}});
}

TEST(SettingChecks, TextSettingsKeepTheirShape) {
  expect_cases({
      {"hospital_code", "", std::nullopt},
      {"hospital_code", "HOSP_01-a", std::nullopt},
      {"hospital_code", "H/1", "may hold only letters, digits, '_' and '-'"},
      {"hospital_code", "H 1", "may hold only letters, digits, '_' and '-'"},
      {"hospital_code", "H\x1b", "holds a control character or line break"},
      {"server_ip", "", std::nullopt},
      {"server_ip", "192.168.1.20", std::nullopt},
      {"server_ip", "fe80::1", std::nullopt},
      {"server_ip", "his.local", "is not an IP address"},
      {"server_ip", "10.0.0.1 ", "is not an IP address"},
      {"mysql_host", "127.0.0.1", std::nullopt},
      {"mysql_host", "db.hospital.example", std::nullopt},
      {"mysql_host", "localhost", std::nullopt},
      {"mysql_host", "::1", std::nullopt},
      {"mysql_host", "--init-command=x", "is not a host name or an IP address"},
      {"mysql_host", "-h", "is not a host name or an IP address"},
      {"mysql_host", "", std::nullopt},  // the default, 127.0.0.1
      {"daemon.backup_schedule.backup_type", "full", std::nullopt},
      {"daemon.backup_schedule.backup_type", "partial", std::nullopt},
      {"daemon.backup_schedule.backup_type", "Partial", "is not a backup type (full, partial)"},
      {"daemon.backup_schedule.backup_type", "", "is not a backup type (full, partial)"},
      {"zelv_data_path", "/srv/zelv/d;ata{}", "holds a character the generated files cannot carry (\" ; { } $ :)"},
      {"zelv_data_path", "/srv/Zelv Data/it's (2024)", std::nullopt},
      {"mysql_password", "p@ss w0rd `x` $y", std::nullopt},
  });
}

ZentrixConfig keyed() {
  ZentrixConfig c = default_config();
  c.daemon = default_daemon_config();
  c.daemon->api_key = "stored-key";
  return c;
}

TEST(SettingChecks, OnlyChangedValuesAreLookedAtAndNamedNeverShown) {
  // A file edited by hand holds values no writer would store.
  ZentrixConfig stored = keyed();
  stored.mysql_host = "--init-command=x";
  stored.native_logs_dir = "/";
  stored.daemon->backup_schedule.backup_type = "full\nforged";
  stored.docker_log_dirs = {"/dev/log"};
  stored.performance.services["zelv-orv"].extra_flags = {"-Dx=\x1b"};

  ZentrixConfig other = stored;
  other.server_ip = "10.0.0.9";
  other.docker_log_dirs.push_back("/srv/zelv/logs");
  other.performance.services["zelv-orv"].extra_flags.push_back("-Xss1m");
  EXPECT_TRUE(check_changed_settings(stored, other));

  ZentrixConfig changed = stored;
  changed.mysql_password = "secret\x07";
  auto refused = check_changed_settings(stored, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Validation);
  EXPECT_EQ(refused.error().message, "`mysql_password` holds a control character or line break");

  changed = stored;
  changed.docker_log_dirs.push_back("/etc/x");
  refused = check_changed_settings(stored, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "`docker_log_dirs` lies in the system folder /etc");

  changed = stored;
  changed.performance.services["zelv-pacs"].extra_flags = {"-Xss1m", "-Dy=\n"};
  refused = check_changed_settings(stored, changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "`performance.services.zelv-pacs.extra_flags` holds a control character or line break");
}

TEST(SettingChecks, AKeyedDaemonKeepsAKey) {
  const std::string refused =
      "`daemon.api_key` cannot be removed: the daemon has a key, and without one its API would be open; give a new key "
      "to change it";
  ZentrixConfig none = keyed();
  none.daemon.reset();
  ZentrixConfig empty = keyed();
  empty.daemon->api_key.clear();
  for (const auto* after : {&none, &empty}) {
    auto checked = check_changed_settings(keyed(), *after);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, refused);
  }
  ZentrixConfig changed = keyed();
  changed.daemon->api_key = "new-key";
  EXPECT_TRUE(check_changed_settings(keyed(), changed));
  // A daemon without a key may stay without one, or lose its section.
  ZentrixConfig open = keyed();
  open.daemon->api_key.clear();
  EXPECT_TRUE(check_changed_settings(open, none));
}

// write_config checks against the file it replaces, update_config against the file it
// read: a refused change writes nothing, a hand-edited value does not block another one.
TEST(SettingChecks, TheFileWritersRunTheCheck) {
  test::TempBaseDir base;
  test::hand_edit_config([](ZentrixConfig& c) {
    c = keyed();
    c.native_logs_dir = "/";
    c.mysql_host = "--init-command=x";
  });
  const std::string before = test::read_text(config_path());

  ZentrixConfig whole = load_config().value();
  whole.docker_compose_path = "/home/zelv/.bashrc";
  auto written = write_config(whole);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message,
            "`docker_compose_path` does not name a compose file (docker-compose.yml, docker-compose.yaml, compose.yml, "
            "compose.yaml)");
  auto updated = update_config([](ZentrixConfig& c) -> Status {
    c.daemon.reset();
    return {};
  });
  ASSERT_FALSE(updated);
  EXPECT_EQ(test::read_text(config_path()), before);

  ASSERT_TRUE(update_config([](ZentrixConfig& c) -> Status {
    c.server_ip = "10.0.0.2";
    return {};
  }));
  whole = load_config().value();
  EXPECT_EQ(whole.server_ip, "10.0.0.2");
  EXPECT_EQ(whole.native_logs_dir, "/");
  whole.hospital_code = "H2";
  EXPECT_TRUE(write_config(whole));
}

TEST(SettingChecks, TheStoredKeyIsMadeOnce) {
  test::TempBaseDir base;
  auto made = ensure_stored_daemon_api_key();
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  const std::string key = load_config().value().daemon.value().api_key;
  EXPECT_EQ(key.size(), 32u);
  made = ensure_stored_daemon_api_key();
  ASSERT_TRUE(made);
  EXPECT_FALSE(*made);
  EXPECT_EQ(load_config().value().daemon->api_key, key);
}

}  // namespace
}  // namespace zentrix::config
