/*
 * Runs the update path against a fake cloud: reading the channel's latest.json, comparing
 * versions, downloading and checking the package, installing it with dpkg and restarting the
 * daemon. The fixture points the release bucket variable at kBucket, and its publish helpers write
 * the objects that the fetch and download calls then read, so a test publishes first and a later
 * publish replaces the manifest for the next call. The install tests skip the cloud and place
 * files straight into the downloads folder. The restart test passes in its own boot host, port and
 * timeout, which lets a recorder script and a loopback server stand for systemd and the daemon.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "os/file.h"
#include "os/paths.h"
#include "releases/download_check.h"
#include "support/cloud_fake.h"
#include "support/debian_package.h"
#include "support/daemon_stand_in.h"
#include "support/http_server.h"
#include "support/ports.h"
#include "support/test_env.h"
#include "updates/self_update.h"
#include "release_bucket.h"

namespace zentrix::updates {
namespace {

namespace fs = std::filesystem;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class SelfUpdate : public ::testing::Test {
 protected:
  // A failed assertion in SetUp keeps the test body from running, so no test goes on to the cloud
  // without its key.
  void SetUp() override { ASSERT_TRUE(cloud_.install_key()); }

  // latest.json of the stable channel, with the Linux installer when `deb` is given.
  void publish(const std::string& version, std::optional<nlohmann::json> deb) {
    nlohmann::json manifest{{"version", version}, {"release_date", "2026-12-01"}, {"release_notes", "Fixes"},
                            {"min_supported_version", "0.10.0"}};
    manifest["platforms"] = nlohmann::json::object();
    // Windows is present in each manifest, so leaving out `deb` tests a release that lacks only
    // the Linux installer, not an empty platform list. The doubled braces matter: a list holding
    // one key and value pair becomes a JSON object, while a single pair of braces would give a
    // two-element array.
    manifest["platforms"]["windows"] = {{"x64", {{"msi", {{"file", "z.msi"}, {"sha256", ""}, {"size_mb", 9.0}}}}}};
    if (deb) manifest["platforms"]["linux"] = {{"x64", {{"deb", *deb}}}};
    cloud_.put_object(kBucket, "zentrix/stable/latest.json", manifest.dump());
  }
  // The package in the bucket under `object_file`, named `manifest_file` with `sha256`.
  void publish_deb(const fs::path& deb, const std::string& manifest_file, const std::string& object_file,
                   std::optional<std::string> sha256 = std::nullopt) {
    cloud_.put_object(kBucket, "zentrix/stable/" + object_file, test::read_text(deb));
    auto digest = releases::file_sha256_hex(deb);
    // A failed ASSERT returns from this helper only. The manifest is then not published and the
    // calling test carries on with the failure recorded.
    ASSERT_TRUE(digest);
    // Leaving `sha256` out publishes the true digest in upper case, which makes the download
    // compare hex without regard to case. An empty string is a given value, so it is published as
    // it is and stands for a manifest without a digest.
    publish("0.13.0", nlohmann::json{{"file", manifest_file}, {"sha256", sha256.value_or(upper(*digest))}, {"size_mb", 1.5}});
  }

  test::TempBaseDir base_;
  test::TempDir work_;
  test::CloudFake cloud_;
  // Declared after cloud_ because it is made from it: members are built in this order and
  // destroyed in reverse, so the endpoints go before the fake they belong to.
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kBucket};
};

TEST_F(SelfUpdate, ComparesTheChannelVersionWithOurs) {
  // The digest is far too short to be a SHA-256 and no package is put in the bucket. The check for
  // a newer version must get by with the manifest alone.
  const nlohmann::json deb{{"file", "z.deb"}, {"sha256", "ab"}, {"size_mb", 42.5}};
  struct Case {
    std::string version;
    bool with_deb;
    bool available;
    std::optional<double> size;
  };
  for (const auto& c : std::vector<Case>{{"0.12.11", true, false, std::nullopt},
                                         {"0.12", true, false, std::nullopt},
                                         {"0.12.11.1", true, true, 42.5},
                                         {"0.13", true, true, 42.5},
                                         {"0.13", false, true, std::nullopt}}) {
    publish(c.version, c.with_deb ? std::optional(deb) : std::nullopt);
    auto info = fetch_zentrix_update_info("stable");
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->update_available, c.available) << c.version;
    EXPECT_EQ(info->download_size_mb, c.size) << c.version;
    // The running version is written out here, in the cases above and in the JSON below, so
    // raising the program's version means going through all three.
    EXPECT_EQ(info->current_version, "0.12.11");
    EXPECT_EQ(info->latest_version, c.version);
  }
  // The manifest of the last case is still published, which is why the size is null. Comparing the
  // dumped text also fixes the key order, which is not the alphabetical one that a plain
  // nlohmann::json would give.
  EXPECT_EQ(update_info_to_json(*fetch_zentrix_update_info("stable")).dump(),
            R"({"update_available":true,"current_version":"0.12.11","latest_version":"0.13","release_date":"2026-12-01",)"
            R"("release_notes":"Fixes","download_size_mb":null})");
  // This is valid JSON with a number where the version string belongs, so it tests the reading of
  // fields and not the parser. The download below must fail on the same manifest.
  cloud_.put_object(kBucket, "zentrix/stable/latest.json", "{\"version\": 13}");
  auto broken = fetch_zentrix_update_info("stable");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::Json);
  auto none = download_zentrix_installer("stable");
  ASSERT_FALSE(none);
  publish("0.13", std::nullopt);
  none = download_zentrix_installer("stable");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
  // The message names the architecture x86_64, while the manifest's key for it is x64.
  EXPECT_EQ(none.error().message, "No installer available for linux/x86_64");
}

TEST_F(SelfUpdate, DownloadsOnlyWhatMatchesItsDigestIntoTheDownloadsFolder) {
  const fs::path deb = test::build_test_deb(work_.path(), "0.13.0");
  const fs::path downloads = base_.path() / "downloads";

  // Upper-case digest; a manifest file name with folders is reduced to its last part.
  publish_deb(deb, "../../../etc/zelv-zentrix_0.13.0_amd64.deb", "zelv-zentrix_0.13.0_amd64.deb");
  auto got = download_zentrix_installer("stable");
  ASSERT_TRUE(got) << got.error().to_string();
  // The manifest name climbs out with "../" but the object is stored under the last part alone.
  // Success therefore shows that the reduced name is used both for the request and for the local
  // path.
  EXPECT_EQ(got->file_path, (downloads / "zelv-zentrix_0.13.0_amd64.deb").string());
  EXPECT_EQ(test::read_text(got->file_path), test::read_text(deb));
  // The size is counted from the file in units of 1048576 bytes; the manifest's 1.5 must not be
  // passed on.
  EXPECT_NEAR(got->size_mb, static_cast<double>(fs::file_size(deb)) / 1048576.0, 1e-9);
  // Cleared away so that the empty-folder checks below speak only of the failed downloads.
  fs::remove(got->file_path);

  // Sixty-four letters have the length of a real SHA-256 in hex, so the refusal comes from the
  // comparison and not from the digest's form.
  publish_deb(deb, "zelv-zentrix_0.13.0_amd64.deb", "zelv-zentrix_0.13.0_amd64.deb", std::string(64, 'a'));
  auto mismatch = download_zentrix_installer("stable");
  ASSERT_FALSE(mismatch);
  const std::string got_sha = releases::file_sha256_hex(deb).value();
  EXPECT_EQ(mismatch.error().kind, ErrorKind::Validation);
  EXPECT_EQ(mismatch.error().to_string(), "Validation failed: Downloaded zelv-zentrix_0.13.0_amd64.deb does not match "
                                          "its SHA-256 (expected " + std::string(64, 'a') + ", got " + got_sha + ")");
  // Neither the rejected package nor a partial file may stay behind after a mismatch.
  EXPECT_TRUE(fs::is_empty(downloads));

  // The two downloads above asked for the same object. Without this reset their requests would be
  // counted in the check that the package was not fetched.
  cloud_.clear_requests();
  publish_deb(deb, "zelv-zentrix_0.13.0_amd64.deb", "zelv-zentrix_0.13.0_amd64.deb", "");
  auto unchecked = download_zentrix_installer("stable");
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().message, "Release manifest gives no SHA-256 for zelv-zentrix_0.13.0_amd64.deb");
  // A missing digest is refused from the manifest alone, before any request for the package.
  EXPECT_TRUE(cloud_.requests_to("zelv-zentrix_0.13.0_amd64.deb").empty());
  EXPECT_TRUE(fs::is_empty(downloads));
}

// The real dpkg, aimed at a root of its own and logging to a file of the test.
TEST_F(SelfUpdate, InstallsADownloadedPackageWithDpkg) {
  ZENTRIX_REQUIRE_HOST(os::is_root(), "root (dpkg -i)");
  const fs::path root = work_ / "root";
  test::make_dpkg_root(root);
  // dpkg reads .dpkg.cfg from HOME, so both this file and the HOME override below must be in place
  // before the install. Together they send the log into the work folder.
  test::write_text(work_ / "home" / ".dpkg.cfg", "log " + (work_ / "dpkg.log").string() + "\n");
  test::ScopedEnv dpkg_root("DPKG_ROOT", root.string());
  test::ScopedEnv home("HOME", (work_ / "home").string());
  // Taken before the install and compared after it: an unchanged size shows that the host's own
  // dpkg log was not written. The call throws if the host has no such log.
  const auto host_log_size = fs::file_size("/var/log/dpkg.log");

  const fs::path deb = test::build_test_deb(work_.path(), "0.13.0");
  const fs::path downloads = downloads_dir();
  // copy_file makes no folders, so this relies on downloads_dir() having returned one that exists.
  fs::copy_file(deb, downloads / "zelv-zentrix_0.13.0_amd64.deb");
  auto installed = install_update_package((downloads / "zelv-zentrix_0.13.0_amd64.deb").string());
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(*installed, "Update installed. Application will close — please reopen.");
  EXPECT_EQ(test::read_text(root / "opt/zx-selftest/version"), "0.13.0\n");
  EXPECT_NE(test::read_text(work_ / "dpkg.log").find("install zx-selftest:all"), std::string::npos);
  EXPECT_EQ(fs::file_size("/var/log/dpkg.log"), host_log_size);

  // The name and the folder are acceptable, so the file gets past the path checks and it is dpkg
  // that rejects it. The error must carry dpkg's own words.
  test::write_text(downloads / "broken.deb", "not a package");
  auto broken = install_update_package((downloads / "broken.deb").string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(broken.error().message.starts_with("dpkg install failed: dpkg-deb: error:")) << broken.error().message;
}

// Only the last package stays in the downloads folder, and a download killed half way
// (its partial file) is never at a package's name nor left for the next one.
TEST_F(SelfUpdate, KeepsOnlyTheLastPackageAndNoPartialDownload) {
  const fs::path deb = test::build_test_deb(work_.path(), "0.13.0");
  const fs::path downloads = downloads_dir();
  test::write_text(downloads / "zelv-zentrix_0.12.0_amd64.deb", "installed before");
  test::write_text(downloads / ".zelv-zentrix_0.13.0_amd64.deb.part", "half of it");
  // A .deb in a subfolder belongs to something else. The clean-up after a download must stay on
  // the top level and leave both the folder and its content.
  test::write_text(downloads / "msg-1" / "attachment.deb", "a message's attachment");
  // What a kill leaves is not installed.
  auto partial = install_update_package((downloads / ".zelv-zentrix_0.13.0_amd64.deb.part").string());
  ASSERT_FALSE(partial);
  // Only the last suffix counts, so the .deb before .part does not make the file installable.
  EXPECT_EQ(partial.error().message, "Unknown installer format: .part");

  publish_deb(deb, "zelv-zentrix_0.13.0_amd64.deb", "zelv-zentrix_0.13.0_amd64.deb");
  auto got = download_zentrix_installer("stable");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->version, "0.13.0");
  // Directory iteration has no fixed order; a set makes the comparison independent of it.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(downloads)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"zelv-zentrix_0.13.0_amd64.deb", "msg-1"}));
  EXPECT_EQ(test::read_text(got->file_path), test::read_text(deb));
  EXPECT_EQ(test::read_text(downloads / "msg-1" / "attachment.deb"), "a message's attachment");

  // A transfer that breaks off leaves nothing, and the package before it stays.
  cloud_.inject({.method = "GET", .target_contains = "zelv-zentrix_0.13.0_amd64.deb", .cut_after = 100});
  auto cut = download_zentrix_installer("stable");
  // The cut download has the same name as the package already in place. Writing straight to that
  // name would have destroyed the good file, so the name may be taken only once the transfer is
  // complete.
  ASSERT_FALSE(cut);
  left.clear();
  for (const auto& entry : fs::directory_iterator(downloads)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"zelv-zentrix_0.13.0_amd64.deb", "msg-1"}));
}

// After the package is installed the daemon is restarted through its service and asked
// for its version; what the text says is what happened. systemctl is a recorder and the
// daemon's health a loopback server that answers the new version once a restart was
// recorded (or never, or not at all).
TEST_F(SelfUpdate, TheDaemonIsRestartedAndItsVersionChecked) {
  test::TempDir bin;
  test::TempDir units;
  const fs::path calls = bin / "calls";
  // Writes a systemctl that appends its arguments to `calls`. For `restart` it prints "Job failed"
  // to stderr and exits with the given status; other commands exit with 0. With status 0 the
  // stderr text must not be taken for a failure.
  auto recorder = [&](int restart_status) {
    ASSERT_TRUE(os::write_file_atomic(bin / "systemctl",
                                      "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n[ \"$1\" = restart ] && { echo "
                                      "'Job failed' >&2; exit " + std::to_string(restart_status) + "; }\nexit 0\n",
                                      0755));
  };
  // The recorder's folder comes first so that it is found before a real systemctl. The system
  // folders stay on the path for other commands.
  test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  std::string after_restart = "0.13.0";
  // Evaluated for each request: it gives the old version until `calls` mentions a restart, then
  // `after_restart`. Both are captured by reference, so the loop can change the outcome for each
  // case without a new server.
  test::LoopbackHttpServer health([&](const test::HttpExchange& request) {
    std::error_code ec;
    const bool restarted = fs::exists(calls, ec) && test::read_text(calls).find("restart") != std::string::npos;
    if (auto proof = test::daemon_proof_reply(request, "", restarted ? after_restart : "0.12.11")) return *proof;
    return test::HttpReply::text(404, "");
  });
  // Nothing listens on this port, so it plays a daemon that does not come back.
  const std::uint16_t silent = test::free_tcp_port();
  const platform::BootHost systemd{.systemd = true, .unit_dir = units.path(), .task_file = base_.path() / "boot-task.json",
                                   .executable = "/usr/bin/env", .executable_error = {}, .root = false};
  platform::BootHost task_file = systemd;
  task_file.systemd = false;
  const std::string base = base_.path().string();
  test::write_text(units / "zelv-zentrix.service", platform::boot_unit_text("/usr/bin/env", units / "zelv-zentrix.env").value());
  // This line ties the unit to the test's base folder. The restart is made only for a unit whose
  // daemon uses the folder in use here, as the `elsewhere` host shows.
  test::write_text(units / "zelv-zentrix.env", "ZENTRIX_BASE_DIR=\"" + base + "\"\n");
  test::write_text(base_.path() / "boot-task.json",
                   R"({"command": "/usr/bin/env", "arguments": ["daemon"], "environment": {"ZENTRIX_BASE_DIR": ")" +
                       base + R"("}})");
  platform::BootHost none = systemd;
  none.unit_dir = work_ / "no-units";
  // A unit that runs the daemon of another base folder restarts nothing of this one.
  platform::BootHost elsewhere = systemd;
  elsewhere.unit_dir = work_ / "other-units";
  test::write_text(elsewhere.unit_dir / "zelv-zentrix.service",
                   platform::boot_unit_text("/usr/bin/env", elsewhere.unit_dir / "zelv-zentrix.env").value());
  test::write_text(elsewhere.unit_dir / "zelv-zentrix.env", "ZENTRIX_BASE_DIR=\"/srv/other\"\n");
  // A unit of the former form (no environment file) is written anew before the restart,
  // with the base folder its own lines give the daemon.
  platform::BootHost former = systemd;
  former.unit_dir = work_ / "former-units";
  test::write_text(former.unit_dir / "zelv-zentrix.service",
                   "[Service]\nEnvironment=\"ZENTRIX_BASE_DIR=" + base + "\" ZENTRIX_LOG=debug\nExecStart=/usr/bin/env daemon\n");

  // `host` is a reference, so the BootHost objects above must outlive the table. `text` is
  // compared with the value on success and with the error otherwise, and `answering` picks the
  // health server or the silent port.
  const struct {
    const char* name;
    const platform::BootHost& host;
    int restart_status;
    std::string new_version;
    bool answering;
    std::string text;
    bool ok;
    bool restart_called;
  } cases[] = {
      {"restarted on the new version", systemd, 0, "0.13.0", true,
       "The daemon's service restarted and the daemon answers version 0.13.0.", true, true},
      {"a unit of the former form", former, 0, "0.13.0", true,
       "The daemon's service restarted and the daemon answers version 0.13.0.", true, true},
      {"restarted on the old version", systemd, 0, "0.12.11", true,
       "The daemon's service was restarted, but the daemon answers version 0.12.11, not 0.13.0: see `zelv-zentrix "
       "service status`.", false, true},
      {"restarted but silent", systemd, 0, "0.13.0", false,
       "The daemon's service was restarted, but the daemon does not answer on port " + std::to_string(silent) +
           " after 1 s: see `zelv-zentrix service status`.", false, true},
      {"the restart fails", systemd, 1, "0.13.0", true,
       "The daemon's service did not restart (Restart the daemon's service failed (exit code 1): Job failed): run "
       "`sudo systemctl restart zelv-zentrix.service`.", false, true},
      {"task file", task_file, 0, "0.13.0", true,
       "Without systemd nothing restarts the daemon (it still answers version 0.12.11): run `sudo zelv-zentrix service "
       "stop` and then `sudo zelv-zentrix service start` to run the new version.", false, false},
      {"nothing installed", none, 0, "0.13.0", true,
       "No boot task of the daemon is installed, so nothing restarted it: install it on the new version with `sudo "
       "zelv-zentrix service install`.", false, false},
      {"a unit of another base folder", elsewhere, 0, "0.13.0", true,
       "The boot task did not restart the daemon: The boot task runs the daemon with the base folder /srv/other, not "
       "the one in use here (" + base + "): at boot and at each restart the daemon uses the settings, key and port of "
       "/srv/other. To work with that installation, set ZENTRIX_BASE_DIR=/srv/other; to move the boot task here, run "
       "`sudo ZENTRIX_BASE_DIR=" + base + " zelv-zentrix service install --move-base-folder`.", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // A restart recorded by the case before would make the health server answer the new version at
    // once, so each case begins without a record.
    fs::remove(calls, ec);
    recorder(c.restart_status);
    after_restart = c.new_version;
    // The wait of one second is quoted in the expected text as "after 1 s"; change the two
    // together.
    const auto restarted =
        restart_daemon_after_update(c.host, "0.13.0", c.answering ? health.port() : silent, std::chrono::seconds(1));
    EXPECT_EQ(restarted.has_value(), c.ok);
    EXPECT_EQ(restarted ? *restarted : restarted.error(), c.text);
    const std::string called = fs::exists(calls) ? test::read_text(calls) : std::string();
    EXPECT_EQ(called.find("restart zelv-zentrix.service") != std::string::npos, c.restart_called) << called;
  }
  EXPECT_EQ(test::read_text(former.unit_dir / "zelv-zentrix.service"),
            platform::boot_unit_text("/usr/bin/env", former.unit_dir / "zelv-zentrix.env").value());
  // Both assignments of the old Environment line, the quoted and the unquoted one, must have moved
  // to the environment file, or the daemon would lose its log setting on the rewrite.
  EXPECT_EQ(platform::parse_environment_file(test::read_text(former.unit_dir / "zelv-zentrix.env")),
            (platform::StartEnvironment{{"ZENTRIX_BASE_DIR", base}, {"ZENTRIX_LOG", "debug"}}));
}

TEST_F(SelfUpdate, RefusesWhatIsNoDownloadedPackage) {
  const fs::path downloads = downloads_dir();
  // These files exist, so they are refused for their suffix and not for being absent.
  for (const char* name : {"update.MSI", "update.msi", "update.dmg", "update"}) test::write_text(downloads / name, "x");
  test::write_text(work_ / "elsewhere.deb", "x");
  // The link lies in the downloads folder but its target does not. Refusing it means the resolved
  // path is judged, not the path as given.
  fs::create_symlink(work_ / "elsewhere.deb", downloads / "link.deb");
  struct Case {
    fs::path path;
    ErrorKind kind;
    std::string message;
  };
  // The last path climbs out to a file beside the downloads folder that does not exist, and the
  // answer is NotFound, so existence is checked before the folder. A name without a suffix is
  // reported as a lone dot.
  const std::vector<Case> cases = {
      {downloads / "update.MSI", ErrorKind::Validation, "Unknown installer format: .MSI"},
      {downloads / "update.msi", ErrorKind::Validation, "Unknown installer format: .msi"},
      {downloads / "update.dmg", ErrorKind::Validation, "Unknown installer format: .dmg"},
      {downloads / "update", ErrorKind::Validation, "Unknown installer format: ."},
      {downloads / "missing.deb", ErrorKind::NotFound, "Installer not found: " + (downloads / "missing.deb").string()},
      {work_ / "elsewhere.deb", ErrorKind::Validation, "is not a downloaded update in"},
      {downloads / "link.deb", ErrorKind::Validation, "is not a downloaded update in"},
      {downloads / ".." / "downloads" / ".." / "zentrix.deb", ErrorKind::NotFound, "Installer not found"},
  };
  for (const auto& c : cases) {
    auto result = install_update_package(c.path.string());
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind, c.kind) << c.path;
    EXPECT_NE(result.error().message.find(c.message), std::string::npos) << result.error().message;
  }
}

}  // namespace
}  // namespace zentrix::updates
