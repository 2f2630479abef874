#include "updates/update_check.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "config/store.h"
#include "os/file.h"
#include "releases/manifests.h"
#include "services/jar_manifest.h"
#include "services/listing.h"
#include "services/native_table.h"
#include "updates/logger.h"

namespace zentrix::updates {

namespace fs = std::filesystem;

namespace {

bool is_native_name(std::string_view name) {
  const auto names = services::jar_service_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The short sha of what is installed; empty when nothing readable is.
std::string installed_sha(const fs::path& jars_dir, std::string_view service) {
  if (services::is_web_service(service)) {
    auto text = os::read_trusted_file(jars_dir / fmt::format("{}.meta.json", service));
    if (!text) return {};
    auto meta = releases::parse_jar_build_meta(*text);
    return meta ? meta->short_sha : std::string();
  }
  const auto manifest = services::load_jar_manifest(jars_dir, service);
  return manifest.active ? manifest.active->short_sha : std::string();
}

// The first module service (table order) whose name occurs in the image text.
std::optional<std::string_view> module_in_image(std::string_view image) {
  for (const auto name : services::jar_service_names()) {
    if (services::is_web_service(name)) continue;
    if (image.find(name) != std::string_view::npos) return name;
  }
  return std::nullopt;
}

std::vector<JarCheckOutcome> jar_updates(const cloud::StorageClient& client, const config::ZentrixConfig& config,
                                         const std::vector<std::string>& services) {
  const fs::path jars_dir = config::resolve_jars_dir(config);
  std::vector<JarCheckOutcome> rows;
  for (const auto& name : services) {
    // The name becomes a file name and an object path: only the table's names go there.
    if (!is_native_name(name)) {
      logger()->warn("Skipping update check of unknown service {:?}", name);
      continue;
    }
    const std::string current = installed_sha(jars_dir, name);
    auto bytes = cloud::download_release_object(client, fmt::format("jars/{}/latest/meta.json", name));
    if (!bytes) {
      logger()->warn("Failed to fetch meta for {}: {}", name, bytes.error().to_string());
      rows.push_back({JarUpdateCheck{name, current, {}, {}, false},
                      fmt::format("could not fetch its latest build record: {}", bytes.error().to_string())});
      continue;
    }
    auto latest = releases::parse_jar_build_meta(*bytes);
    if (!latest) {
      logger()->warn("Failed to parse meta for {}: {}", name, latest.error());
      rows.push_back({JarUpdateCheck{name, current, {}, {}, false},
                      fmt::format("could not read its latest build record: {}", latest.error())});
      continue;
    }
    rows.push_back({JarUpdateCheck{name, current, latest->short_sha, latest->built_at,
                                   current.empty() || current != latest->short_sha},
                    std::nullopt});
  }
  return rows;
}

}  // namespace

nlohmann::ordered_json jar_update_check_to_json(const JarUpdateCheck& c) {
  return {{"service", c.service},
          {"current_sha", c.current_sha},
          {"latest_sha", c.latest_sha},
          {"latest_built_at", c.latest_built_at},
          {"update_available", c.update_available}};
}

nlohmann::ordered_json service_update_info_to_json(const ServiceUpdateInfo& i) {
  return {{"service", i.service},           {"current_version", i.current_version},
          {"latest_version", i.latest_version}, {"update_available", i.update_available},
          {"release_date", i.release_date}, {"changelog", i.changelog},
          {"size_mb", i.size_mb}};
}

Result<std::vector<JarCheckOutcome>> check_jar_builds(const std::vector<std::string>& services) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  auto client = cloud::build_gcs_client(*config);
  if (!client) return fail(client.error());
  return jar_updates(*client, *config, services);
}

Result<std::vector<JarUpdateCheck>> collect_jar_updates(const std::vector<std::string>& services) {
  auto outcomes = check_jar_builds(services);
  if (!outcomes) return fail(outcomes.error());
  std::vector<JarUpdateCheck> rows;
  for (auto& outcome : *outcomes) {
    if (!outcome.error) rows.push_back(std::move(outcome.check));
  }
  return rows;
}

Result<JarUpdateCheck> check_service_build(std::string_view service) {
  auto outcomes = check_jar_builds({std::string(service)});
  if (!outcomes) return fail(outcomes.error());
  for (auto& outcome : *outcomes) {
    if (outcome.check.service != service) continue;
    if (outcome.error) {
      return fail(AppError::not_found_sentence(
          fmt::format("Could not check for updates for '{}': {}.", service, *outcome.error)));
    }
    return std::move(outcome.check);
  }
  return fail(AppError::not_found_sentence(fmt::format("Could not check for updates for '{}'.", service)));
}

std::vector<ServiceUpdateInfo> docker_service_updates(const cloud::StorageClient& client,
                                                      const std::vector<services::ServiceInfo>& rows) {
  std::vector<ServiceUpdateInfo> out;
  for (const auto& row : rows) {
    const auto name = module_in_image(row.image);
    if (!name) continue;
    const std::string current = releases::image_tag(row.image);
    auto bytes = cloud::download_release_object(client, fmt::format("services/{}/latest.json", *name));
    if (!bytes) {
      logger()->warn("Failed to fetch manifest for {}: {}", *name, bytes.error().to_string());
      continue;
    }
    auto manifest = releases::parse_service_manifest(*bytes);
    if (!manifest) {
      logger()->warn("Failed to parse manifest for {}: {}", *name, manifest.error());
      continue;
    }
    ServiceUpdateInfo info;
    info.service = std::string(*name);
    info.current_version = current;
    info.latest_version = manifest->latest_version;
    info.update_available = current == "unknown" || releases::is_newer_version(manifest->latest_version, current);
    if (!manifest->versions.empty()) {
      const auto& first = manifest->versions.front();
      info.release_date = first.release_date;
      info.changelog = first.changelog;
      info.size_mb = first.size_mb;
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<ServiceUpdateInfo>> collect_service_updates() {
  auto config = config::load_config();
  if (!config) return fail(config.error());

  if (config->deployment_mode == config::DeploymentMode::Native) {
    const auto names = services::installed_native_services(*config);
    if (names.empty()) return std::vector<ServiceUpdateInfo>{};
    auto client = cloud::build_gcs_client(*config);
    if (!client) return fail(client.error());
    std::vector<ServiceUpdateInfo> out;
    for (const auto& outcome : jar_updates(*client, *config, names)) {
      if (outcome.error) continue;  // logged by the check
      const auto& c = outcome.check;
      out.push_back(ServiceUpdateInfo{c.service, c.current_sha.empty() ? "not installed" : c.current_sha, c.latest_sha,
                                      c.update_available, c.latest_built_at, "", 0});
    }
    return out;
  }

  auto client = cloud::build_gcs_client(*config);
  if (!client) return fail(client.error());
  auto rows = services::list_docker_services(*config);
  if (!rows) logger()->warn("Service listing failed during the update check: {}", rows.error().to_string());
  return docker_service_updates(*client, rows ? *rows : std::vector<services::ServiceInfo>{});
}

}  // namespace zentrix::updates
