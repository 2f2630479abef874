/*
 * Finds out whether Docker, Docker Compose and a MySQL server are present, in what version, and
 * where possible whether they answer. probe_prerequisites runs the three checks on separate
 * threads, and each fills its own status record. Command-line tools are run through tool_output
 * and their version is picked from the printed text, while the Docker engine is asked through its
 * API. A step that fails leaves its fields at their defaults instead of returning an error.
 */
#include "infra/prerequisites.h"

#include <cctype>
#include <chrono>
#include <future>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/text.h"
#include "base/utf8.h"
#include "clients/docker_client.h"
#include "config/store.h"
#include "infra/infra.h"
#include "os/environment.h"
#include "os/net.h"
#include "os/subprocess.h"

namespace zentrix::infra {

namespace {

// A tool that hangs (a Docker CLI waiting for a dead engine) must not hold up the setup
// screen for ever.
constexpr std::chrono::seconds kToolTimeout{30};
constexpr std::uint16_t kMySqlPort = 3306;
constexpr std::chrono::milliseconds kPortTimeout{800};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Standard output of a successful run, or none.
std::optional<std::string> tool_output(std::vector<std::string> argv) {
  os::Command command;
  // Built before the next line moves argv away; after that, argv.front() could no longer be relied
  // on.
  command.description = fmt::format("Check {}", argv.front());
  command.argv = std::move(argv);
  command.timeout = kToolTimeout;
  command.output_limit = 64 * 1024;
  auto out = os::run_command(command);
  if (!out || !out->success()) return std::nullopt;
  // Versions taken from this text end up in JSON, and nlohmann::json by default throws when it
  // writes out a string that is not valid UTF-8.
  return base::to_valid_utf8(out->stdout_text);
}

// The words are views into `text`, so the caller's string must outlive the list. A run of
// whitespace counts as one separator, and leading or trailing whitespace gives no empty word.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t end = i;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

PrerequisiteStatus check_docker() {
  PrerequisiteStatus status;
  status.name = "Docker";
  status.running = false;
  // A stopped engine is still an installed Docker: its program is there to start it.
  status.installed = os::find_on_path("docker").has_value();
  auto docker = clients::DockerClient::connect();
  if (!docker) return status;
  auto answer = docker->request("GET", "/version");
  if (!answer || !answer->ok()) return status;
  status.installed = true;
  status.running = true;
  // With exceptions off, a malformed body becomes a discarded value that fails is_object, so only
  // the version stays empty.
  auto body = nlohmann::json::parse(answer->body, nullptr, false);
  if (body.is_object() && body.contains("Version") && body["Version"].is_string()) {
    status.version = body["Version"].get<std::string>();
  }
  return status;
}

// The Compose plugin is tried first and the standalone program only if that run fails, so two
// hanging tools can cost two timeouts, 2 × 30 = 60 s. `running` stays unset here.
PrerequisiteStatus check_compose() {
  PrerequisiteStatus status;
  status.name = "Docker Compose";
  if (auto out = tool_output({"docker", "compose", "version", "--short"})) {
    status.installed = true;
    status.version = extract_version(*out);
    if (!status.version) status.version = std::string(base::trim(*out));
  } else if (auto old = tool_output({"docker-compose", "--version"})) {
    status.installed = true;
    status.version = extract_version(*old);
  }
  return status;
}

// Only a tag that begins with a digit counts: "mysql:8.0" gives "8.0", "mysql:latest" gives none.
// Without a colon, npos + 1 wraps to 0 and the whole name is put to the same test.
std::optional<std::string> image_version(std::string_view image) {
  const auto colon = image.rfind(':');
  const std::string_view tag = image.substr(colon + 1);
  if (tag.empty() || !is_digit(tag.front())) return std::nullopt;
  return std::string(tag);
}

// Where the configuration says the database server answers (a MariaDB on another port
// than 3306, say); before a configuration is saved, its defaults.
struct DatabaseAddress {
  std::string host;
  std::uint16_t port = kMySqlPort;
};

DatabaseAddress database_address() {
  config::ZentrixConfig defaults;
  const auto loaded = config::load_config();
  const config::ZentrixConfig& config = loaded ? *loaded : defaults;
  return {config.mysql_host.empty() ? std::string("127.0.0.1") : config.mysql_host,
          config.mysql_port == 0 ? kMySqlPort : config.mysql_port};
}

bool database_answers(const DatabaseAddress& where) {
  const auto address = os::resolve_first_address(where.host);
  return address && os::tcp_connect_time(*address, where.port, kPortTimeout).has_value();
}

// The first hit wins: a client program whose version can be read, then a container whose image
// name contains "mysql:". Finding neither is the sole case marked installable. A container leaves
// `running` unset, so installed_but_stopped is false for it.
PrerequisiteStatus check_mysql() {
  PrerequisiteStatus status;
  status.name = "MySQL";
  std::optional<std::string> version;
  if (auto client = find_mysql_client()) {
    if (auto out = tool_output({*client, "--version"})) version = mysql_client_version(*out);
  }
  if (version) {
    // Its programs are here: a server that does not answer is started (or the settings
    // corrected), never installed again.
    const DatabaseAddress where = database_address();
    status.installed = true;
    status.running = database_answers(where);
    if (!*status.running) status.detail = mysql_not_answering_text(where.host, where.port);
    status.version = std::move(version);
    return status;
  }
  if (auto docker = clients::DockerClient::connect()) {
    if (auto containers = docker->list_containers(true)) {
      for (const auto& c : *containers) {
        if (c.image.find("mysql:") == std::string::npos) continue;
        status.installed = true;
        status.version = image_version(c.image);
        return status;
      }
    }
  }
  status.installable = true;
  return status;
}

}  // namespace

nlohmann::ordered_json prerequisite_to_json(const PrerequisiteStatus& status) {
  return {{"name", status.name},
          {"installed", status.installed},
          {"version", base::optional_json(status.version)},
          {"required_version", base::optional_json(status.required_version)},
          {"installable", status.installable},
          {"running", base::optional_json(status.running)},
          {"detail", base::optional_json(status.detail)}};
}

std::string mysql_not_answering_text(std::string_view host, std::uint16_t port) {
  return fmt::format(
      "MySQL is installed but does not answer on {}:{}. Start its service (systemctl start mariadb, or mysql), "
      "or correct the MySQL host and port in the settings.",
      host, port);
}

// An unset `running` does not equal false, so a row whose state was not checked is not called
// stopped.
bool installed_but_stopped(const PrerequisiteStatus& status) { return status.installed && status.running == false; }

nlohmann::ordered_json prerequisites_to_json(const std::vector<PrerequisiteStatus>& list) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& s : list) array.push_back(prerequisite_to_json(s));
  return array;
}

// Traced on "Docker Compose version v2.24.5-desktop.1": "version" loses its v and fails the digit
// test, "v2.24.5-desktop.1" loses its v and passes, and the cut at the hyphen leaves "2.24.5". A
// bare "8" is passed over for want of a dot.
std::optional<std::string> extract_version(std::string_view text) {
  for (std::string_view word : words(text)) {
    while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
    while (!word.empty() && word.front() == 'V') word.remove_prefix(1);
    while (!word.empty() && word.back() == ',') word.remove_suffix(1);
    if (word.empty() || !is_digit(word.front()) || word.find('.') == std::string_view::npos) continue;
    return std::string(word.substr(0, word.find('-')));
  }
  return std::nullopt;
}

std::optional<std::string> mysql_client_version(std::string_view text) {
  const auto list = words(text);
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i] != "Distrib") continue;
    if (auto v = extract_version(list[i + 1])) return v;
  }
  // Without a usable word after "Distrib" the first version wins: "Ver 8.0.36 for Linux" gives
  // "8.0.36".
  return extract_version(text);
}

std::vector<PrerequisiteStatus> probe_prerequisites() {
  auto docker = std::async(std::launch::async, check_docker);
  auto compose = std::async(std::launch::async, check_compose);
  auto mysql = std::async(std::launch::async, check_mysql);
  // The results are taken in a fixed order whichever check ends first, so the probe lasts about as
  // long as its slowest check.
  return {docker.get(), compose.get(), mysql.get()};
}

}  // namespace zentrix::infra
