/*
 * Picks the root password for a MySQL server being set up, tests a login and records it. The calls
 * belong in an order: mysql_root_password_for_install before the server is configured,
 * root_login_refused once it runs, store_mysql_root_login after the login was accepted. Storing
 * tries up to three places in turn; a failed one does not stop the next, and the issues are joined
 * into one text. The password written to the cloud record is what a later install looks for first.
 */
#include "installer/root_credentials.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "clients/mysql_client.h"
#include "base/time_text.h"
#include "config/env_text.h"
#include "config/store.h"
#include "firestore/client.h"
#include "firestore/hospital.h"
#include "firestore/value.h"
#include "installer/logger.h"
#include "os/file.h"

namespace zentrix::installer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPasswordKey = "SPRING_DATASOURCE_PASSWORD=";

// No hospital code, no connection, no record and no credentials map all give the same empty
// answer, so the caller has one case to handle. An empty stored password counts as none; otherwise
// root would be set up with a blank one.
std::optional<std::string> cloud_password(const config::ZentrixConfig& config) {
  if (config.hospital_code.empty()) return std::nullopt;
  auto client = firestore::connect_firestore(config);
  if (!client) return std::nullopt;
  auto record = firestore::get_hospital_document(*client, config.hospital_code);
  if (!record) return std::nullopt;
  const auto* credentials = firestore::field(record->fields, "credentials");
  if (credentials == nullptr) return std::nullopt;
  auto map = firestore::get_map_fields(*credentials);
  if (!map) return std::nullopt;
  auto password = firestore::opt_string_value(firestore::field(map->get(), "mysql_root_password"));
  if (!password || password->empty()) return std::nullopt;
  return password;
}

// Empty on success, else the issue's text.
std::string store_in_env_file(const MysqlRootLogin& login, int& count) {
  const fs::path env = config::env_dir() / "database.env";
  std::error_code ec;
  if (!fs::exists(env, ec)) return {};
  if (base::has_control_char(login.password)) {
    return "database.env: the password holds a control character; not written";
  }
  auto text = os::read_file(env);
  if (!text) return fmt::format("database.env: read: {}", text.error().message);
  // The file holds the password: it stays readable by its owner only.
  if (auto w = os::write_file_atomic(env, env_with_login(*text, login), os::kOwnerOnly); !w) {
    return fmt::format("database.env: write: {}", w.error().message);
  }
  ++count;
  return {};
}

std::string store_in_cloud(const config::ZentrixConfig& config, const std::string& password, int& count) {
  auto client = firestore::connect_firestore(config);
  if (!client) return fmt::format("firestore: {}", user_message(client.error()));
  auto token = firestore::firestore_bearer_token(*client);
  if (!token) return fmt::format("firestore: {}", user_message(token.error()));
  auto path = firestore::document_path({"hospital", config.hospital_code});
  if (!path) return fmt::format("firestore: {}", user_message(path.error()));
  firestore::FieldMap credentials = firestore::FieldMap::object();
  credentials["mysql_root_password"] = firestore::string_value(password);
  credentials["mysql_set_by"] = firestore::string_value("zelv-zentrix");
  credentials["mysql_updated_at"] = firestore::timestamp_value(base::now_rfc3339(base::TimeSuffix::Offset));
  firestore::FieldMap fields = firestore::FieldMap::object();
  fields["credentials"] = firestore::map_value(std::move(credentials));
  // The paths name single entries below credentials. With Firestore's update mask only these
  // change; naming the whole map would drop whatever else it holds.
  auto patched = firestore::patch_document(
      *client, *token, *path, fields,
      {"credentials.mysql_root_password", "credentials.mysql_set_by", "credentials.mysql_updated_at"});
  if (!patched) return fmt::format("firestore: {}", user_message(patched.error()));
  ++count;
  return {};
}

}  // namespace

namespace {

// The URL's address (between "//" and the next "/") set to the login's host, keeping a
// port placeholder.
std::string url_with_host(std::string_view value, const MysqlRootLogin& login) {
  const auto start = value.find("//");
  if (start == std::string_view::npos) return std::string(value);
  const auto authority = start + 2;
  // With no further slash find gives npos, which min turns into the value's end, so the address
  // reaches to there.
  const auto end = std::min(value.find('/', authority), value.size());
  const std::string_view old = value.substr(authority, end - authority);
  const auto colon = old.rfind(':');
  std::string address = login.host;
  if (colon != std::string_view::npos) {
    address += old.substr(colon) == ":{}" ? std::string(":{}") : fmt::format(":{}", login.port);
  }
  return fmt::format("{}{}{}", value.substr(0, authority), address, value.substr(end));
}

}  // namespace

std::string env_with_login(std::string_view text, const MysqlRootLogin& login) {
  // Needs a name of its own: the table below holds views, and one of a temporary would dangle.
  const std::string port = std::to_string(login.port);
  const std::pair<std::string_view, std::string_view> values[] = {
      {"SPRING_DATASOURCE_USERNAME", "root"},
      {"SPRING_DATASOURCE_PASSWORD", login.password},
      {"MYSQL_HOST", login.host},
      {"MYSQL_PORT", port},
  };
  // Runs parallel to values; an entry still false after the walk has its line appended.
  bool seen[std::size(values)] = {};
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view l = text.substr(start, end - start);
    start = end + 1;
    // Files with CRLF endings come out with plain line feeds, and the rewritten URL does not end
    // in a stray '\r'.
    if (l.ends_with('\r')) l.remove_suffix(1);
    std::string line(l);
    const std::size_t first = l.find_first_not_of(" \t");
    // Matching starts after the indent. A blank line has an empty body and is copied as it is, and
    // so is "#MYSQL_PORT=1", which starts with '#'.
    const std::string_view body = first == std::string_view::npos ? std::string_view() : l.substr(first);
    for (std::size_t i = 0; i < std::size(values); ++i) {
      // The "=" is part of the match, so MYSQL_PORT_X=1 is not taken for MYSQL_PORT. A repeated
      // key is rewritten each time, leaving no old value behind.
      if (body.starts_with(fmt::format("{}=", values[i].first))) {
        line = fmt::format("{}={}", values[i].first, config::env_value_text(values[i].second));
        seen[i] = true;
      }
    }
    // Only a URL already there is changed; a missing one is not appended, as the login has no
    // database name to build it from.
    if (constexpr std::string_view url = "SPRING_DATASOURCE_URL="; body.starts_with(url)) {
      line = fmt::format("{}{}", url, url_with_host(body.substr(url.size()), login));
    }
    out += line;
    out += '\n';
  }
  for (std::size_t i = 0; i < std::size(values); ++i) {
    if (!seen[i]) out += fmt::format("{}={}\n", values[i].first, config::env_value_text(values[i].second));
  }
  return out;
}

std::string mysql_root_password_for_install() {
  if (auto config = config::load_config()) {
    if (auto password = cloud_password(*config)) {
      // It is written into env files one line each: a line break would add a setting.
      if (!base::has_control_char(*password)) {
        logger()->info("MySQL: using root password from cloud credentials");
        return *password;
      }
      logger()->warn("MySQL: the root password in the cloud credentials holds a control character; "
                     "a new one is generated instead");
    }
  }
  // Nothing is stored here: until store_mysql_root_login runs, the caller holds the only copy of a
  // generated password.
  return config::random_password(kRootPasswordLength);
}

std::optional<std::string> root_login_refused(const MysqlRootLogin& login) {
  clients::MySqlOptions options;
  options.host = login.host;
  options.port = login.port;
  options.user = "root";
  options.password = login.password;
  // The connection is opened and dropped again. A wrong password and an unreachable server both
  // come back as text, with no other mark to tell them apart.
  auto connection = clients::MySqlConnection::connect(options);
  if (connection) return std::nullopt;
  return user_message(connection.error());
}

std::expected<int, std::string> store_mysql_root_login(const MysqlRootLogin& login) {
  // Loaded before the first write: if this fails, no place is tried. The hospital code below comes
  // from this copy.
  auto config = config::load_config();
  if (!config) return std::unexpected(user_message(config.error()));
  int count = 0;
  std::vector<std::string> issues;
  const std::string& password = login.password;

  // The address goes with the password: the one without the other logs in nowhere.
  auto saved = config::update_config([&](config::ZentrixConfig& c) -> Status {
    c.mysql_host = login.host;
    c.mysql_port = login.port;
    c.mysql_user = "root";
    c.mysql_password = password;
    return {};
  });
  if (saved) {
    ++count;
  } else {
    issues.push_back(fmt::format("config: {}", user_message(saved.error())));
  }
  if (auto issue = store_in_env_file(login, count); !issue.empty()) issues.push_back(std::move(issue));
  if (!config->hospital_code.empty()) {
    if (auto issue = store_in_cloud(*config, password, count); !issue.empty()) issues.push_back(std::move(issue));
  }
  if (issues.empty()) return count;
  // Partial success is an error too, and the writes that worked stay. With the configuration and
  // database.env written but the cloud record failing, the text is "2 sink(s) written; issues:
  // firestore: …".
  return std::unexpected(fmt::format("{} sink(s) written; issues: {}", count, fmt::join(issues, "; ")));
}

}  // namespace zentrix::installer
