#pragma once

// What the JAR and update command tests share: the cloud fake as the release bucket, a
// build record with the health JAR's SHA-256 for zelv-pacs, the events of a run, and the
// health JAR installed as zelv-pacs's active build answering on its port 8083.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/store.h"
#include "releases/download_check.h"
#include "services/jar_manifest.h"
#include "support/cloud_fake.h"
#include "support/command_call.h"
#include "support/process_fixtures.h"
#include "support/test_env.h"

namespace zentrix::test {

inline constexpr const char* kReleaseBucket = "zelv-releases-gui-test";
inline constexpr std::string_view kPacs = "zelv-pacs";
inline constexpr std::uint16_t kPacsPort = 8083;

inline services::JarEntry jar_entry(std::string file, std::string sha) {
  return services::JarEntry{.file = std::move(file), .short_sha = std::move(sha), .built_at = "2026-01-01T00:00:00Z",
                            .java_version = "25", .size_mb = 0.5, .downloaded_at = ""};
}

// The arguments {"serviceName": name}.
inline std::string by_name(std::string_view name) { return nlohmann::ordered_json{{"serviceName", name}}.dump(); }
// A run's answer as command_answer gives it.
inline std::string answer_of(const CommandRun& run) { return (run.answer.ok ? "ok " : "error ") + run.answer.json; }

// The "jar-update-progress" payloads of a run, in order; other events are left out.
inline std::vector<nlohmann::ordered_json> progress_events(const CommandRun& run) {
  std::vector<nlohmann::ordered_json> out;
  const std::string prefix = "jar-update-progress ";
  for (const auto& e : run.events) {
    if (e.starts_with(prefix)) out.push_back(nlohmann::ordered_json::parse(e.substr(prefix.size())));
  }
  return out;
}

// "phase percent" of each event, e.g. "downloading 0".
inline std::vector<std::string> phases_of(const CommandRun& run) {
  std::vector<std::string> out;
  for (const auto& e : progress_events(run)) {
    out.push_back(e["phase"].get<std::string>() + " " + std::to_string(static_cast<int>(e["percent"].get<double>())));
  }
  return out;
}

class JarCloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake's server thread starts here, after a test's move into its own namespace.
    cloud_.emplace();
    endpoints_ = cloud_->endpoints();
    ASSERT_TRUE(cloud_->install_key());
  }

  void set_mode(config::DeploymentMode mode) {
    change_config([&](config::ZentrixConfig& c) {
      c.deployment_mode = mode;
      use_small_jvm_heap(c, kPacs);
    });
  }
  std::filesystem::path jars() const { return config::resolve_jars_dir(config::load_config().value()); }
  services::JarManifest manifest() const { return services::load_jar_manifest(jars(), kPacs); }

  // The bucket's latest zelv-pacs: the build record (with the JAR's SHA-256) and the JAR.
  void publish_pacs(const std::string& jar_bytes, const std::string& short_sha = "n3w0001") {
    const auto sha = releases::file_sha256_hex(write_temp(jar_bytes));
    cloud_->put_object(kReleaseBucket, "jars/zelv-pacs/latest/meta.json",
                       nlohmann::json{{"service", "zelv-pacs"}, {"short_sha", short_sha}, {"commit_sha", "c"},
                                      {"build_id", "2"}, {"built_at", "2026-06-01T00:00:00Z"},
                                      {"java_version", "25"}, {"sha256", sha.value()}}
                           .dump());
    cloud_->put_object(kReleaseBucket, "jars/zelv-pacs/latest/zelv-pacs.jar", jar_bytes);
  }
  std::filesystem::path write_temp(const std::string& bytes) {
    const auto path = work_ / ("blob-" + std::to_string(++blobs_));
    write_text(path, bytes);
    return path;
  }
  // Media downloads of zelv-pacs's JAR seen by the fake.
  std::size_t jar_downloads() const { return cloud_->requests_to("zelv-pacs.jar?alt=media").size(); }

  TempBaseDir base_;
  TempDir work_;
  std::optional<CloudFake> cloud_;
  std::unique_ptr<CloudFake::Endpoints> endpoints_;
  ScopedEnv bucket_{"ZENTRIX_RELEASE_BUCKET", kReleaseBucket};
  int blobs_ = 0;
};

}  // namespace zentrix::test
