#pragma once

// What the manager needs to talk to the hospital's auth service about its shared
// configuration table (zelv_auth.zelv_config): a value read straight from the table, the
// service key every configuration call carries in X-Service-Key, where the service
// listens, the entry record it lists, and the reload request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "catalog/services.h"
#include "config/config.h"
#include "net/http_client.h"

namespace zentrix::auth_config {

inline constexpr std::uint16_t kDefaultAuthPort = catalog::http_port(catalog::kAuth);
inline constexpr std::chrono::seconds kAuthRequestTimeout{15};
inline constexpr std::string_view kServiceKeyHeader = "X-Service-Key";

// One entry as the auth service lists it (camelCase keys, the same towards the page).
struct AuthConfigEntry {
  std::optional<std::int64_t> id;
  std::string config_key;
  std::optional<std::string> config_value;
  std::optional<std::string> config_type;
  std::optional<std::string> category;
  std::optional<std::string> description;
  friend bool operator==(const AuthConfigEntry&, const AuthConfigEntry&) = default;
};

[[nodiscard]] base::Json auth_config_entry_to_json(const AuthConfigEntry& entry);
// A list of entries; an entry without `configKey` makes the whole list unreadable.
[[nodiscard]] base::ReadResult<std::vector<AuthConfigEntry>> auth_config_entries_from_json_text(std::string_view text);

// The key's value in zelv_auth.zelv_config, on a connection of its own. No row, NULL, and
// any failure to connect or query all read as no value.
[[nodiscard]] std::optional<std::string> read_auth_config_value(const config::ZentrixConfig& config,
                                                                std::string_view key);

// zelv.service.key, or the text that tells the user what is wrong with it: missing,
// empty, or holding a control character that the X-Service-Key header cannot carry.
[[nodiscard]] std::expected<std::string, std::string> read_service_key(const config::ZentrixConfig& config);

// `port.auth` trimmed and read as a port number; the default when missing or not one.
[[nodiscard]] std::uint16_t auth_port_from_value(const std::optional<std::string>& value);
// "http://{host}:{port}": the database host ("127.0.0.1" when empty), since the auth
// service runs beside the database, and the port the table names. The host goes into a
// URL, so it must be an IP address (IPv6 in brackets) or a host name; anything else is
// refused naming it, before any request.
[[nodiscard]] std::expected<std::string, std::string> auth_base_url(const config::ZentrixConfig& config);

// A request to the auth service with its time-out and the service key.
[[nodiscard]] net::HttpRequest auth_request(std::string method, std::string url, const std::string& service_key);

// The last path segment that names `key` (already trimmed): percent-encoded, and "." and
// ".." written encoded too, which a URL would otherwise read as a step in the path.
[[nodiscard]] std::string key_path_segment(std::string_view key);

// Asks the auth service to reload its configuration; nothing or the text the user sees.
[[nodiscard]] std::expected<void, std::string> auth_config_refresh();

// The table's entries as the auth service lists them, in its order.
[[nodiscard]] std::expected<std::vector<AuthConfigEntry>, std::string> auth_config_list();

// Writes one entry through the auth service: the key trimmed of Unicode white space
// (empty: "Config key is required", before anything else), the value as given, type and category only when given.
[[nodiscard]] std::expected<void, std::string> auth_config_update(std::string_view key, const std::string& value,
                                                                  const std::optional<std::string>& config_type,
                                                                  const std::optional<std::string>& category);

// Deletes one entry through the auth service; the key as for an update.
[[nodiscard]] std::expected<void, std::string> auth_config_delete(std::string_view key);

}  // namespace zentrix::auth_config
