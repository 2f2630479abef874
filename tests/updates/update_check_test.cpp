// The update checks against the cloud fake's release bucket; Docker mode also against
// the real engine's containers.

#include "updates/update_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "services/jar_manifest.h"
#include "services/listing.h"
#include "support/cloud_fake.h"
#include "support/docker_peer.h"
#include "support/test_env.h"
#include "release_bucket.h"

namespace zentrix::updates {
namespace {

namespace fs = std::filesystem;
using test::write_text;


class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.install_key()); }

  // Stores the deployment mode in the configuration and then clears the native name cache, so that
  // names looked up under the earlier mode are not used again. Call it before the collect function
  // under test.
  void use_mode(config::DeploymentMode mode) {
    ASSERT_TRUE(config::update_config([&](config::ZentrixConfig& c) -> Status {
      c.deployment_mode = mode;
      return {};
    }));
    services::clear_native_name_cache();
  }
  void publish_meta(const std::string& service, const std::string& short_sha) {
    // The build time is fixed, and the expected rows repeat it as their release or build date.
    cloud_.put_object(kBucket, "jars/" + service + "/latest/meta.json",
                      nlohmann::json{{"service", service}, {"short_sha", short_sha}, {"commit_sha", "c"},
                                     {"build_id", "1"}, {"built_at", "2026-05-01T10:00:00Z"}}
                          .dump());
  }
  // A manifest whose active and pending entries name files that exist.
  void install(const std::string& service, std::optional<std::string> active_sha,
               std::optional<std::string> pending_sha = std::nullopt) {
    // The folder comes from the configuration as it stands at the call, so a test that changes the
    // mode does so before it installs.
    const fs::path jars = config::resolve_jars_dir(config::load_config().value());
    auto m = services::JarManifest::empty(service);
    // Writes the jar as well as its entry, so that the manifest does not name a file that is
    // absent.
    auto entry = [&](const std::string& sha) {
      const std::string file = service + "_" + sha + ".jar";
      write_text(jars / file, "jar");
      return services::JarEntry{.file = file, .short_sha = sha, .built_at = "", .java_version = "25", .size_mb = 0,
                                .downloaded_at = ""};
    };
    if (active_sha) m.active = entry(*active_sha);
    if (pending_sha) m.pending = entry(*pending_sha);
    ASSERT_TRUE(services::save_jar_manifest(jars, m));
  }

  test::TempBaseDir base_;
  test::CloudFake cloud_;
  std::unique_ptr<test::CloudFake::Endpoints> endpoints_ = cloud_.endpoints();
  test::ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kBucket};
};

TEST_F(UpdateCheck, JarCheckComparesTheInstalledShaExactly) {
  install("zelv-pacs", "abc1234");
  // Differs from the published abc1234 in case only and still counts as an update: unlike the
  // package digests, short shas are compared exactly.
  install("zelv-pelvan", "ABC1234");
  install("zelv-orv", std::nullopt, "0123456");  // only pending: nothing counts as installed
  install("zelv-tarvik", "7777777");
  const fs::path jars = config::resolve_jars_dir(config::load_config().value());
  // This service has no jar manifest, only a build record beside the jars, and its sha is taken
  // from there. The leading zero of 0571001 must survive, so the sha has to stay text.
  write_text(jars / "zelv-ostrel.meta.json", R"({"service":"zelv-ostrel","short_sha":"0571001","commit_sha":"c",)"
                                             R"("build_id":"1","built_at":"x"})");
  // A local record that does not parse is no error for the row: the installed sha is left empty
  // and the published build is offered.
  write_text(jars / "brindle.meta.json", "not json");
  for (const char* s : {"zelv-pacs", "zelv-pelvan", "zelv-orv", "zelv-ostrel", "brindle"}) publish_meta(s, "abc1234");
  // Replaces the abc1234 record that the loop above has just published for this service.
  publish_meta("zelv-ostrel", "0571001");
  cloud_.put_object(kBucket, "jars/zelv-jomble/latest/meta.json", "{\"service\": 1}");
  // zelv-tarvik has no record in the bucket.

  auto rows = collect_jar_updates({"zelv-pacs", "zelv-pelvan", "zelv-orv", "zelv-tarvik", "zelv-jomble", "zelv-ostrel",
                                   "brindle", "../../etc", "zelv-auth/../x"});
  ASSERT_TRUE(rows) << rows.error().to_string();
  // Nine names go in and seven rows come out: the two with path parts are dropped without a row,
  // and the others keep the order in which they were asked for.
  ASSERT_EQ(rows->size(), 7U);
  // A record that is missing or does not read keeps the service's row, with the reason
  // and no update offered.
  EXPECT_NE((*rows)[3].error.value_or("").find("could not fetch its latest build record"), std::string::npos);
  EXPECT_NE((*rows)[4].error.value_or("").find("could not read its latest build record"), std::string::npos);
  // The two errors are copied from the result because their wording is pinned only in part above.
  // The comparison then covers the remaining fields, among them an empty latest sha and no update
  // offered where the record could not be used.
  const std::vector<JarUpdateCheck> expected{
      {"zelv-pacs", "abc1234", "abc1234", "2026-05-01T10:00:00Z", false, std::nullopt},
      {"zelv-pelvan", "ABC1234", "abc1234", "2026-05-01T10:00:00Z", true, std::nullopt},
      {"zelv-orv", "", "abc1234", "2026-05-01T10:00:00Z", true, std::nullopt},
      {"zelv-tarvik", "7777777", "", "", false, (*rows)[3].error},
      {"zelv-jomble", "", "", "", false, (*rows)[4].error},
      {"zelv-ostrel", "0571001", "0571001", "2026-05-01T10:00:00Z", false, std::nullopt},
      {"brindle", "", "abc1234", "2026-05-01T10:00:00Z", true, std::nullopt},
  };
  EXPECT_EQ(*rows, expected);
  EXPECT_EQ(jar_update_check_to_json(expected[2]).dump(),
            R"({"service":"zelv-orv","current_sha":"","latest_sha":"abc1234","latest_built_at":"2026-05-01T10:00:00Z",)"
            R"("update_available":true,"error":null})");
  EXPECT_EQ(jar_update_check_to_json(expected[3])["error"], *expected[3].error);
  // A dropped name must not reach the bucket either, whether its dots are sent plain or
  // percent-encoded.
  EXPECT_TRUE(cloud_.requests_to("etc").empty());
  EXPECT_TRUE(cloud_.requests_to("%2E%2E").empty());
  EXPECT_TRUE(cloud_.requests_to("..").empty());
}

TEST_F(UpdateCheck, NativeServiceCheckCoversWhatIsInstalled) {
  use_mode(config::DeploymentMode::Native);
  auto nothing = collect_service_updates();
  ASSERT_TRUE(nothing) << nothing.error().to_string();
  EXPECT_TRUE(nothing->empty());
  // Object requests of the storage API carry /o/ in their path, so an empty list means that no
  // object was asked for.
  EXPECT_TRUE(cloud_.requests_to("/o/").empty()) << "no bucket access without an installed service";

  install("zelv-orv", std::nullopt, "0123456");
  write_text(config::nginx_html_dir() / "index.html", "app");  // installed, but its build record is missing
  publish_meta("zelv-orv", "1111111");
  publish_meta("zelv-ostrel", "2222222");
  // The first collection found nothing installed; without this the second could be answered from
  // those cached names.
  services::clear_native_name_cache();
  auto rows = collect_service_updates();
  ASSERT_TRUE(rows) << rows.error().to_string();
  // A service with only a pending jar is listed, but as "not installed", where the jar check gives
  // an empty sha. The build records hold no changelog or size, so those fields stay empty and 0.
  const std::vector<ServiceUpdateInfo> expected{
      {"zelv-orv", "not installed", "1111111", true, "2026-05-01T10:00:00Z", "", 0, std::nullopt},
      {"zelv-ostrel", "not installed", "2222222", true, "2026-05-01T10:00:00Z", "", 0, std::nullopt},
  };
  EXPECT_EQ(*rows, expected);
}

// The bucket answers 503: every installed service is still listed, as not checked and why.
TEST_F(UpdateCheck, NativeServiceCheckListsAFailedCheckWithItsReason) {
  use_mode(config::DeploymentMode::Native);
  install("zelv-pacs", "abc1234");
  install("zelv-orv", "0123456");
  publish_meta("zelv-orv", "0123456");
  // The fault matches only requests for one service, so the other row shows that a failed check
  // does not spoil the rest.
  auto unavailable = test::CloudFault::fail("GET", "zelv-pacs", 503);
  unavailable.times = -1;
  cloud_.inject(unavailable);
  services::clear_native_name_cache();
  auto rows = collect_service_updates();
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2U);
  // The rows do not follow the order of installation: zelv-orv was installed second and comes
  // first.
  EXPECT_EQ((*rows)[0], (ServiceUpdateInfo{"zelv-orv", "0123456", "0123456", false, "2026-05-01T10:00:00Z", "", 0,
                                           std::nullopt}));
  const auto& pacs = (*rows)[1];
  EXPECT_EQ(pacs.service, "zelv-pacs");
  EXPECT_EQ(pacs.current_version, "abc1234");
  EXPECT_FALSE(pacs.update_available);
  EXPECT_EQ(pacs.latest_version, "");
  ASSERT_TRUE(pacs.error);
  // No record was published for this service, so finding 503 in the text shows that the bucket's
  // answer is reported, not merely that the record is absent.
  EXPECT_NE(pacs.error->find("503"), std::string::npos) << *pacs.error;
  EXPECT_EQ(service_update_info_to_json(pacs)["error"], *pacs.error);
}

TEST_F(UpdateCheck, DockerRowsCompareTheImageTagWithTheVersionList) {
  auto manifest = [&](const std::string& service, const std::string& latest, nlohmann::json versions) {
    cloud_.put_object(kBucket, "services/" + service + "/latest.json",
                      nlohmann::json{{"service", service}, {"latest_version", latest}, {"versions", versions}}.dump());
  };
  manifest("zelv-orv", "2.4",
           nlohmann::json::parse(R"([{"version":"2.4","release_date":"2026-04-01","jar":"o.jar","sha256":"","size_mb":88.5,)"
                                 R"("docker_tag":"2.4","min_java":"25","changelog":"fixes"}])"));
  // With an empty version list the latest version is still compared, but there is no entry to take
  // a date, changelog or size from.
  manifest("zelv-pacs", "3.1", nlohmann::json::array());
  // An array is valid JSON but not a release list, which separates the "could not read" reason
  // from the "could not fetch" one.
  cloud_.put_object(kBucket, "services/zelv-comm/latest.json", "[]");

  auto row = [](std::string image) {
    services::ServiceInfo r;
    r.image = std::move(image);
    return r;
  };
  // The client is built from the credentials file in the base folder, so it depends on the key
  // installed in SetUp.
  auto client = cloud::build_gcs_client(config::base_dir() / "gcs-credentials.json");
  ASSERT_TRUE(client) << client.error().to_string();
  // The forms an image name can take: with a version, with "latest", with no tag, and with a
  // registry port, whose colon must not be taken for the start of the tag. The mysql image is none
  // of our services and gets no row, so seven images give six rows.
  const auto rows = docker_service_updates(
      *client, {row("registry.test/zelv/zelv-orv:2.4.0"), row("registry.test/zelv/zelv-pacs:latest"),
                row("registry.test/zelv/zelv-pacs"), row("registry.test:5000/zelv/zelv-pacs:3.0.9"),
                row("mysql:8.0"), row("registry.test/zelv/zelv-comm:1.0"), row("registry.test/zelv/zelv-bridge:1.0")});
  ASSERT_EQ(rows.size(), 6U);
  // A release list that is missing or does not read keeps the container's row, with the reason.
  EXPECT_NE(rows[4].error.value_or("").find("could not read its release list"), std::string::npos);
  EXPECT_NE(rows[5].error.value_or("").find("could not fetch its release list"), std::string::npos);
  // 2.4.0 and 2.4 are the same version, so a missing part counts as zero. Without a version in the
  // tag nothing can be compared: the current version is "unknown" and the update is offered. 3.0.9
  // is older than 3.1 because the second part decides before the third.
  const std::vector<ServiceUpdateInfo> expected{
      {"zelv-orv", "2.4.0", "2.4", false, "2026-04-01", "fixes", 88.5, std::nullopt},
      {"zelv-pacs", "unknown", "3.1", true, "", "", 0, std::nullopt},
      {"zelv-pacs", "unknown", "3.1", true, "", "", 0, std::nullopt},
      {"zelv-pacs", "3.0.9", "3.1", true, "", "", 0, std::nullopt},
      {"zelv-comm", "1.0", "", false, "", "", 0, rows[4].error},
      {"zelv-bridge", "1.0", "", false, "", "", 0, rows[5].error},
  };
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(service_update_info_to_json(expected[0]).dump(),
            R"({"service":"zelv-orv","current_version":"2.4.0","latest_version":"2.4","update_available":false,)"
            R"("release_date":"2026-04-01","changelog":"fixes","size_mb":88.5,"error":null})");
}

TEST_F(UpdateCheck, DockerModeReadsTheEnginesContainers) {
  ZENTRIX_REQUIRE_PEER("ZENTRIX_TEST_DOCKER_HOST");
  test::ScopedEnv host{"DOCKER_HOST", test::peer_env("ZENTRIX_TEST_DOCKER_HOST")};
  use_mode(config::DeploymentMode::Docker);
  // The engine is shared, so image and container names carry a unique part that keeps them apart
  // from those of other tests.
  const std::string u = test::unique_name();
  const std::string base = test::peer_env("ZENTRIX_TEST_BB_IMAGE").value_or("local/bb:1");
  const std::string versioned = "registry.test/" + u + "/zelv-orv:2.4.0", latest = "registry.test/" + u + "/zelv-orv:latest";
  test::docker_ok({"tag", base, versioned});
  test::docker_ok({"tag", base, latest});
  test::ContainerJanitor janitor;
  // The sleep keeps both containers running while the rows are collected, and each name is given
  // to the janitor before its container starts.
  for (const auto& [name, image] : {std::pair{u + "-a", versioned}, std::pair{u + "-b", latest}}) {
    test::docker_ok({"run", "-d", "--name", janitor.add(name), image, "sleep", "60"});
  }
  cloud_.put_object(kBucket, "services/zelv-orv/latest.json",
                    R"({"service":"zelv-orv","latest_version":"2.4","versions":[]})");

  auto rows = collect_service_updates();
  ASSERT_TRUE(rows) << rows.error().to_string();
  // Other tests share the engine: look for this test's two rows.
  const ServiceUpdateInfo current{"zelv-orv", "2.4.0", "2.4", false, "", "", 0, std::nullopt};
  const ServiceUpdateInfo unknown{"zelv-orv", "unknown", "2.4", true, "", "", 0, std::nullopt};
  EXPECT_NE(std::find(rows->begin(), rows->end(), current), rows->end());
  EXPECT_NE(std::find(rows->begin(), rows->end(), unknown), rows->end());
  // Containers go first, because Docker refuses to remove an image tag that a running container
  // still uses.
  test::docker_cli({"rm", "-f", u + "-a", u + "-b"});
  test::docker_cli({"rmi", versioned, latest});

  // An engine that cannot be asked: which services run is unknown, which is the answer.
  test::ScopedEnv gone{"DOCKER_HOST", "unix://" + (config::base_dir() / "no-engine.sock").string()};
  auto unlisted = collect_service_updates();
  // An empty list would read as "no services run", so an engine that cannot be reached has to give
  // an error.
  ASSERT_FALSE(unlisted) << "an engine that does not answer gave " << unlisted->size() << " rows";
}

}  // namespace
}  // namespace zentrix::updates
