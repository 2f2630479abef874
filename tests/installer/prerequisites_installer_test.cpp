/*
 * Runs the prerequisite installer against a fake cloud and compares its results and progress
 * events with the expected ones. A test uploads a package with put_file, names it in a manifest
 * with publish, then calls install, which records the events that event_lines turns into text. The
 * Prerequisites fixture redirects downloads, program folders, PATH snippets and units into
 * temporary directories, and private_dpkg does the same for the real dpkg. FreshServer adds a
 * network namespace, because its test sets up a real server on the fixed port and checks each
 * place where the login is stored.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clients/mysql_client.h"
#include "config/store.h"
#include "installer/mysql_setup.h"
#include "installer/prerequisites_installer.h"
#include "os/file.h"
#include "os/paths.h"
#include "os/subprocess.h"
#include "releases/download_check.h"
#include "support/cloud_fake.h"
#include "support/debian_package.h"
#include "support/mysql_program_folder.h"
#include "support/ports.h"
#include "support/private_netns.h"
#include "support/test_env.h"

namespace zentrix::installer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr const char* kBucket = "zelv-releases-test";

TEST(PrerequisiteNames, SelectsByNameIgnoringCase) {
  // The positional values are mysql, vc_redist, workbench and the unknown names, in that order.
  EXPECT_EQ(select_prerequisites({"MySQL", "other"}), (Selection{true, false, false, {"other"}}));
  EXPECT_EQ(select_prerequisites({"VC_Redist"}), (Selection{false, true, false}));
  EXPECT_EQ(select_prerequisites({"vcredist", "Workbench"}), (Selection{false, true, true}));
  EXPECT_EQ(select_prerequisites({"mysql-workbench", "vc-redist", "mysql"}), (Selection{true, true, true}));
  // Near misses are not matched to a known name; they come back as unknown, in the order and
  // spelling given.
  EXPECT_EQ(select_prerequisites({"mysql8", "work bench"}), (Selection{.unknown = {"mysql8", "work bench"}}));
}

TEST(InstallRecords, SerialiseWithTheirKeysInOrder) {
  // Comparing the dumped text pins the order of the keys as well as their values, which comparing
  // JSON objects would not do.
  EXPECT_EQ(install_progress_to_json({"MySQL", InstallStage::Downloading, 42, "Downloading… 1.0 / 2.0 MB", 1, 2}).dump(),
            R"({"software":"MySQL","stage":"downloading","percent":42,"message":"Downloading… 1.0 / 2.0 MB",)"
            R"("bytes_downloaded":1,"bytes_total":2})");
  // An absent version is written as null, so the key is there for a failed item too.
  EXPECT_EQ(install_result_to_json({"MySQL", false, std::nullopt, "boom"}).dump(),
            R"({"software":"MySQL","success":false,"version":null,"error":"boom"})");
}

// A package built by dpkg-deb that installs `files` (path below the root → text, made
// executable) and runs `postinst` when given.
fs::path build_deb(const fs::path& work, const std::string& name, const std::map<std::string, std::string>& files,
                   const std::optional<std::string>& postinst = std::nullopt) {
  // The prefix keeps the package tree apart from the finished .deb, which goes into the same
  // directory.
  const fs::path pkg = work / ("pkg-" + name);
  test::write_text(pkg / "DEBIAN" / "control", "Package: " + name +
                                                   "\nVersion: 8.0.40\nArchitecture: all\nMaintainer: t "
                                                   "<t@example.invalid>\nDescription: t\n");
  if (postinst) {
    test::write_text(pkg / "DEBIAN" / "postinst", *postinst);
    // dpkg-deb refuses to build a package whose maintainer script is not executable.
    EXPECT_TRUE(os::set_mode(pkg / "DEBIAN" / "postinst", 0755));
  }
  for (const auto& [path, text] : files) {
    test::write_text(pkg / path, text);
    // The mode is stored in the package and so reaches the installed file.
    EXPECT_TRUE(os::set_mode(pkg / path, 0755));
  }
  // The file name says amd64 while the control file says all. dpkg goes by the control file, so
  // the package installs on any architecture and is logged as name:all.
  const fs::path deb = work / (name + "_8.0.40_amd64.deb");
  test::dpkg_deb_build(pkg, deb);
  return deb;
}

class Prerequisites : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake's server thread starts here, after a test that needs a namespace of its own
    // has entered it.
    cloud_ = std::make_unique<test::CloudFake>();
    endpoints_ = cloud_->endpoints();
    // H1 is the hospital whose cloud record the server test fills and reads back as hospital/H1.
    ASSERT_TRUE(cloud_->install_key("H1"));
  }

  // The infra manifest with one linux-x64 file per component; no sha256 when empty.
  void publish(const std::map<std::string, std::pair<std::string, std::string>>& components) {
    // Starts as an explicit object: a default value would be null, and publish({}) would then
    // upload null instead of an empty manifest.
    nlohmann::json manifest = nlohmann::json::object();
    for (const auto& [id, entry] : components) {
      nlohmann::json file{{"file", entry.first}};
      // An empty digest leaves the key out altogether, which is how a manifest without a checksum
      // looks.
      if (!entry.second.empty()) file["sha256"] = entry.second;
      // The Windows entry is a decoy that is not uploaded by any test; the installer has to pick
      // the file listed for linux-x64.
      manifest[id] = {{"version", "8.0.40"},
                      {"platforms", {{"windows-x64", {{"file", "x.msi"}}}, {"linux-x64", file}}}};
    }
    cloud_->put_object(kBucket, "infra/infra-manifest.json", manifest.dump());
  }
  // The file in the bucket; its SHA-256 (upper case, as some manifests write it).
  std::string put_file(const fs::path& file) {
    // The object's key is built from the file name alone, so the manifest entry must carry that
    // same name.
    cloud_->put_object(kBucket, "infra/" + file.filename().string(), test::read_text(file));
    auto digest = releases::file_sha256_hex(file);
    EXPECT_TRUE(digest);
    std::string upper = digest ? *digest : "";
    // toupper is undefined for negative values, which a plain char can hold, hence the cast.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
  }

  std::vector<InstallResult> install(const Selection& selection) {
    // Cleared first, so that after a second install in the same test the events are those of the
    // latest run.
    events_.clear();
    return install_prerequisite([this](const InstallProgress& p) { events_.push_back(p); }, selection);
  }
  std::vector<std::string> event_lines() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      // Software, stage, percent and message, joined by bars. Byte counts are left out; tests read
      // them from events_ at the same index as the line.
      out.push_back(e.software + "|" + std::string(to_string(e.stage)) + "|" + std::to_string(e.percent) + "|" +
                    e.message);
    }
    return out;
  }

  // dpkg aimed at a root of the test's own, logging to a file of the test.
  void private_dpkg() {
    // dpkg expects these directories and the status file to exist. The empty status file below
    // stands for a system with no packages installed.
    for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates"}) fs::create_directories(root_ / dir);
    test::write_text(root_ / "var/lib/dpkg/status", "");
    // dpkg reads .dpkg.cfg from HOME, with options written without their dashes. Because the log
    // goes to a file of the test, the file's absence later shows that dpkg did not run.
    test::write_text(work_ / "home" / ".dpkg.cfg", "log " + (work_ / "dpkg.log").string() + "\n");
    // Set at this point rather than in the fixture's initialisers, so that only tests which run
    // dpkg have their root and HOME changed.
    dpkg_root_.emplace("DPKG_ROOT", root_.string());
    home_.emplace("HOME", (work_ / "home").string());
  }

  test::TempBaseDir base_;
  // Must be declared before root_ and the variables below, whose initialisers build their paths
  // from it.
  test::TempDir work_;
  // Kept apart from work_ so that it holds nothing but what the installer puts there; an empty
  // directory after a run shows that the downloads were removed.
  test::TempDir tmp_;
  fs::path root_ = work_ / "root";
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kBucket};
  // The same place as usr/bin under root_, where dpkg unpacks the test package, so that the check
  // after the installation finds the program there.
  test::ScopedEnv workbench_dirs_{std::string(kWorkbenchDirsEnv), (work_ / "root" / "usr" / "bin").string()};
  test::ScopedEnv program_root_{std::string(kProgramRootEnv), (work_ / "local").string()};
  test::ScopedEnv profile_{std::string(kProfileDirEnv), (work_ / "profile.d").string()};
  test::ScopedEnv units_{std::string(kUnitDirEnv), (work_ / "units").string()};
  std::optional<test::ScopedEnv> dpkg_root_;
  std::optional<test::ScopedEnv> home_;
  // A pointer, because the fake must not start before SetUp. endpoints_ comes after it and is
  // therefore destroyed first.
  std::unique_ptr<test::CloudFake> cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_;
  std::vector<InstallProgress> events_;
};

TEST_F(Prerequisites, TheRuntimeIsNotNeededAndNeverReportedInstalled) {
  // A readable manifest is in place, so the empty request list at the end shows that it was not
  // even asked for.
  publish({});
  const std::string text(kRuntimeNotNeeded);
  EXPECT_EQ(install({.vc_redist = true}),
            (std::vector<InstallResult>{{"VC++ Redistributable", false, std::nullopt, text}}));
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"VC++ Redistributable|failed|0|" + text}));
  // Nothing was fetched for it.
  EXPECT_TRUE(cloud_->requests().empty());
}

// A name none of the three: a failed record names it, and nothing is fetched for it.
TEST_F(Prerequisites, AnUnknownNameGetsAFailedRecord) {
  publish({});
  // The second name is the label used in results and events; it is not accepted as input.
  for (const std::string name : {"vc++", "VC++ Redistributable"}) {
    const std::string text = "Unknown prerequisite \"" + name + "\". Known names: mysql, mysql-workbench, vc-redist";
    EXPECT_EQ(install(select_prerequisites({name})), (std::vector<InstallResult>{{name, false, std::nullopt, text}}));
    EXPECT_EQ(event_lines(), (std::vector<std::string>{name + "|failed|0|" + text}));
  }
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(Prerequisites, AManifestFaultFailsEverySelectedItem) {
  cloud_->inject(test::CloudFault::fail("GET", "infra-manifest.json", 500));
  // The runtime is reported first and with its own text, as it does not depend on the manifest.
  // The other two share one failure, each with a record and an event of its own.
  const auto results = install({.mysql = true, .vc_redist = true, .workbench = true});
  const std::string text = "Cannot reach the infra manifest: Cannot connect to cloud storage. Check credentials.";
  const std::string not_needed(kRuntimeNotNeeded);
  EXPECT_EQ(results, (std::vector<InstallResult>{{"VC++ Redistributable", false, std::nullopt, not_needed},
                                                 {"MySQL", false, std::nullopt, text},
                                                 {"MySQL Workbench", false, std::nullopt, text}}));
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"VC++ Redistributable|failed|0|" + not_needed,
                                                     "MySQL|failed|0|" + text, "MySQL Workbench|failed|0|" + text}));
}

TEST_F(Prerequisites, RefusesToChangeTheMachineWithoutElevation) {
  int events = 0;
  // The last argument says whether the process is elevated. Without elevation the whole call fails
  // with a fixed code instead of one record per item, before any event or request.
  auto refused = install_prerequisites({"mysql"}, [&](const InstallProgress&) { ++events; }, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ELEVATION_REQUIRED");
  EXPECT_EQ(events, 0);
  EXPECT_TRUE(cloud_->requests().empty());
}

TEST_F(Prerequisites, InstallsWorkbenchWithDpkgAndFindsIt) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root (dpkg -i)");
  private_dpkg();
  const fs::path deb = build_deb(work_.path(), "zx-workbench", {{"usr/bin/mysql-workbench", "#!/bin/sh\n"}});
  // put_file uploads the package and returns its digest, so the object is in the bucket before the
  // manifest that names it.
  publish({{"mysql-workbench", {deb.filename().string(), put_file(deb)}}});

  const auto results = install({.workbench = true});
  EXPECT_EQ(results, (std::vector<InstallResult>{{"MySQL Workbench", true, "8.0.40", std::nullopt}}));
  const auto lines = event_lines();
  // The number of download events depends on the transfer, so the list is checked from its two
  // ends. The last three lines are fixed and the one before them is the final download event;
  // fewer than four would make the index below wrap around.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front(), "MySQL Workbench|downloading|0|Resolved zx-workbench_8.0.40_amd64.deb (v8.0.40)");
  EXPECT_EQ(lines[lines.size() - 3], "MySQL Workbench|installing|0|Installing MySQL Workbench…");
  EXPECT_EQ(lines[lines.size() - 2], "MySQL Workbench|verifying|0|Verifying…");
  EXPECT_EQ(lines.back(), "MySQL Workbench|completed|100|Installed successfully");
  // The final download event has to report the full size of the package.
  EXPECT_EQ(events_[lines.size() - 4].bytes_downloaded, fs::file_size(deb));
  EXPECT_TRUE(fs::exists(root_ / "usr/bin/mysql-workbench"));
  EXPECT_NE(test::read_text(work_ / "dpkg.log").find("install zx-workbench:all"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(Prerequisites, AFailingPackageScriptFailsTheItemWithDpkgsWords) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root (dpkg -i)");
  private_dpkg();
  // The script exits with 3, but the error below shows 1: that is dpkg's own exit code when a
  // package script fails.
  const fs::path deb = build_deb(work_.path(), "zx-broken", {{"usr/bin/mysql-workbench", "#!/bin/sh\n"}},
                                 "#!/bin/sh\necho postinst refuses >&2\nexit 3\n");
  publish({{"mysql-workbench", {deb.filename().string(), put_file(deb)}}});

  const auto results = install({.workbench = true});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].success);
  EXPECT_EQ(results[0].version, std::nullopt);
  ASSERT_TRUE(results[0].error);
  EXPECT_TRUE(results[0].error->starts_with("dpkg exited with code 1: ")) << *results[0].error;
  // Part of dpkg's own message, which shows that its output is passed on and not just the exit
  // code.
  EXPECT_NE(results[0].error->find("post-installation"), std::string::npos) << *results[0].error;
  // The closing event and the result record carry the same text.
  EXPECT_EQ(event_lines().back(), "MySQL Workbench|failed|0|" + *results[0].error);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(Prerequisites, APackageThatFailsItsChecksumIsDeletedAndNeverRun) {
  // Root and a working dpkg are required although dpkg must not run here: if it could not run
  // anyway, a missing log file would prove nothing.
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root (dpkg -i)");
  private_dpkg();
  const fs::path deb = build_deb(work_.path(), "zx-workbench", {{"usr/bin/mysql-workbench", "#!/bin/sh\n"}});
  put_file(deb);
  // 64 hex digits, the length of a SHA-256, so the value is well formed and fails only in the
  // comparison.
  const std::string wrong(64, 'a');
  publish({{"mysql-workbench", {deb.filename().string(), wrong}}});

  const auto results = install({.workbench = true});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].error);
  EXPECT_TRUE(results[0].error->starts_with("Validation failed: sha256 mismatch for zx-workbench_8.0.40_amd64.deb "
                                            "(expected " + wrong + ", got "))
      << *results[0].error;
  EXPECT_FALSE(fs::exists(work_ / "dpkg.log"));
  EXPECT_FALSE(fs::exists(root_ / "usr/bin/mysql-workbench"));
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(Prerequisites, WithNothingToCheckAgainstNothingIsDownloaded) {
  const fs::path deb = build_deb(work_.path(), "zx-workbench", {{"usr/bin/mysql-workbench", "#!/bin/sh\n"}});
  put_file(deb);
  // The empty string makes publish omit the digest, which leaves the bucket's MD5 as the other
  // source to check against.
  publish({{"mysql-workbench", {deb.filename().string(), ""}}});
  // The listing, which would give the object's MD5, fails.
  cloud_->inject(test::CloudFault{"GET", "/o?", 503, {}, {}, -1});

  const auto results = install({.workbench = true});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, "Validation failed: no checksum for zx-workbench_8.0.40_amd64.deb: the manifest gives "
                              "no SHA-256 and the bucket lists no MD5");
  // alt=media marks a request for an object's content, so this shows that the package itself was
  // not fetched.
  EXPECT_TRUE(cloud_->requests_to("amd64.deb?alt=media").empty());
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(Prerequisites, RefusesAPackageKindThisPlatformCannotInstall) {
  const fs::path msi = work_ / "workbench.msi";
  test::write_text(msi, "msi bytes");
  // The digest is correct, so the refusal is due to the kind of file and not to a failed check.
  publish({{"mysql-workbench", {"workbench.msi", put_file(msi)}}});
  const auto results = install({.workbench = true});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].error, "unsupported installer for this platform: workbench.msi");
}

// A fresh server from an archive, end to end, on the fixed port of a namespace of its own.
class FreshServer : public Prerequisites {
 protected:
  void SetUp() override {
    const std::string missing = test::mariadb_programs_missing();
    ZENTRIX_REQUIRE_HOST(missing.empty(), missing);
    ZENTRIX_REQUIRE_PRIVATE_NETNS();
    // Comes last because a new thread inherits the network namespace of its creator: the fake's
    // server then listens where the installer, called from the test, can reach it.
    Prerequisites::SetUp();
  }
};

TEST_F(FreshServer, SetsUpAFreshServerFromAnArchiveAndThenLeavesItRunning) {
  test::build_mysql_program_folder(work_ / "build");
  const fs::path archive = work_ / "mariadb-10.11-linux-x64.tar.gz";
  // Packs the folder under one top directory, which the installer has to drop so that the files
  // end up directly in local/mysql.
  test::pack_tar_gz(work_ / "build", "mariadb-10.11", archive);
  publish({{"mysql", {archive.filename().string(), put_file(archive)}}});
  // The record exists but holds no password, so the installer has to make one and add it there.
  cloud_->put_document("hospital/H1", {{"credentials", {{"mapValue", {{"fields", nlohmann::ordered_json::object()}}}}}});
  const fs::path folder = work_ / "local" / "mysql";
  // A destructor does the stopping, so the server is also shut down when a failed ASSERT leaves
  // the test early. As a local it runs before the fixture removes its directories.
  struct StopServer {
    fs::path pid_file;
    ~StopServer() {
      if (!fs::exists(pid_file)) return;
      if (const int pid = std::atoi(test::read_text(pid_file).c_str()); pid > 0) ::kill(pid, SIGTERM);
      EXPECT_TRUE(test::wait_until([&] { return !mysql_port_open(); }, 60s));
    }
  } stop{folder / "data" / "mysqld.pid"};

  // The configured server (on another port) answers: nothing is set up over it, and its
  // login stays as stored.
  test::write_text(config::env_dir() / "database.env",
                   "SPRING_DATASOURCE_URL=jdbc:mysql://10.0.0.9:{}/{}?useSSL=false\nSPRING_DATASOURCE_USERNAME=zelv\n"
                   "SPRING_DATASOURCE_PASSWORD=old\nMYSQL_HOST=10.0.0.9\nMYSQL_PORT=3307\n");
  {
    // The configured address answers for as long as this listener lives. The end of the block
    // closes it, which lets the second install go ahead.
    test::SilentListener configured;
    ASSERT_TRUE(configured.ok());
    test::change_config([&](config::ZentrixConfig& c) {
      c.mysql_host = "127.0.0.1";
      c.mysql_port = configured.port();
      c.mysql_user = "zelv";
      c.mysql_password = "old";
    });
    const auto refused = install({.mysql = true});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].error,
              fmt::format("The configured database server 127.0.0.1:{} answers: a new MySQL is not set up over it, as its "
                          "stored login would be replaced. To use that server, nothing needs installing; to set one up "
                          "here, stop it or change the database address in Settings first.",
                          configured.port()));
    // The refusal comes before the archive is downloaded; just its content is checked, so a
    // request for the manifest would be allowed.
    EXPECT_TRUE(cloud_->requests_to(".tar.gz?alt=media").empty());
    EXPECT_EQ(config::load_config().value().mysql_password, "old");
  }

  // Once it is gone the new server is set up, and its address is stored with its login.
  const auto results = install({.mysql = true});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].success) << results[0].error.value_or("");
  ASSERT_TRUE(results[0].version);
  // The manifest says 8.0.40 while the archive holds a 10.11 server: the version reported is that
  // of the installed programs, not the manifest's.
  EXPECT_TRUE(results[0].version->starts_with("10.11.")) << *results[0].version;

  const auto lines = event_lines();
  // The last four events are fixed, so the final download event sits at size minus five. Six is
  // the least that leaves room for the resolving line and at least one more event before that.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines.front(), "MySQL|downloading|0|Resolved mariadb-10.11-linux-x64.tar.gz (v8.0.40)");
  EXPECT_EQ(events_[1].stage, InstallStage::Downloading);
  EXPECT_EQ(events_[lines.size() - 5].bytes_downloaded, fs::file_size(archive));
  EXPECT_EQ(events_[lines.size() - 5].percent, 100);
  // The 3 in the last message counts the configuration, database.env and the cloud record, which
  // are checked one by one below.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"MySQL|installing|10|Setting up MySQL server…",
                                      "MySQL|installing|90|Storing root credentials (local + cloud + env)…",
                                      "MySQL|verifying|0|Verifying…",
                                      "MySQL|completed|100|Installed; root password stored in 3 location(s)"}));

  // The one password is everywhere, and it is the one root needs.
  auto config = config::load_config();
  ASSERT_TRUE(config);
  const std::string password = config->mysql_password;
  // The length of a generated password, as the cloud record had none to offer.
  EXPECT_EQ(password.size(), 24u);
  EXPECT_EQ(config->mysql_host, "127.0.0.1");
  EXPECT_EQ(config->mysql_port, 3306);
  EXPECT_EQ(config->mysql_user, "root");
  EXPECT_EQ(test::read_text(config::env_dir() / "database.env"),
            "SPRING_DATASOURCE_URL=jdbc:mysql://127.0.0.1:{}/{}?useSSL=false\nSPRING_DATASOURCE_USERNAME=root\n"
            "SPRING_DATASOURCE_PASSWORD=" + password + "\nMYSQL_HOST=127.0.0.1\nMYSQL_PORT=3306\n");
  EXPECT_EQ((*cloud_->document_fields("hospital/H1"))["credentials"]["mapValue"]["fields"]["mysql_root_password"]
                ["stringValue"],
            password);
  // The stored login logs in.
  clients::MySqlOptions root;
  // Taken from the stored configuration and not from constants, so that host, port, user and
  // password are tried together as saved.
  root.host = config->mysql_host;
  root.port = config->mysql_port;
  root.user = config->mysql_user;
  root.password = password;
  EXPECT_TRUE(clients::MySqlConnection::connect(root));
  EXPECT_NE(test::read_text(profile_snippet_path()).find(folder.string() + "/bin"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(tmp_.path()));

  // A server that answers is left as it is: nothing is downloaded.
  cloud_->clear_requests();
  // The configured address is now the installed server's own. The answer on it therefore counts as
  // already installed, where the foreign server above led to a refusal, and the version matches
  // the first run.
  EXPECT_EQ(install({.mysql = true}), (std::vector<InstallResult>{{"MySQL", true, results[0].version, std::nullopt}}));
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"MySQL|completed|100|MySQL is already installed and running"}));
  EXPECT_TRUE(cloud_->requests_to(".tar.gz?alt=media").empty());
}

}  // namespace
}  // namespace zentrix::installer
