#include "auth_config/auth_config.h"

#include <fmt/format.h>

#include <charconv>

#include "backup/mysql_access.h"
#include "base/record_reader.h"
#include "base/required_fields.h"
#include "base/text.h"
#include "clients/mysql_client.h"
#include "config/store.h"

namespace zentrix::auth_config {

namespace {

using base::Json;
using base::Node;

constexpr std::string_view kValueQuery = "SELECT config_value FROM zelv_auth.zelv_config WHERE config_key = ?";

AuthConfigEntry read_entry(const Node& n) {
  using E = AuthConfigEntry;
  static constexpr std::string_view kRequired[] = {"configKey"};
  const std::initializer_list<base::Field<E>> fields = {
      {"id", [](E& r, const Node& v) { r.id = v.is_null() ? std::nullopt : std::optional(v.i64()); }},
      {"configKey", [](E& r, const Node& v) { r.config_key = v.text(); }},
      {"configValue", [](E& r, const Node& v) { r.config_value = v.optional_text(); }},
      {"configType", [](E& r, const Node& v) { r.config_type = v.optional_text(); }},
      {"category", [](E& r, const Node& v) { r.category = v.optional_text(); }},
      {"description", [](E& r, const Node& v) { r.description = v.optional_text(); }},
  };
  return base::read_required_record<E>(n, "struct AuthConfigEntry", E{}, fields, kRequired);
}

Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json auth_config_entry_to_json(const AuthConfigEntry& entry) {
  Json out;
  out["id"] = optional_json(entry.id);
  out["configKey"] = entry.config_key;
  out["configValue"] = optional_json(entry.config_value);
  out["configType"] = optional_json(entry.config_type);
  out["category"] = optional_json(entry.category);
  out["description"] = optional_json(entry.description);
  return out;
}

base::ReadResult<std::vector<AuthConfigEntry>> auth_config_entries_from_json_text(std::string_view text) {
  auto doc = base::parse_json_doc(text);
  if (!doc) return std::unexpected(doc.error());
  return base::read_doc<std::vector<AuthConfigEntry>>(*doc, [](const Node& root) {
    std::vector<AuthConfigEntry> entries;
    root.for_each_element([&](const Node& el) { entries.push_back(read_entry(el)); });
    return entries;
  });
}

std::optional<std::string> read_auth_config_value(const config::ZentrixConfig& config, std::string_view key) {
  auto conn = clients::MySqlConnection::connect(backup::mysql_pool_from_config(config));
  if (!conn) return std::nullopt;
  auto rows = conn->query(kValueQuery, {std::string(key)});
  if (!rows || rows->rows.empty() || rows->rows[0].size() == 0) return std::nullopt;
  return rows->rows[0].values[0];
}

std::expected<std::string, std::string> read_service_key(const config::ZentrixConfig& config) {
  auto key = read_auth_config_value(config, "zelv.service.key");
  if (!key) {
    return std::unexpected(
        "zelv.service.key is not set in zelv_auth.zelv_config. Run setup or seed the config table first.");
  }
  if (key->empty()) return std::unexpected("zelv.service.key is empty in zelv_auth.zelv_config");
  return *key;
}

std::uint16_t auth_port_from_value(const std::optional<std::string>& value) {
  if (!value) return kDefaultAuthPort;
  const std::string_view digits = base::trim(*value);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return kDefaultAuthPort;
  return port;
}

std::string auth_base_url(const config::ZentrixConfig& config) {
  const std::string host = config.mysql_host.empty() ? "127.0.0.1" : config.mysql_host;
  return fmt::format("http://{}:{}", host, auth_port_from_value(read_auth_config_value(config, "port.auth")));
}

net::HttpRequest auth_request(std::string method, std::string url, const std::string& service_key) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back(kServiceKeyHeader, service_key);
  request.total_timeout = kAuthRequestTimeout;
  return request;
}

std::expected<void, std::string> auth_config_refresh() {
  auto config = config::load_config();
  if (!config) return std::unexpected(user_message(config.error()));
  const std::string base_url = auth_base_url(*config);
  auto key = read_service_key(*config);
  if (!key) return std::unexpected(key.error());
  auto answer = net::http_request(auth_request("POST", base_url + "/config/zentrix/refresh", *key));
  if (!answer) return std::unexpected(fmt::format("Could not reach zelv-auth at {}: {}", base_url, answer.error().message));
  if (answer->ok()) return {};
  return std::unexpected(fmt::format("zelv-auth returned {} — {}", net::status_text(answer->status), answer->body));
}

}  // namespace zentrix::auth_config
