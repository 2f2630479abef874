/*
 * Checks the download of prerequisites into the user's Downloads folder against a fake cloud
 * store. Two plain tests cover how requested names are normalised and how the folder setting is
 * parsed; the ManualDownload fixture covers the rest. A fixture test publishes files with their
 * manifest entries, may inject a fault, then calls run, which returns the results and leaves that
 * call's events as JSON text in events_. Trouble with one item stays in its own result, while a
 * missing folder or manifest fails the whole call.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "installer/manual_download.h"
#include "os/paths.h"
#include "releases/download_check.h"
#include "support/cloud_fake.h"
#include "support/test_env.h"

namespace zentrix::installer {
namespace {

namespace fs = std::filesystem;
// The fixture stores its objects here and sets ZENTRIX_RELEASE_BUCKET to the same name; the two
// must agree for a download to find them.
constexpr const char* kManualBucket = "zelv-releases-test";

// An empty request stands for mysql. Repeats are judged after case and aliases are resolved, and
// just between neighbours: "vc_redist" and "vcredist" merge into one "vc-redist", while mysql,
// workbench, mysql keeps both ends.
TEST(ManualDownloadNames, NormalisesAndDropsAdjacentRepeats) {
  using Names = std::vector<std::string>;
  struct Case {
    Names requested;
    Names fetched;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {"mysql"}},
           {{"vc_redist", "vcredist"}, {"vc-redist"}},
           {{"mysql", "workbench", "mysql"}, {"mysql", "mysql-workbench", "mysql"}},
           {{"MySQL", "mysql", "Mysql-Workbench", "WORKBENCH"}, {"mysql", "mysql-workbench"}},
           {{"VC-Redist", "Nginx"}, {"vc-redist", "nginx"}},
       }) {
    EXPECT_EQ(normalise_prerequisite_names(c.requested), c.fetched);
  }
}

// Blanks around the line and a CR are tolerated, and $HOME is replaced by the home passed in. The
// value has to be quoted and absolute; a relative or unquoted one gives no folder, the same as a
// missing entry.
TEST(UserDownloads, ReadsTheUsersOwnFolderSetting) {
  struct Case {
    const char* text;
    std::optional<fs::path> dir;
  };
  for (const auto& c : std::vector<Case>{
           {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", fs::path("/home/u/Téléchargements")},
           {"  XDG_DOWNLOAD_DIR=\"/srv/dl\"  \r\n", fs::path("/srv/dl")},
           {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", fs::path("/home/u")},
           {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", std::nullopt},
           {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
           {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
       }) {
    EXPECT_EQ(os::download_dir_from_user_dirs(c.text, "/home/u"), c.dir) << c.text;
  }
}

class ManualDownload : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(cloud_.install_key("H1")); }

  // Publishes `data` as the component's linux-x64 file; `sha256` "" leaves it out.
  void publish(const std::string& id, const std::string& file, const std::string& data,
               std::optional<std::string> sha256 = {}) {
    cloud_.put_object(kManualBucket, "infra/" + file, data);
    // One scratch file serves every call, so it holds the data of the latest publish.
    const fs::path tmp = work_ / "digest";
    test::write_text(tmp, data);
    nlohmann::json entry{{"file", file}};
    // Without an argument the true digest is published; a given one goes out as it stands, which
    // lets a test announce a wrong one.
    const std::string digest = sha256.value_or(*releases::file_sha256_hex(tmp));
    if (!digest.empty()) entry["sha256"] = digest;
    // The manifest grows with each call and is uploaded whole, so a second component does not
    // displace the first.
    manifest_[id] = {{"version", "1.0"}, {"platforms", {{"linux-x64", entry}}}};
    cloud_.put_object(kManualBucket, "infra/infra-manifest.json", manifest_.dump());
  }

  std::expected<std::vector<ManualDownloadResult>, std::string> run(const std::vector<std::string>& names) {
    events_.clear();
    // nlohmann::json keeps object keys sorted, so an event can be compared as fixed text.
    return download_prerequisites_to_downloads(names, [this](const nlohmann::json& e) { events_.push_back(e.dump()); });
  }

  // The fixture does not create this folder itself; the download has to.
  fs::path downloads() const { return work_ / "home" / "Downloads"; }

  // The order of these members matters: home_ takes its path from work_ and endpoints_ comes from
  // cloud_, so both sources must be constructed first and destroyed later.
  test::TempBaseDir base_;
  test::TempDir work_;
  test::ScopedEnv home_{"HOME", (work_ / "home").string()};
  // Unset, so that a folder setting of the account running the tests cannot redirect the
  // downloads.
  test::ScopedEnv xdg_{"XDG_CONFIG_HOME", std::nullopt};
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kManualBucket};
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
  nlohmann::json manifest_ = nlohmann::json::object();
  std::vector<std::string> events_;
};

TEST_F(ManualDownload, PutsCheckedFilesIntoDownloadsWithSortedEvents) {
  // 300 KiB is the 307200 bytes of the progress event and the 300.0 / 1024.0 in the result, which
  // is in MiB.
  const std::string data(300 * 1024, 'm');
  publish("mysql", "mariadb-10.11.tar.gz", data);
  auto results = run({"MySQL"});
  ASSERT_TRUE(results) << results.error();
  const fs::path path = downloads() / "mariadb-10.11.tar.gz";
  EXPECT_EQ(*results, (std::vector<ManualDownloadResult>{
                          {"mysql", "mariadb-10.11.tar.gz", path.string(), 300.0 / 1024.0, true, std::nullopt}}));
  EXPECT_EQ(test::read_text(path), data);
  // How many progress events lie between is left open: the first, the last and the one before it
  // are fixed. The check is fatal because size() - 2 would wrap around on a shorter list.
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front(), R"({"bytes_downloaded":0,"bytes_total":0,"file":"mariadb-10.11.tar.gz","percent":0,)"
                             R"("software":"mysql","stage":"start"})");
  EXPECT_EQ(events_[events_.size() - 2],
            R"({"bytes_downloaded":307200,"bytes_total":307200,"file":"mariadb-10.11.tar.gz","percent":100,)"
            R"("software":"mysql","stage":"downloading"})");
  EXPECT_EQ(events_.back(), R"({"file":"mariadb-10.11.tar.gz","path":")" + path.string() +
                                R"(","percent":100,"software":"mysql","stage":"completed"})");
  // Nothing else is left in the folder: no partial file, no work folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads()), fs::directory_iterator()), 1);
}

TEST_F(ManualDownload, WithoutTheListedSizeSendsNoProgressButStillChecks) {
  publish("mysql-workbench", "wb.deb", "workbench");
  // The listing request fails with 503, so the total size stays unknown and nothing comes between
  // start and completed. The manifest's sha256 still allows the check.
  cloud_.inject(test::CloudFault{"GET", "/o?", 503, {}, {}, -1});
  auto results = run({"workbench"});
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].success);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_NE(events_[0].find(R"("stage":"start")"), std::string::npos);
  EXPECT_NE(events_[1].find(R"("stage":"completed")"), std::string::npos);
}

TEST_F(ManualDownload, AnUnknownNameFailsWithoutAnEvent) {
  publish("mysql", "m.tar.gz", "m");
  // The unknown name goes first, to show that its failure does not stop the item behind it.
  auto results = run({"nginx", "mysql"});
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0], (ManualDownloadResult{"nginx", "", "", 0, false,
                                                 "'nginx' is not in the infra manifest for this platform (linux-x64)"}));
  EXPECT_TRUE((*results)[1].success);
  for (const auto& e : events_) EXPECT_EQ(e.find("nginx"), std::string::npos) << e;
}

TEST_F(ManualDownload, NoUncheckedFileLandsInDownloads) {
  // A digest of the right length that does not match the data.
  publish("mysql", "m.tar.gz", "real bytes", std::string(64, 'F'));
  // Must be read before the next publish, which overwrites the scratch file with the bytes of
  // wb.deb.
  const std::string real_digest = *releases::file_sha256_hex(work_ / "digest");
  publish("mysql-workbench", "wb.deb", "workbench", "");
  // No MD5 to fall back on either.
  cloud_.inject(test::CloudFault{"GET", "/o?prefix=infra%2Fwb.deb", 503, {}, {}, -1});
  auto results = run({"mysql", "workbench"});
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].error, "Validation failed: sha256 mismatch for m.tar.gz (expected " + std::string(64, 'F') +
                                     ", got " + real_digest + ")");
  EXPECT_EQ((*results)[0].path, "");
  EXPECT_TRUE((*results)[1].error->starts_with("Validation failed: no checksum for wb.deb")) << *(*results)[1].error;
  EXPECT_EQ(events_.back(), R"({"file":"wb.deb","message":")" + *(*results)[1].error +
                                R"(","software":"mysql-workbench","stage":"failed"})");
  // fs::is_empty throws if the folder is missing, so it must have been created and hold no partial
  // file either.
  EXPECT_TRUE(fs::is_empty(downloads()));
}

TEST_F(ManualDownload, FailsAsAWholeBeforeTheFirstItem) {
  // With neither HOME nor XDG_CONFIG_HOME set there is no folder to find, and the call returns an
  // error instead of a list of results.
  test::ScopedEnv no_home("HOME", std::nullopt);
  auto no_folder = run({"mysql"});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Could not locate the OS Downloads folder on this machine.");

  cloud_.inject(test::CloudFault::fail("GET", "infra-manifest.json", 500));
  // HOME is set again so that the second call gets past the folder and fails at the manifest.
  test::ScopedEnv home("HOME", (work_ / "home").string());
  auto no_manifest = run({"mysql"});
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error(), "Cannot connect to cloud storage. Check credentials.");
  // run clears the list first, so this speaks of the second call: no start event was sent before
  // the manifest failed.
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace zentrix::installer
