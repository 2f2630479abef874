// The built program against the cloud fake: the hospital record, JAR pulls, update checks,
// an update and rollbacks of a stopped native service, and the program's own update,
// checked, declined and installed with dpkg into a root of the test's own.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/service_manager.h"
#include "releases/download_check.h"
#include "services/jar_manifest.h"
#include "support/cloud_fake.h"
#include "support/child_process.h"
#include "support/daemon_stand_in.h"
#include "support/debian_package.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "support/program_run.h"
#include "support/pty_session.h"
#include "support/test_env.h"
#include "table_rows.h"

namespace zentrix::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kReleaseBucket = "zelv-releases-test";

// The fake with the hospital's key installed and the program's endpoints pointed at it.
class ProgramWithCloud : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.install_key("H1")); }

  // A package of `version` as the stable channel's latest release.
  void publish(const std::string& version) {
    const fs::path deb = test::build_test_deb(work_.path(), version);
    const std::string file = deb.filename().string();
    cloud_.put_object(kReleaseBucket, "zentrix/stable/" + file, test::read_text(deb));
    nlohmann::json manifest{{"version", version}, {"release_date", "2026-12-01"}, {"release_notes", "Fixes"},
                            {"min_supported_version", "0.10.0"}};
    manifest["platforms"]["linux"]["x64"]["deb"] = {
        {"file", file}, {"sha256", releases::file_sha256_hex(deb).value()}, {"size_mb", 1.5}};
    cloud_.put_object(kReleaseBucket, "zentrix/stable/latest.json", manifest.dump());
  }

  // One row of a table, its cells joined by "|" ("" when no row starts with `first_cell`).
  static std::string row_of(const std::string& out, const std::string& first_cell) {
    std::string joined;
    for (const auto& cell : test_tables::table_row(out, first_cell)) joined += (joined.empty() ? "" : "|") + cell;
    return joined;
  }

  test::TempBaseDir base_;
  test::TempDir work_;
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kReleaseBucket};
};

services::JarEntry jar_entry(std::string file, std::string sha) {
  return services::JarEntry{.file = std::move(file), .short_sha = std::move(sha), .built_at = "", .java_version = "25",
                            .size_mb = 0, .downloaded_at = ""};
}

TEST_F(ProgramWithCloud, HospitalRecordJarPullsUpdateAndRollback) {
  cloud_.put_document("hospital/H1", {{"name", {{"stringValue", "City Hospital"}}},
                                      {"shortName", {{"stringValue", "CH"}}},
                                      {"city", {{"stringValue", "Pune"}}}});
  const auto pull = test::run_zentrix({"pull"});
  EXPECT_EQ(pull.exit_code, 0) << pull.err;
  EXPECT_TRUE(pull.out.starts_with("\n  Pulling settings for H1 ...\n\nHOSPITAL INFO\n")) << pull.out;
  EXPECT_EQ(row_of(pull.out, "Name"), "Name|City Hospital") << pull.out;
  EXPECT_EQ(row_of(pull.out, "Short Name"), "Short Name|CH");
  EXPECT_EQ(row_of(pull.out, "City"), "City|Pune");
  EXPECT_EQ(row_of(pull.out, "Email"), "Email|—");

  // A native server whose zelv-pacs runs an old build with one earlier build kept; the
  // bucket offers a new build of zelv-pacs and a build record of zelv-orv, never installed.
  test::change_config([](config::ZentrixConfig& c) { c.deployment_mode = config::DeploymentMode::Native; });
  const fs::path jars = config::resolve_jars_dir(config::load_config().value());
  test::write_text(jars / "zelv-pacs_old.jar", "old build");
  test::write_text(jars / "zelv-pacs_older.jar", "older build");
  auto manifest = services::JarManifest::empty("zelv-pacs");
  manifest.active = jar_entry("zelv-pacs_old.jar", "0ld0000");
  manifest.history = {jar_entry("zelv-pacs_older.jar", "01d0000")};
  ASSERT_TRUE(services::save_jar_manifest(jars, manifest));
  cloud_.put_object(kReleaseBucket, "jars/zelv-pacs/latest/meta.json",
                    nlohmann::json{{"service", "zelv-pacs"}, {"short_sha", "n3w0001"}, {"commit_sha", "c"},
                                   {"build_id", "2"}, {"built_at", "2026-06-01T00:00:00Z"}, {"java_version", "25"}}
                        .dump());
  cloud_.put_object(kReleaseBucket, "jars/zelv-pacs/latest/zelv-pacs.jar", std::string(200000, 'n'));
  cloud_.put_object(kReleaseBucket, "jars/zelv-orv/latest/meta.json",
                    nlohmann::json{{"service", "zelv-orv"}, {"short_sha", "0rv0001"}, {"commit_sha", "c"},
                                   {"build_id", "3"}, {"built_at", "2026-06-02T00:00:00Z"}, {"java_version", "25"}}
                        .dump());

  const auto checks = test::run_zentrix({"jar-updates"});
  // The bucket has no build record of the other services: those checks failed.
  EXPECT_EQ(checks.exit_code, 1) << checks.err;
  EXPECT_EQ(row_of(checks.out, "zelv-auth"), "zelv-auth|not installed|—|—|Unknown") << checks.out;
  EXPECT_NE(checks.out.find("  ✗ zelv-auth: could not fetch its latest build record: "), std::string::npos) << checks.out;
  EXPECT_EQ(checks.out.find("up to date."), std::string::npos) << checks.out;
  EXPECT_EQ(row_of(checks.out, "zelv-pacs"), "zelv-pacs|0ld0000|n3w0001|2026-06-01T00:00:00Z|Yes") << checks.out;
  EXPECT_EQ(row_of(checks.out, "zelv-orv"), "zelv-orv|not installed|0rv0001|2026-06-02T00:00:00Z|Yes") << checks.out;
  EXPECT_NE(checks.out.find("  2 update(s) available. Run `zelv-zentrix pull-jars` to update.\n"), std::string::npos)
      << checks.out;

  // The names are trimmed; a service without a build fails alone, and the partial pull
  // ends 1 for a script to see.
  const auto pulled = test::run_zentrix({"pull-jars", " zelv-pacs , zelv-auth"});
  EXPECT_EQ(pulled.exit_code, 1) << pulled.err;
  EXPECT_NE(pulled.out.find("\n  Pulling 2 service(s)...\n"), std::string::npos) << pulled.out;
  EXPECT_EQ(row_of(pulled.out, "zelv-pacs").substr(0, 24), "zelv-pacs|OK|n3w0001|0.2") << pulled.out;
  EXPECT_TRUE(row_of(pulled.out, "zelv-auth").starts_with("zelv-auth|FAIL|—|—|")) << pulled.out;
  EXPECT_NE(pulled.out.find("  1/2 services pulled, 1 failed (0.2 MB total)\n"), std::string::npos) << pulled.out;
  const auto staged = services::load_jar_manifest(jars, "zelv-pacs");
  ASSERT_TRUE(staged.pending);
  EXPECT_EQ(staged.active->file, "zelv-pacs_old.jar") << "a pull never swaps the running build";

  // A stopped service gets the build as its pending one.
  const auto update = test::run_zentrix({"update", "zelv-pacs"});
  EXPECT_EQ(update.exit_code, 0) << update.err;
  EXPECT_NE(update.out.find("  ✓ zelv-pacs is not running: build n3w0001 is staged and will be tried at its next "
                            "start\n  Size: 0.2 MB\n"),
            std::string::npos)
      << update.out;
  const auto updated = services::load_jar_manifest(jars, "zelv-pacs");
  ASSERT_TRUE(updated.pending);
  EXPECT_EQ(test::read_text(jars / updated.pending->file), std::string(200000, 'n'));

  const auto unknown = test::run_zentrix({"rollback", "zelv-pacs", "--to", "zelv-pacs_never.jar"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "\n  Rolling back zelv-pacs to zelv-pacs_never.jar ...\n");
  EXPECT_TRUE(unknown.err.ends_with("Error: No history entry 'zelv-pacs_never.jar' for zelv-pacs.\n"))
      << unknown.err;
  EXPECT_EQ(services::load_jar_manifest(jars, "zelv-pacs"), updated);

  const auto back = test::run_zentrix({"rollback", "zelv-pacs", "--to", "zelv-pacs_older.jar"});
  EXPECT_EQ(back.exit_code, 0) << back.err;
  EXPECT_EQ(back.out,
            "\n  Rolling back zelv-pacs to zelv-pacs_older.jar ...\n\n  ✓ Rolled back zelv-pacs to zelv-pacs_older.jar\n\n");
  const auto rolled = services::load_jar_manifest(jars, "zelv-pacs");
  EXPECT_EQ(rolled.active->file, "zelv-pacs_older.jar");
  EXPECT_FALSE(rolled.pending) << "the next start runs what was rolled back to";
}

TEST_F(ProgramWithCloud, SelfUpdateCheckedDeclinedAndInstalled) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root (dpkg -i)");
  const fs::path root = work_ / "root";
  test::make_dpkg_root(root);
  // dpkg logs into the test's folder, not the host's log.
  test::write_text(work_ / "home" / ".dpkg.cfg", "log " + (work_ / "dpkg.log").string() + "\n");
  const test::EnvList dpkg_env{{"DPKG_ROOT", root.string()}, {"HOME", (work_ / "home").string()}};
  const fs::path downloads = base_.path() / "downloads";
  const auto installed_version = [&] {
    return fs::exists(root / "opt/zx-selftest/version") ? test::read_text(root / "opt/zx-selftest/version") : "";
  };
  publish("0.13.0");

  const std::string checked =
      "\n  Checking for a Zentrix update (stable channel) ...\n  Installed: 0.12.11\n  Latest:    0.13.0 (2026-12-01)\n"
      "  Notes:     Fixes\n";
  const auto check = test::run_zentrix({"self-update", "--check", "--yes"}, dpkg_env);
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_EQ(check.out, checked + "\n  Install it with: sudo zelv-zentrix self-update\n\n");

  // Without a terminal to ask on, the answer is no.
  const auto piped = test::run_zentrix({"self-update"}, dpkg_env, "y\n");
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.out, checked + "  Cancelled.\n\n");

  {
    test::PtySession session({test::program_path().string(), "self-update"}, dpkg_env);
    ASSERT_TRUE(session.wait_for("  Update 0.12.11 → 0.13.0? [Y/n] ")) << session.screen();
    session.send("n\r");
    EXPECT_EQ(session.finish(), 0);
    EXPECT_NE(test::strip_escapes(session.screen()).find("\n  Cancelled.\n"), std::string::npos) << session.screen();
  }
  EXPECT_TRUE(cloud_.requests_to(".deb").empty()) << "nothing is downloaded before a yes";
  EXPECT_FALSE(fs::exists(downloads) && !fs::is_empty(downloads));
  EXPECT_EQ(installed_version(), "");

  // Installed, but no daemon runs the new version: the command fails and says why.
  const auto yes = test::run_zentrix({"self-update", "-y"}, dpkg_env);
  EXPECT_EQ(yes.exit_code, 1) << yes.err;
  EXPECT_EQ(yes.out, checked + "  Downloading (1.5 MB) ...\n  Installing " + (downloads / "zelv-zentrix_0.13.0_amd64.deb").string() +
                         " ...\n\n  ✓ Zentrix 0.13.0 installed.\n  Restarting the daemon on it ...\n");
  EXPECT_NE(yes.err.find("  No boot task of the daemon is installed, so nothing restarted it: install it on the new "
                         "version with `sudo zelv-zentrix service install`.\n\n"),
            std::string::npos)
      << yes.err;
  EXPECT_EQ(installed_version(), "0.13.0\n");

  // Enter alone is a yes.
  publish("0.13.1");
  {
    test::PtySession session({test::program_path().string(), "self-update"}, dpkg_env);
    ASSERT_TRUE(session.wait_for("? [Y/n] ")) << session.screen();
    session.send("\r");
    EXPECT_EQ(session.finish(), 1) << session.screen();
    EXPECT_NE(test::strip_escapes(session.screen()).find("Zentrix 0.13.1 installed."), std::string::npos)
        << session.screen();
  }
  EXPECT_EQ(installed_version(), "0.13.1\n");
}

// What would refuse the update is asked before dpkg runs; a package step an earlier run
// left running is not joined by a second; "up to date" holds only when the daemon (this
// installation's, proven) answers the installed version, and a daemon of an older one is
// restarted.
TEST_F(ProgramWithCloud, SelfUpdateRefusesBeforeItInstallsAndUpToDateAsksTheDaemon) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root (dpkg -i)");
  ZENTRIX_REQUIRE_HOST(!os::systemd_booted(), "a boot task recorded as a task file");
  const fs::path root = work_ / "root";
  test::make_dpkg_root(root);
  test::write_text(work_ / "home" / ".dpkg.cfg", "log " + (work_ / "dpkg.log").string() + "\n");
  const test::EnvList dpkg_env{{"DPKG_ROOT", root.string()}, {"HOME", (work_ / "home").string()}};
  const auto installed = [&] { return fs::exists(root / "opt/zx-selftest/version"); };
  const std::uint16_t port = test::free_tcp_port();
  test::change_config([&](config::ZentrixConfig& c) {
    auto daemon = config::effective_daemon_config(c);
    daemon.port = port;
    c.daemon = daemon;
  });
  const fs::path downloads = base_.path() / "downloads";
  fs::create_directories(downloads);

  // A boot task of another base folder: refused, nothing downloaded or installed.
  publish("0.13.0");
  test::write_text(base_.path() / "boot-task.json",
                   R"({"command": "/bin/true", "arguments": ["daemon"], "environment": {"ZENTRIX_BASE_DIR": "/srv/other"}})");
  const auto elsewhere = test::run_zentrix({"self-update", "-y"}, dpkg_env);
  EXPECT_EQ(elsewhere.exit_code, 1) << elsewhere.out;
  EXPECT_NE(elsewhere.err.find("Nothing was installed: the boot task would not restart the daemon on the update: The "
                               "boot task runs the daemon with the base folder /srv/other"),
            std::string::npos)
      << elsewhere.err;
  EXPECT_FALSE(installed());
  EXPECT_TRUE(cloud_.requests_to(".deb").empty());

  // A boot task of this base folder that starts another copy of the program: the package
  // would update this one while the daemon came back on the other.
  test::write_text(base_.path() / "boot-task.json",
                   R"({"command": "/bin/true", "arguments": ["daemon"], "environment": {"ZENTRIX_BASE_DIR": ")" +
                       base_.path().string() + R"("}})");
  const auto other_copy = test::run_zentrix({"self-update", "-y"}, dpkg_env);
  EXPECT_EQ(other_copy.exit_code, 1) << other_copy.out;
  EXPECT_NE(other_copy.err.find("Nothing was installed: the daemon would not run the update: the boot task runs "
                                "/bin/true, not this program ("),
            std::string::npos)
      << other_copy.err;
  EXPECT_FALSE(installed());
  EXPECT_TRUE(cloud_.requests_to(".deb").empty());
  fs::remove(base_.path() / "boot-task.json");

  // The package tool of a run that was killed still installs: no second one beside it.
  {
    const fs::path dpkg = work_ / "bin" / "dpkg";
    fs::create_directories(dpkg.parent_path());
    fs::copy_file("/usr/bin/tail", dpkg);
    const fs::path package = fs::canonical(downloads) / "zelv-zentrix_0.13.0_amd64.deb";
    test::write_text(package, "half of it");
    auto running = test::start_program({dpkg.string(), "-f", package.string()});
    ASSERT_TRUE(running.started());
    ASSERT_TRUE(test::wait_until([&] { return os::process_args(static_cast<os::Pid>(running.pid())).size() == 3; }));
    const auto beside = test::run_zentrix({"self-update", "-y"}, dpkg_env);
    EXPECT_EQ(beside.exit_code, 1) << beside.out;
    EXPECT_NE(beside.err.find(fmt::format("An installation of a Zentrix update is still in progress (dpkg, PID {}); "
                                          "try again when it has finished.",
                                          running.pid())),
              std::string::npos)
        << beside.err;
    EXPECT_FALSE(installed());
  }

  // The channel's version is ours: up to date only as far as the daemon agrees.
  publish(ZENTRIX_VERSION);
  std::string answered = "0.12.1";
  std::atomic<bool> proves = true;
  test::LoopbackHttpServer daemon(
      [&](const test::HttpExchange& request) {
        if (proves) {
          if (auto proof = test::daemon_proof_reply(request, "", answered)) return *proof;
        }
        return test::HttpReply::json(200, R"({"status":"ok","version":"0.12.1"})");
      },
      port);
  const auto older = test::run_zentrix({"self-update", "-y"}, dpkg_env);
  EXPECT_EQ(older.exit_code, 1) << older.err;
  EXPECT_NE(older.out.find(fmt::format("Zentrix {} is installed, but the daemon still runs 0.12.1.\n  Restarting the "
                                       "daemon on it ...",
                                       ZENTRIX_VERSION)),
            std::string::npos)
      << older.out;
  EXPECT_NE(older.err.find("No boot task of the daemon is installed, so nothing restarted it"), std::string::npos)
      << older.err;
  answered = ZENTRIX_VERSION;
  const auto current = test::run_zentrix({"self-update", "-y"}, dpkg_env);
  EXPECT_EQ(current.exit_code, 0) << current.err;
  EXPECT_NE(current.out.find("Zentrix is up to date."), std::string::npos) << current.out;
  // Another program on the daemon's port is not asked for the daemon's version.
  proves = false;
  const auto other = test::run_zentrix({"self-update", "-y"}, dpkg_env);
  EXPECT_EQ(other.exit_code, 1) << other.out;
  EXPECT_NE(other.err.find(fmt::format("Another program holds port {}", port)), std::string::npos) << other.err;
  EXPECT_FALSE(installed());
}

}  // namespace
}  // namespace zentrix::cli
