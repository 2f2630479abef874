/*
 * Gives callers either a value or a text to show, loading the config anew wherever a setting is
 * needed. The queries pass on what the host probe, the config and Firestore say. setup_reset
 * deletes: it vets the compose path, removes that file, then works through the env folder beside
 * it, and words its answer from what was really removed.
 */
#include "commands/setup_queries.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <filesystem>

#include "base/log.h"
#include "config/store.h"
#include "firestore/client.h"
#include "os/error_text.h"
#include "commands/logger.h"

namespace zentrix::commands {

namespace fs = std::filesystem;

std::expected<std::vector<infra::PrerequisiteStatus>, std::string> check_prerequisites() {
  return infra::probe_prerequisites();
}

std::expected<std::string, std::string> get_deployment_mode() {
  auto cfg = config::load_config();
  if (!cfg) return std::unexpected(cfg.error().to_string());
  return config::display_deployment_mode(cfg->deployment_mode);
}

std::expected<firestore::ServiceModules, std::string> get_service_modules() {
  auto cfg = config::load_config();
  if (!cfg) return std::unexpected(user_message(cfg.error()));
  // The code selects the hospital's record, so without one no connection is opened.
  if (cfg->hospital_code.empty()) return std::unexpected("Hospital code not configured. Set it in Settings first.");
  auto client = firestore::connect_firestore(*cfg);
  if (!client) return std::unexpected(user_message(client.error()));
  auto modules = firestore::fetch_service_modules(*client, cfg->hospital_code);
  if (!modules) return std::unexpected(user_message(modules.error()));
  return *modules;
}

std::expected<std::string, std::string> setup_reset() {
  auto cfg = config::load_config();
  if (!cfg) return std::unexpected(user_message(cfg.error()));
  if (cfg->docker_compose_path.empty()) return std::string(kNothingToReset);
  const fs::path compose(cfg->docker_compose_path);
  if (compose.is_relative() || compose.parent_path() == compose.root_path()) {
    return std::unexpected(fmt::format(
        "Refusing to reset: docker_compose_path {} must be an absolute path outside the root folder",
        cfg->docker_compose_path));
  }

  std::vector<std::string> deleted;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present, and remove deletes the link and not its target.
  if (fs::exists(fs::symlink_status(compose, ec))) {
    if (!fs::remove(compose, ec)) {
      return std::unexpected(fmt::format("Failed to delete docker-compose.yml: {}", ec.message()));
    }
    deleted.push_back(compose.string());
  }

  std::string kept;
  const fs::path env = compose.parent_path() / "env";
  // An env folder that is itself a link is not entered, so files elsewhere stay untouched.
  if (fs::is_directory(fs::symlink_status(env, ec))) {
    std::vector<std::string> env_deleted;
    for (fs::directory_iterator it(env, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // is_regular_file follows links, hence the separate link test.
      if (it->path().extension() != ".env" || !it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      std::error_code rm_ec;
      if (fs::remove(it->path(), rm_ec)) env_deleted.push_back(it->path().string());
    }
    std::error_code rm_ec;
    // When the folder goes, it alone is listed; when it stays, the deleted files are named one by
    // one.
    if (fs::is_empty(env, rm_ec) && fs::remove(env, rm_ec)) {
      deleted.push_back(env.string());
    } else {
      deleted.insert(deleted.end(), env_deleted.begin(), env_deleted.end());
      kept = fmt::format("Kept {}: it still holds files that are not env files.", env.string());
    }
  }

  if (deleted.empty()) return kept.empty() ? std::string(kNothingToReset) : kept;
  logger()->info("Setup reset: deleted {}", deleted);
  std::string answer = fmt::format("Deleted: {}", fmt::join(deleted, ", "));
  if (!kept.empty()) answer += ". " + kept;
  return answer;
}

}  // namespace zentrix::commands
