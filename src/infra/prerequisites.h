#pragma once

// What the host needs before a server is set up: the Docker Engine, Docker Compose and
// a MySQL server. The probe only looks; every failure becomes "not installed", except
// where the programs are there and the server does not answer: Docker's command-line
// program with an engine that does not answer, a MySQL client whose server does not
// answer where the settings point. Those are installed and not running (`running` false),
// which a start (or corrected settings) mends and an install would not.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zentrix::infra {

struct PrerequisiteStatus {
  std::string name;  // "Docker", "Docker Compose" or "MySQL"
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> required_version;  // this probe sets none
  bool installable = false;                     // only MySQL, when it is missing
  std::optional<bool> running;                  // Docker, MySQL: whether the engine or server answers
  std::optional<std::string> detail;            // what to do about a row that is not met, when known
  friend bool operator==(const PrerequisiteStatus&, const PrerequisiteStatus&) = default;
};

[[nodiscard]] nlohmann::ordered_json prerequisite_to_json(const PrerequisiteStatus& status);
[[nodiscard]] nlohmann::ordered_json prerequisites_to_json(const std::vector<PrerequisiteStatus>& list);

// The first word of a tool's output that looks like a version ("v2.24.5" → "2.24.5",
// "1.29.2," → "1.29.2", "2.24.5-desktop.1" → "2.24.5").
[[nodiscard]] std::optional<std::string> extract_version(std::string_view text);

// The server version a MySQL client prints. MariaDB's client names its own protocol
// version first ("Ver 15.1 Distrib 10.11.19-MariaDB"); the word after "Distrib" is the
// server release it belongs to.
[[nodiscard]] std::optional<std::string> mysql_client_version(std::string_view text);

// Docker, Docker Compose and MySQL, always in that order, checked at once.
[[nodiscard]] std::vector<PrerequisiteStatus> probe_prerequisites();

// What the probe and the wizard say of a MySQL server that does not answer where the
// settings point.
[[nodiscard]] std::string mysql_not_answering_text(std::string_view host, std::uint16_t port);

// Installed and its engine not answering.
[[nodiscard]] bool installed_but_stopped(const PrerequisiteStatus& status);

}  // namespace zentrix::infra
