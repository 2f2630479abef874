#pragma once

// The hospital's cloud record hospital/{code}: this server's status, the hospital's
// alerts and its enabled service modules.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record_reader.h"
#include "config/config.h"
#include "error/app_error.h"
#include "firestore/client.h"
#include "firestore/value.h"

namespace zentrix::firestore {

struct Alert {
  std::string id;
  std::string severity = "info";
  std::string category = "general";
  std::string title;
  std::string message;
  bool acknowledged = false;
  std::string created_at;
  std::optional<std::string> acknowledged_at;
  bool resolved = false;
  std::optional<std::string> resolved_at;
  friend bool operator==(const Alert&, const Alert&) = default;
};

[[nodiscard]] base::Json alert_to_json(const Alert& alert);

struct ServiceModules {
  bool auth = false;
  bool pelvan = false;
  bool orv = false;
  bool pacs = false;
  bool jomble = false;
  bool comm = false;
  bool realtime = false;
  bool tarvik = false;
  bool vendral = false;
  bool counter = false;
  bool bridge = false;
  bool integration = false;
  bool ostrel = false;
  bool brindle = false;
  friend bool operator==(const ServiceModules&, const ServiceModules&) = default;
};

[[nodiscard]] base::Json service_modules_to_json(const ServiceModules& modules);
// The first 13 flags are required ("missing field `auth`"); `brindle` defaults to false.
[[nodiscard]] base::ReadResult<ServiceModules> service_modules_from_json(const base::Json& value);
// The page's form: all 14 flags must be given.
[[nodiscard]] base::ReadResult<ServiceModules> all_service_modules_from_json(const base::Json& value);
// Service names of the set flags, in the fixed flag order.
[[nodiscard]] std::vector<std::string> enabled_service_names(const ServiceModules& modules);
// The flag of the catalogue's `cloud_module` (a service's row); false for a name that is none.
[[nodiscard]] bool module_enabled(const ServiceModules& modules, std::string_view cloud_module);
// Every flag set to `on`.
[[nodiscard]] ServiceModules all_service_modules(bool on);

[[nodiscard]] Result<FirestoreDocument> get_hospital_document(FirestoreClient& client, const std::string& code);
[[nodiscard]] Status update_zentrix_status(FirestoreClient& client, const std::string& code,
                                           const config::ZentrixConfig& config);
// The sync stamp that update_zentrix_status leaves in the record's `config_sync` map.
struct ConfigSyncStatus {
  std::optional<std::string> last_synced;  // RFC 3339, UTC with "Z"
  std::int64_t pending_count = 0;
  friend bool operator==(const ConfigSyncStatus&, const ConfigSyncStatus&) = default;
};
[[nodiscard]] base::Json config_sync_status_to_json(const ConfigSyncStatus& status);
// Read leniently: a missing map, or a key of another kind or that does not parse, gives
// that key's empty value.
[[nodiscard]] ConfigSyncStatus config_sync_status(const FirestoreDocument& record);

[[nodiscard]] Result<std::string> create_alert(FirestoreClient& client, const std::string& code,
                                               const std::string& severity, const std::string& category,
                                               const std::string& title, const std::string& message);
// The same alert under an id of the caller's: created only when no alert has that id, so
// that a raise repeated after a crash adds none. True when it was created now.
[[nodiscard]] Result<bool> create_alert_once(FirestoreClient& client, const std::string& code, const std::string& id,
                                             const std::string& severity, const std::string& category,
                                             const std::string& title, const std::string& message);
[[nodiscard]] Result<std::vector<FirestoreDocument>> list_alerts(FirestoreClient& client, const std::string& code);
[[nodiscard]] Alert alert_from_document(const FirestoreDocument& document);
[[nodiscard]] Status mark_alert_acknowledged(FirestoreClient& client, const std::string& code,
                                             const std::string& alert_id);
[[nodiscard]] Result<ServiceModules> fetch_service_modules(FirestoreClient& client, const std::string& code);

}  // namespace zentrix::firestore
