#pragma once

// Whether the release bucket holds something newer than what runs here, without
// changing anything on disk: by build sha for the native services' JARs and bundles, by
// version for the images of the Docker deployment.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cloud/storage_client.h"
#include "error/app_error.h"
#include "services/service_info.h"

namespace zentrix::updates {

struct JarUpdateCheck {
  std::string service;
  std::string current_sha;  // empty when nothing is known to be installed
  std::string latest_sha;
  std::string latest_built_at;
  bool update_available = false;
  // Why the latest build could not be learnt; the latest fields are then empty and no
  // update is offered.
  std::optional<std::string> error;
  friend bool operator==(const JarUpdateCheck&, const JarUpdateCheck&) = default;
};

struct ServiceUpdateInfo {
  std::string service;
  std::string current_version;
  std::string latest_version;
  bool update_available = false;
  std::string release_date;
  std::string changelog;
  double size_mb = 0;
  std::optional<std::string> error;  // as in JarUpdateCheck
  friend bool operator==(const ServiceUpdateInfo&, const ServiceUpdateInfo&) = default;
};

[[nodiscard]] nlohmann::ordered_json jar_update_check_to_json(const JarUpdateCheck& check);
[[nodiscard]] nlohmann::ordered_json service_update_info_to_json(const ServiceUpdateInfo& info);

// One row per name, in order. Only native service names are looked up: any other name
// gets no row. A name whose latest build record cannot be fetched or read keeps its row,
// with the reason in `error`: a check that could not be made is never left out.
[[nodiscard]] Result<std::vector<JarUpdateCheck>> collect_jar_updates(const std::vector<std::string>& services);

// One service's row; a name that gets none is "Could not check for updates for '{name}'.",
// a check that could not be made says why.
[[nodiscard]] Result<JarUpdateCheck> check_service_build(std::string_view service);

// One row per installed native service (native mode) or per container running a module
// service's image (Docker mode); a service whose check failed keeps its row with the
// reason. In Docker mode a listing that fails is the error of the whole check: which
// services run is then unknown, not none.
[[nodiscard]] Result<std::vector<ServiceUpdateInfo>> collect_service_updates();

// The Docker mode's rows for an already made listing.
[[nodiscard]] std::vector<ServiceUpdateInfo> docker_service_updates(const cloud::StorageClient& client,
                                                                  const std::vector<services::ServiceInfo>& rows);

}  // namespace zentrix::updates
