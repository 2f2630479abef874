// The JAR pull step against the cloud fake: the hospital record's modules, the release
// bucket's builds and Java runtime, the page's progress events.

#include "commands/native_jars.h"

#include <algorithm>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "releases/archive_fixture.h"
#include "services/jar_manifest.h"
#include "support/cloud_fake.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace zentrix::commands {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;
using updates::JarUpdateProgress;

// Serves twice: the tests store their objects under this name, and the fixture exports it as
// ZENTRIX_RELEASE_BUCKET. The two must agree, or the step would look in a bucket that holds none
// of the published builds.
constexpr const char* kBucket = "zelv-releases-test";

// Each test states which modules are enabled and which builds exist, then runs the step and looks
// at its result, the manifests on disk, the recorded events and the requests the fake saw. Member
// order matters: endpoints_ is made from cloud_, so it comes after it and is destroyed before it.
class PullJars : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud_.install_key("H1"));
    publish_runtime();
  }

  // The hospital record enabling exactly these modules.
  void enable(std::initializer_list<const char*> modules) {
    // Starts as an object so that an empty module list is stored as {} and not as null. The
    // nesting of mapValue, fields and booleanValue is how Firestore's REST form types a map of
    // booleans.
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const char* m : modules) fields[m] = {{"booleanValue", true}};
    cloud_.put_document("hospital/H1", {{"modules", {{"mapValue", {{"fields", fields}}}}}});
  }
  void publish(const std::string& service, const std::string& sha, std::size_t size) {
    const nlohmann::ordered_json meta = {{"service", service},  {"short_sha", sha},
                                         {"commit_sha", sha + "ff"}, {"build_id", "b-1"},
                                         {"built_at", "2026-03-14T08:00:00Z"}, {"java_version", "25"}};
    // The description and the JAR are separate objects, so a test can fail the one and leave the
    // other readable. The java_version of 25 has to match the key in the runtime manifest below.
    cloud_.put_object(kBucket, "jars/" + service + "/latest/meta.json", meta.dump());
    cloud_.put_object(kBucket, "jars/" + service + "/latest/" + service + ".jar", std::string(size, 'j'));
  }
  void publish_runtime() {
    const fs::path archive = work_.path() / "jre.tar.gz";
    test::write_archive(archive, test::ArchiveKind::TarGz, test::runtime_members());
    cloud_.put_object(kBucket, "jres/jre.tar.gz", read_text(archive));
    // Java version first, then platform; the value is the archive's name within jres/.
    cloud_.put_object(kBucket, "jres/jre-manifest.json", R"({"25":{"linux-x64":"jre.tar.gz"}})");
  }
  // An installed JAR service: its build on disk, named in its manifest.
  void install(const std::string& service, const std::string& sha) {
    // The stem up to the underscore is the service, for example
    // zelv-auth_20260101-000000-a0a0a01.jar.
    const std::string file = service + "_20260101-000000-" + sha + ".jar";
    write_text(jars() / file, "jar");
    auto manifest = services::JarManifest::empty(service);
    // Set as active, not pending: this is the build that counts as running, and its short_sha is
    // what a published build is compared with.
    manifest.active = services::JarEntry{.file = file, .short_sha = sha, .built_at = "", .java_version = "25",
                                         .size_mb = 0, .downloaded_at = ""};
    ASSERT_TRUE(services::save_jar_manifest(jars(), manifest));
  }
  fs::path jars() const { return config::resolve_jars_dir(config::load_config().value()); }
  // The sink holds a pointer to the fixture, so it may be used only while the test runs.
  updates::ProgressEventSink sink() {
    return [this](const JarUpdateProgress& p) { events_.push_back(p); };
  }

  test::TempBaseDir base_;
  test::TempDir tmp_;
  test::TempDir work_;
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kBucket};
  std::vector<JarUpdateProgress> events_;
};

TEST_F(PullJars, NewServicesArePulledOneFailureOnlyWarns) {
  enable({"auth", "pacs"});
  publish("zelv-auth", "a0a0a01", 300000);
  publish("zelv-pacs", "b0b0b01", 1000);
  // Matches the download of the JAR's bytes, not the request for its meta.json, so the build is
  // still found and the failure comes during the pull.
  test::CloudFault broken = test::CloudFault::fail("GET", "zelv-pacs.jar?alt=media", 503);
  broken.times = -1;
  cloud_.inject(broken);
  test::LogCapture log("commands");

  auto pulled = setup_pull_jars(sink());
  ASSERT_TRUE(pulled) << pulled.error();

  // A pulled build is recorded as pending; the failed one must leave no such entry, or a later
  // start would look for a file that never arrived.
  const auto pending = services::load_jar_manifest(jars(), "zelv-auth").pending;
  ASSERT_TRUE(pending);
  EXPECT_EQ(read_text(jars() / pending->file), std::string(300000, 'j'));
  EXPECT_FALSE(services::load_jar_manifest(jars(), "zelv-pacs").pending);
  EXPECT_TRUE(fs::exists(config::resolve_jres_dir(config::load_config().value()) / "temurin-25" / "bin" / "java"))
      << "the pulled service's Java runtime comes from the bucket";
  EXPECT_EQ(log.count_starting("Some new JARs failed: zelv-pacs: "), 1u);
  EXPECT_TRUE(pulled->starts_with("Some new JARs failed: zelv-pacs: ")) << "the step's result names it: " << *pulled;
  EXPECT_EQ(pulled->find('\n'), std::string::npos) << *pulled;

  // Download events of the one module that arrived, then "done" counting both.
  ASSERT_GE(events_.size(), 3u);
  const JarUpdateProgress first{"zelv-auth", "downloading", "Downloading zelv-auth (1/2)…", 0, 300000, 0.0, 1, 2};
  EXPECT_EQ(events_.front(), first);
  // Searches from the back because events of the other service and the closing one may follow the
  // last event of zelv-auth.
  const auto last_auth = std::find_if(events_.rbegin(), events_.rend(),
                                      [](const JarUpdateProgress& p) { return p.service == "zelv-auth"; });
  EXPECT_EQ(last_auth->downloaded, 300000u);
  EXPECT_EQ(last_auth->percent, 100.0);
  for (const auto& p : events_) {
    if (p.phase != "downloading") continue;
    // Half way through, 150000 of 300000 gives 50.0. A total of 0 must give 0.0 instead of a
    // division by zero.
    EXPECT_EQ(p.percent, p.total ? 100.0 * static_cast<double>(p.downloaded) / static_cast<double>(p.total) : 0.0);
    EXPECT_EQ(p.count, 2u);
    EXPECT_EQ(p.index, p.service == "zelv-auth" ? 1u : 2u);
  }
  EXPECT_EQ(events_.back(), (JarUpdateProgress{"", "done", "Downloaded 2 service(s)", 0, 0, 100.0, 2, 2}));
}

// The service arrived, its Java runtime did not: the step goes on and its result says so.
TEST_F(PullJars, AMissingRuntimeIsNamedInTheResult) {
  enable({"auth"});
  publish("zelv-auth", "a0a0a01", 10);
  // Only the runtime's archive is gone: its manifest and the JAR can still be read, so the version
  // in the message, 25, comes from the build's metadata.
  test::CloudFault gone = test::CloudFault::fail("GET", "jre.tar.gz?alt=media", 404);
  gone.times = -1;
  cloud_.inject(gone);
  auto pulled = setup_pull_jars(sink());
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_TRUE(pulled->starts_with("Failed to ensure JRE 25: ")) << *pulled;
  EXPECT_TRUE(services::load_jar_manifest(jars(), "zelv-auth").pending);
}

TEST_F(PullJars, EveryPullFailingEndsTheStep) {
  enable({"auth"});  // nothing published
  auto failed = setup_pull_jars(sink());
  ASSERT_FALSE(failed);
  // With one service of one failing, nothing arrived, and the step returns an error where a
  // partial failure returns a text. The done event is sent all the same, so the page's progress
  // comes to an end.
  EXPECT_TRUE(failed.error().starts_with("All new JARs failed to download:\nzelv-auth: ")) << failed.error();
  EXPECT_EQ(events_.back().phase, "done");
}

TEST_F(PullJars, InstalledServicesAreOnlyCheckedForUpdates) {
  enable({"auth", "pacs"});
  install("zelv-auth", "a0a0a01");
  install("zelv-pacs", "b0b0b01");
  publish("zelv-auth", "a0a0a02", 10);  // newer than what runs
  publish("zelv-pacs", "b0b0b01", 10);
  test::LogCapture log("commands");

  auto checked = setup_pull_jars(sink());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, "") << "nothing failed";
  EXPECT_TRUE(events_.empty()) << "nothing pulled: no download and no done event";
  // Reading meta.json is allowed, since the check needs the published short_sha; fetching a JAR's
  // bytes is not.
  EXPECT_TRUE(cloud_.requests_to(".jar?alt=media").empty());
  EXPECT_EQ(log.count_starting("Setup (native): no new services to pull (2 already installed)"), 1u);
  EXPECT_EQ(log.count_starting("Setup (native): newer build available for zelv-auth — left as-is"), 1u);
  EXPECT_EQ(services::load_jar_manifest(jars(), "zelv-auth").active->short_sha, "a0a0a01");
  // The two files counted here are those install() wrote.
  EXPECT_EQ(log.count_starting("Setup (native): verified 2 JARs in "), 1u);
}

TEST_F(PullJars, OnlyFilesEndingInJarCountForTheVerification) {
  enable({"ostrel", "brindle"});
  const auto cfg = config::load_config().value();
  // Neither module is a JAR service. With both index pages in place there is nothing left to pull,
  // so the step gets as far as its count of JAR files.
  write_text(config::nginx_html_dir() / "index.html", "app");
  write_text(config::resolve_brindle_dir(cfg) / "index.html", "viewer");
  write_text(jars() / "zelv-auth_1.jar.bak", "saved copy");

  auto none = setup_pull_jars();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Pull reported success but no JAR files found in " + jars().string() +
                              ". Check GCS credentials and network.");

  // The ending decides: .bak in the middle of the name does no harm, while the .jar.bak file above
  // stays uncounted. Six bytes round to 0.0 MB.
  write_text(jars() / "zelv-auth_1.bak.jar", "counts");
  test::LogCapture log("commands");
  EXPECT_TRUE(setup_pull_jars());
  EXPECT_EQ(log.count_starting("Setup (native): verified 1 JARs in " + jars().string() + ": zelv-auth_1.bak.jar (0.0 MB)"),
            1u);
}

TEST_F(PullJars, ARecordThatEnablesNothingOrNoHospitalCodeStopsBeforeAnyPull) {
  enable({});
  EXPECT_EQ(setup_pull_jars().error(),
            "No services enabled. Configure modules in Halvern admin (Management → Hospital → edit).");

  // The key and the record stay as they are; only the code is cleared, so the error can't come
  // from the empty module map.
  ASSERT_TRUE(config::update_config([](config::ZentrixConfig& c) -> Status {
    c.hospital_code.clear();
    return {};
  }));
  auto no_code = setup_pull_jars();
  ASSERT_FALSE(no_code);
  EXPECT_NE(no_code.error().find("Hospital code not configured"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(jars())) << "the directories are made first";
  // Covers both calls above, as they share one fake: no object's content was fetched in either.
  EXPECT_TRUE(cloud_.requests_to("alt=media").empty());
}

}  // namespace
}  // namespace zentrix::commands
