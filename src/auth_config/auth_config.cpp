/*
 * Reads and changes the settings kept in zelv_auth.zelv_config by two ways: straight from MySQL
 * for the port and the service key, and over HTTP through the auth service for listing, updating,
 * deleting and refreshing. Each HTTP call first gets its address and key from auth_target, builds
 * the request with auth_request and hands it to send, which checks who holds the port before the
 * key leaves. Nothing is kept between calls, so a new port or key in the table counts from the
 * next call. Failures come back as message text in the expected's error.
 */
#include "auth_config/auth_config.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>

#include "backup/mysql_access.h"
#include "base/record_reader.h"
#include "base/required_fields.h"
#include "base/text.h"
#include "base/url_text.h"
#include "base/utf8.h"
#include "catalog/services.h"
#include "clients/mysql_client.h"
#include "config/store.h"
#include "os/net.h"
#include "services/local_listener.h"

namespace zentrix::auth_config {

namespace {

using base::Json;
using base::Node;

// The key is bound to the placeholder and never pasted into the statement.
constexpr std::string_view kValueQuery = "SELECT config_value FROM zelv_auth.zelv_config WHERE config_key = ?";

// Each JSON name is paired with the setter that stores it, and only configKey is listed as
// required. A null id becomes an empty optional, so it stays distinct from an id of 0.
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

// Only an absent value becomes null; an empty string stays "" and an id of 0 stays 0.
Json optional_json(const auto& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

// All six names are written even when their value is absent. They are the names read_entry looks
// up, so the two must change together.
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

// Text that is not JSON fails here, before any entry is read; the walk over the elements runs
// inside read_doc, whose result is returned as it is.
base::ReadResult<std::vector<AuthConfigEntry>> auth_config_entries_from_json_text(std::string_view text) {
  auto doc = base::parse_json_doc(text);
  if (!doc) return std::unexpected(doc.error());
  return base::read_doc<std::vector<AuthConfigEntry>>(*doc, [](const Node& root) {
    std::vector<AuthConfigEntry> entries;
    root.for_each_element([&](const Node& el) { entries.push_back(read_entry(el)); });
    return entries;
  });
}

// A failed connection, a failed query and a missing row all give nullopt, so a caller cannot tell
// them apart. auth_address then settles for the default port, while read_service_key turns it into
// an error.
std::optional<std::string> read_auth_config_value(const config::ZentrixConfig& config, std::string_view key) {
  auto conn = clients::MySqlConnection::connect(backup::mysql_pool_from_config(config));
  if (!conn) return std::nullopt;
  auto rows = conn->query(kValueQuery, {std::string(key)});
  // The order matters: each test relies on the one before it, and the read of values[0] below
  // relies on them all.
  if (!rows || rows->rows.empty() || rows->rows[0].size() == 0) return std::nullopt;
  return rows->rows[0].values[0];
}

// The key is returned exactly as stored, without trimming, so one pasted with a trailing line
// break is refused below instead of being quietly altered.
std::expected<std::string, std::string> read_service_key(const config::ZentrixConfig& config) {
  auto key = read_auth_config_value(config, "zelv.service.key");
  if (!key) {
    return std::unexpected(
        "zelv.service.key is not set in zelv_auth.zelv_config. Run setup or seed the config table first.");
  }
  if (key->empty()) return std::unexpected("zelv.service.key is empty in zelv_auth.zelv_config");
  // The key goes into a header line: a line break there would end it and add headers of
  // the table's choosing to every call.
  if (base::has_control_char(*key)) {
    return std::unexpected(
        "zelv.service.key in zelv_auth.zelv_config holds a line break or other control character, which the "
        "X-Service-Key header cannot carry. Set a new key in the table.");
  }
  return *key;
}

// Falls back to the default port for a missing, blank or malformed value. " 8085 " gives 8085;
// "80a" leaves a character unread, and "70000" does not fit 16 bits, so both give the default.
std::uint16_t auth_port_from_value(const std::optional<std::string>& value) {
  if (!value) return kDefaultAuthPort;
  const std::string_view digits = base::trim(*value);
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return kDefaultAuthPort;
  return port;
}

namespace {

// Where the auth service listens: the host as configured, and the port the table names.
struct AuthAddress {
  std::string host;
  // The host as a URL needs it: an IPv6 address stands in brackets, "::1" as "[::1]", since its
  // colons would otherwise run into the port. The plain form in host is what the listener check in
  // send takes.
  std::string url_host;
  std::uint16_t port = kDefaultAuthPort;
  // Ends without a slash, so the paths appended to it must begin with one.
  [[nodiscard]] std::string base_url() const { return fmt::format("http://{}:{}", url_host, port); }
};

std::expected<AuthAddress, std::string> auth_address(const config::ZentrixConfig& config) {
  AuthAddress address;
  address.host = config.mysql_host.empty() ? "127.0.0.1" : config.mysql_host;
  if (os::is_ip_address(address.host)) {
    address.url_host = address.host.find(':') == std::string::npos ? address.host : "[" + address.host + "]";
  } else if (base::is_host_name(address.host)) {
    address.url_host = address.host;
  } else {
    return std::unexpected(fmt::format("mysql_host '{}' is not an IP address or host name", address.host));
  }
  address.port = auth_port_from_value(read_auth_config_value(config, "port.auth"));
  return address;
}

}  // namespace

// Needs no service key, so the address can be had even while the key is missing from the table.
std::expected<std::string, std::string> auth_base_url(const config::ZentrixConfig& config) {
  auto address = auth_address(config);
  if (!address) return std::unexpected(address.error());
  return address->base_url();
}

// Only builds the request. The key goes into the header unchecked, so it must come from
// read_service_key, which refuses control characters.
net::HttpRequest auth_request(std::string method, std::string url, const std::string& service_key) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back(kServiceKeyHeader, service_key);
  request.total_timeout = kAuthRequestTimeout;
  return request;
}

// A plain "." or ".." segment is resolved away when a URL is normalised: with the key "..",
// /config/zentrix/.. would become /config/ and the call would miss its entry.
std::string key_path_segment(std::string_view key) {
  if (key == ".") return "%2E";
  if (key == "..") return "%2E%2E";
  return base::percent_encode(key);
}

namespace {

// Where the auth service is and the key its calls carry, read afresh for every call.
struct AuthTarget {
  AuthAddress address;
  std::string base_url;
  std::string service_key;
};

// The first step that fails decides the message: configuration, then address, then key. The port
// and the key are two separate reads of the table.
std::expected<AuthTarget, std::string> auth_target() {
  auto config = config::load_config();
  if (!config) return std::unexpected(user_message(config.error()));
  auto address = auth_address(*config);
  if (!address) return std::unexpected(address.error());
  auto key = read_service_key(*config);
  if (!key) return std::unexpected(key.error());
  // Built before the address is moved from in the next line; afterwards its host text could be
  // gone.
  std::string base_url = address->base_url();
  return AuthTarget{std::move(*address), std::move(base_url), std::move(*key)};
}

// The key goes only to the auth service: on this machine, the program on its port must be
// the services' own (whoever holds the port while the service is down gets nothing), and
// what it answers is believed only then.
std::expected<net::HttpResponse, std::string> send(const AuthTarget& target, net::HttpRequest request) {
  // A value here is the reason to refuse, not a success, and it is returned before the request is
  // sent.
  if (auto other = services::foreign_service_listener(target.address.host, target.address.port, catalog::kAuth)) {
    return std::unexpected(std::move(*other));
  }
  auto answer = net::http_request(request);
  // Only a call that got no answer ends here. An HTTP error status is still an answer, so each
  // caller has to test ok() itself.
  if (!answer) {
    return std::unexpected(fmt::format("Could not reach {} at {}: {}", catalog::kAuth, target.base_url, answer.error().message));
  }
  return std::move(*answer);
}

// An update or a delete of one entry: success on 2xx, else the status and the body.
std::expected<void, std::string> change_entry(std::string method, std::string_view raw_key,
                                              const std::function<std::string(const std::string&)>& body_for) {
  // The trimmed key is used both in the path and in the body, so the two name the same entry.
  const std::string key(base::trim_white_space(raw_key));
  // Without this test an empty key would address /config/zentrix/ itself instead of one entry.
  if (key.empty()) return std::unexpected("Config key is required");
  auto target = auth_target();
  if (!target) return std::unexpected(target.error());
  auto request = auth_request(std::move(method), target->base_url + "/config/zentrix/" + key_path_segment(key),
                              target->service_key);
  // An empty function means a request without a body, as auth_config_delete uses it.
  if (body_for) request.json(body_for(key));
  auto answer = send(*target, std::move(request));
  if (!answer) return std::unexpected(answer.error());
  if (answer->ok()) return {};
  return std::unexpected(fmt::format("{} returned {} — {}", catalog::kAuth, net::status_text(answer->status), answer->body));
}

}  // namespace

// Sends a POST without a body; any 2xx counts as done and the answer's content is not looked at.
std::expected<void, std::string> auth_config_refresh() {
  auto target = auth_target();
  if (!target) return std::unexpected(target.error());
  auto answer = send(*target, auth_request("POST", target->base_url + "/config/zentrix/refresh", target->service_key));
  if (!answer) return std::unexpected(answer.error());
  if (answer->ok()) return {};
  return std::unexpected(fmt::format("{} returned {} — {}", catalog::kAuth, net::status_text(answer->status), answer->body));
}

std::expected<std::vector<AuthConfigEntry>, std::string> auth_config_list() {
  auto target = auth_target();
  if (!target) return std::unexpected(target.error());
  auto answer = send(*target, auth_request("GET", target->base_url + "/config/zentrix/all", target->service_key));
  if (!answer) return std::unexpected(answer.error());
  // The status must be tested before parsing, or an error page would be reported as a malformed
  // list.
  if (!answer->ok()) {
    return std::unexpected(
        fmt::format("{} returned {} for /config/zentrix/all", catalog::kAuth, net::status_text(answer->status)));
  }
  auto entries = auth_config_entries_from_json_text(answer->body);
  if (!entries) return std::unexpected(fmt::format("{} response parse: {}", catalog::kAuth, entries.error()));
  return std::move(*entries);
}

// A type or category not given is left out of the body instead of being sent as null. The body
// says "type" and "value" where the list's entries say "configType" and "configValue". Capturing
// by reference works because change_entry calls the function before it returns.
std::expected<void, std::string> auth_config_update(std::string_view key, const std::string& value,
                                                    const std::optional<std::string>& config_type,
                                                    const std::optional<std::string>& category) {
  return change_entry("PUT", key, [&](const std::string& trimmed) {
    Json body{{"key", trimmed}, {"value", value}};
    if (config_type) body["type"] = *config_type;
    if (category) body["category"] = *category;
    return body.dump();
  });
}

std::expected<void, std::string> auth_config_delete(std::string_view key) { return change_entry("DELETE", key, {}); }

}  // namespace zentrix::auth_config
