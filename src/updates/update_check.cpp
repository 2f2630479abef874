/*
 * Compares what is installed with what the release bucket holds, along two paths that share one
 * failure rule. The native path compares short shas of JARs and web bundles; the Docker path finds
 * a module service's name in each container's image and compares versions. In both, a failed
 * download or parse becomes the `error` of that service's row and the loop goes on, while a
 * failure of the config, the storage client or the Docker listing ends the whole call.
 * `collect_service_updates` picks the path by deployment mode and reshapes native rows to match
 * the Docker ones; `check_service_build` takes the native path for a single name.
 */
#include "updates/update_check.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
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
  // A web service's sha comes from the meta file beside the JARs, any other service's from the
  // manifest's active entry. A missing or unparsable source gives an empty sha, which
  // `jar_updates` takes as nothing installed.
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
  // A plain substring search over the whole image text, so table order decides when two names
  // occur in it. Web services are passed over and so never get a row in Docker mode.
  for (const auto name : services::jar_service_names()) {
    if (services::is_web_service(name)) continue;
    if (image.find(name) != std::string_view::npos) return name;
  }
  return std::nullopt;
}

// Rows keep the order of `services`, and a name given twice is looked up twice and gets two rows.
std::vector<JarUpdateCheck> jar_updates(const cloud::StorageClient& client, const config::ZentrixConfig& config,
                                        const std::vector<std::string>& services) {
  const fs::path jars_dir = config::resolve_jars_dir(config);
  std::vector<JarUpdateCheck> rows;
  for (const auto& name : services) {
    // The name becomes a file name and an object path: only the table's names go there.
    if (!is_native_name(name)) {
      logger()->warn("Skipping update check of unknown service {:?}", name);
      continue;
    }
    // Filled with the installed sha and no offer from the start, so the two early exits below can
    // push the row with just its `error` added.
    JarUpdateCheck row{name, installed_sha(jars_dir, name), {}, {}, false, std::nullopt};
    auto bytes = cloud::download_release_object(client, fmt::format("jars/{}/latest/meta.json", name));
    if (!bytes) {
      logger()->warn("Failed to fetch meta for {}: {}", name, bytes.error().to_string());
      row.error = fmt::format("could not fetch its latest build record: {}", bytes.error().to_string());
      rows.push_back(std::move(row));
      continue;
    }
    auto latest = releases::parse_jar_build_meta(*bytes);
    if (!latest) {
      logger()->warn("Failed to parse meta for {}: {}", name, latest.error());
      row.error = fmt::format("could not read its latest build record: {}", latest.error());
      rows.push_back(std::move(row));
      continue;
    }
    // Shas have no order, so any difference counts as an update: installed "a1b2" against latest
    // "c3d4" offers one, "a1b2" against "a1b2" does not, and an empty installed sha does whatever
    // the latest is.
    row.update_available = row.current_sha.empty() || row.current_sha != latest->short_sha;
    row.latest_sha = latest->short_sha;
    row.latest_built_at = latest->built_at;
    rows.push_back(std::move(row));
  }
  return rows;
}

// A failed check's reason, or null: the key is always there, so that a reader cannot
// take a missing key for a check that was made.
nlohmann::ordered_json error_json(const std::optional<std::string>& error) {
  // Both branches are spelled out as JSON values because a string and `nullptr` have no common
  // type for the conditional.
  return error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// A braced list of pairs that each start with a string becomes a JSON object, and `ordered_json`
// keeps the keys in the order written here.
nlohmann::ordered_json jar_update_check_to_json(const JarUpdateCheck& c) {
  return {{"service", c.service},
          {"current_sha", c.current_sha},
          {"latest_sha", c.latest_sha},
          {"latest_built_at", c.latest_built_at},
          {"update_available", c.update_available},
          {"error", error_json(c.error)}};
}

nlohmann::ordered_json service_update_info_to_json(const ServiceUpdateInfo& i) {
  return {{"service", i.service},           {"current_version", i.current_version},
          {"latest_version", i.latest_version}, {"update_available", i.update_available},
          {"release_date", i.release_date}, {"changelog", i.changelog},
          {"size_mb", i.size_mb}, {"error", error_json(i.error)}};
}

// A config or client failure gives no rows at all, unlike a failure for one service, which stays
// inside its row.
Result<std::vector<JarUpdateCheck>> collect_jar_updates(const std::vector<std::string>& services) {
  auto config = config::load_config();
  if (!config) return fail(config.error());
  auto client = cloud::build_gcs_client(*config);
  if (!client) return fail(client.error());
  return jar_updates(*client, *config, services);
}

// Runs the batch check with one name. An unknown name yields no rows, so the loop finds nothing
// and the last return answers; a row with an `error` is turned into a failure here, so a row that
// is returned always stands for a check that was made.
Result<JarUpdateCheck> check_service_build(std::string_view service) {
  auto rows = collect_jar_updates({std::string(service)});
  if (!rows) return fail(rows.error());
  for (auto& row : *rows) {
    if (row.service != service) continue;
    if (row.error) {
      return fail(AppError::not_found_sentence(
          base::as_sentence(fmt::format("Could not check for updates for '{}': {}", base::printable(service), *row.error))));
    }
    // `row` refers into the local vector, so without the move its strings would be copied.
    return std::move(row);
  }
  return fail(
      AppError::not_found_sentence(fmt::format("Could not check for updates for '{}'.", base::printable(service))));
}

// Two containers of the same service give two rows, each with its own version and its own
// download; a container whose image names no module service gives none.
std::vector<ServiceUpdateInfo> docker_service_updates(const cloud::StorageClient& client,
                                                      const std::vector<services::ServiceInfo>& rows) {
  std::vector<ServiceUpdateInfo> out;
  for (const auto& row : rows) {
    const auto name = module_in_image(row.image);
    if (!name) continue;
    const std::string current = releases::image_tag(row.image);
    ServiceUpdateInfo info;
    info.service = std::string(*name);
    info.current_version = current;
    auto bytes = cloud::download_release_object(client, fmt::format("services/{}/latest.json", *name));
    if (!bytes) {
      logger()->warn("Failed to fetch manifest for {}: {}", *name, bytes.error().to_string());
      info.error = fmt::format("could not fetch its release list: {}", bytes.error().to_string());
      out.push_back(std::move(info));
      continue;
    }
    auto manifest = releases::parse_service_manifest(*bytes);
    if (!manifest) {
      logger()->warn("Failed to parse manifest for {}: {}", *name, manifest.error());
      info.error = fmt::format("could not read its release list: {}", manifest.error());
      out.push_back(std::move(info));
      continue;
    }
    info.latest_version = manifest->latest_version;
    // A tag reported as "unknown" cannot be compared, so the latest version is offered; otherwise
    // `is_newer_version` decides, not mere difference as with shas.
    info.update_available = current == "unknown" || releases::is_newer_version(manifest->latest_version, current);
    // The details come from the first entry of the list. With an empty list the date and changelog
    // stay empty and the size 0, but the offer above still stands.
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
    // Returns before the client is built, so a machine with no native service installed gets an
    // empty list even when the client could not be made.
    if (names.empty()) return std::vector<ServiceUpdateInfo>{};
    auto client = cloud::build_gcs_client(*config);
    if (!client) return fail(client.error());
    std::vector<ServiceUpdateInfo> out;
    for (auto& c : jar_updates(*client, *config, names)) {
      // Native builds have no version, changelog or size here: the shas go into the version
      // fields, the build time into `release_date`, and an empty installed sha is shown as "not
      // installed".
      out.push_back(ServiceUpdateInfo{c.service, c.current_sha.empty() ? "not installed" : c.current_sha, c.latest_sha,
                                      c.update_available, c.latest_built_at, "", 0, std::move(c.error)});
    }
    return out;
  }

  auto client = cloud::build_gcs_client(*config);
  if (!client) return fail(client.error());
  // Without the listing, which services run is unknown: that is said, not an empty list.
  auto rows = services::list_docker_services(*config);
  if (!rows) {
    logger()->warn("Service listing failed during the update check: {}", rows.error().to_string());
    return fail(rows.error());
  }
  return docker_service_updates(*client, *rows);
}

}  // namespace zentrix::updates
