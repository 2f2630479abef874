/*
 * Checks the rules that turn raw container data into service rows, with literal inputs and no
 * network or container engine. A container's image and name select a known service; docker_row
 * combines that entry with the container's state, status text and ports into a row and, for a
 * running container with a health path, a probe job. The verdict on the probe's answer, the JSON
 * form of a row, the reading of compose files and the handling of containers that were never
 * started are tested separately, mostly as tables of cases.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/known_services.h"
#include "services/listing.h"
#include "services/service_info.h"

namespace zentrix::services {
namespace {

// Images are tried against the whole table before names are looked at, so a name counts only when
// no image pattern fits. Because the first matching entry wins, reordering the table can change
// results: gcp-zelv-auth also contains zelv-auth, yet must give Pelvan.
TEST(KnownServices, MatchByImageThenByName) {
  struct Case {
    const char* image;
    const char* name;
    const char* expected;  // nullptr: no match
  };
  const Case cases[] = {
      // The first entry with any matching pattern wins, even when a later one matches better.
      {"registry.example/gcp-zelv-auth:2.1", "whatever", "Pelvan (Backend)"},
      {"registry.example/zelv-auth:2.1", "whatever", "Auth"},
      {"REGISTRY/ZELV-PACS:1", "", "PACS"},
      {"library/mysql:8.0", "db", "MySQL"},
      {"owner/brindle:3", "x", "Brindle"},
      {"brindle:3", "x", nullptr},  // the pattern needs the slash before the name
      {"nginx:1.25", "x", "File Server"},
      {"metabase/metabase:v0.49", "x", "Metabase"},
      // Pass two: exact container name, lower-cased.
      {"something/else:1", "ui", "Ostrel (Frontend)"},
      {"something/else:1", "UI", "Ostrel (Frontend)"},
      {"something/else:1", "ui2", nullptr},
      {"", "hrms", "Vendral (HRMS)"},
      {"", "comm_server", "Comm"},
      {"", "gh", "Morrik"},
      // The image decides before the name does.
      {"x/zelv-orv:1", "backend", "ORV"},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    const KnownService* k = match_known_service(c.image, c.name);
    if (c.expected == nullptr) {
      // A failing case may hold a real match, so the message prints its name, but the pointer is
      // tested first because the expected value here is null.
      EXPECT_EQ(k, nullptr) << c.image << " / " << c.name << " matched " << (k ? k->name : "");
    } else {
      // Stops the test on a null pointer, since the next line dereferences it.
      ASSERT_NE(k, nullptr) << c.image << " / " << c.name;
      EXPECT_EQ(k->name, c.expected) << c.image << " / " << c.name;
    }
  }
}

TEST(ServiceInfo, JsonHasEveryKeyInOrder) {
  ServiceInfo bare;
  bare.name = "Database";
  bare.infra = true;
  // A plain nlohmann::json sorts its keys, which would put container_name before name. The
  // expected order therefore needs an ordered JSON type as the return value.
  const auto j = service_info_to_json(bare);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "container_name", "image", "status", "health", "ports", "uptime",
                                            "health_response_ms", "detail", "infra"}));
  // Unset optional fields are written as null and empty ports as an empty list, so a reader finds
  // the same ten keys in each row.
  EXPECT_EQ(j.dump(),
            R"({"name":"Database","container_name":"","image":"","status":"stopped","health":null,"ports":[],)"
            R"("uptime":null,"health_response_ms":null,"detail":null,"infra":true})");

  // The values are given by position, so a member added or moved inside ServiceInfo shifts what
  // they mean; 12 is the response time and "why" the detail.
  ServiceInfo full{"Auth", "auth", "zelv-auth:1", ServiceStatus::NotInstalled, ServiceHealth::Unhealthy,
                   {"8080:8080"}, "2 hours", 12, "why", false};
  const auto f = service_info_to_json(full);
  // The JSON text of a status is lower-case, while the diagnostic name of the same value keeps its
  // capitals.
  EXPECT_EQ(f["status"], "notinstalled");
  EXPECT_EQ(f["health"], "unhealthy");
  EXPECT_EQ(f["health_response_ms"], 12);
  EXPECT_EQ(status_diagnostic_name(ServiceStatus::NotInstalled), "NotInstalled");
}

TEST(ComposeServices, KeysOfTheServicesSection) {
  // Each oddity here has its effect in the expected list: quotes are removed, "counter " loses its
  // inner blank, a line without a colon is skipped, and blank lines, comments and CRLF endings
  // don't end the section. The networks key does end it, so default is not a service, and a second
  // services key opens it again, which adds later.
  const std::string compose =
      "version: '3.8'\n"
      "# comment\n"
      "services:\n"
      "  # a comment inside\n"
      "  backend:\n"
      "    image: x/zelv-pelvan:1\n"
      "    ports:\n"
      "      - \"8081:8081\"\n"
      "\n"
      "  \"auth\":\n"
      "    image: x\n"
      "  'orv':\n"
      "  \"counter \": {}\n"
      "  no-colon-here\n"
      "\r\n"
      "  pacs:\r\n"
      "networks:\n"
      "  default:\n"
      "services:\n"
      "  later:\n";
  EXPECT_EQ(compose_service_names(compose),
            (std::vector<std::string>{"backend", "auth", "orv", "counter", "pacs", "later"}));
  EXPECT_TRUE(compose_service_names("").empty());
  // The inline empty map has no indented lines below it, so there are no keys to collect.
  EXPECT_TRUE(compose_service_names("services: {}\n").empty());
  // The first indented line fixes the key indentation, tabs included.
  EXPECT_EQ(compose_service_names("services:\n\tweb:\n\t\timage: a\n\tdb:\n"), (std::vector<std::string>{"web", "db"}));
  // YAML allows blanks before the colon, also after a quoted key.
  EXPECT_EQ(compose_service_names("services:\n  web :\n    image: a\n  \"db\" :\n"),
            (std::vector<std::string>{"web", "db"}));

  // The container each service's `container_name:` gives it (else its key): only the
  // service's own field, quoted or with a comment, never one deeper in it.
  struct Case {
    const char* what;
    std::string text;
    std::vector<ComposeService> services;
  };
  // In the third case container_name sits under environment, one level below the service's own
  // fields, so orv keeps its key as the container name.
  const Case cases[] = {
      {"named and unnamed",
       "services:\n  backend:\n    image: x\n    container_name: zelvboot\n  orv:\n    image: y\n",
       {{"backend", "zelvboot"}, {"orv", "orv"}}},
      {"quoted, with a comment, CRLF", "services:\r\n  pacs:\r\n    container_name: \"zelvpacs\"  # fixed\r\n",
       {{"pacs", "zelvpacs"}}},
      {"deeper in the service is no name of it",
       "services:\n  orv:\n    environment:\n      container_name: other\n    image: y\n", {{"orv", "orv"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(compose_services(c.text), c.services) << c.what;
}

// Builds a container as Docker's API lists it, where names start with a slash. The rows are
// expected to show "backend", so docker_row has to strip it.
clients::DockerContainer container(std::string state, std::string status, std::vector<clients::DockerPort> ports = {}) {
  clients::DockerContainer c;
  c.names = {"/backend"};
  c.image = "x/zelv-pelvan:1";
  c.state = std::move(state);
  c.status = std::move(status);
  c.ports = std::move(ports);
  return c;
}

// These helpers dereference the match unchecked, so each image must keep matching an entry of the
// table; a pattern change there would break them before any expectation runs.
const KnownService& pelvan() { return *match_known_service("x/zelv-pelvan:1", ""); }
const KnownService& ostrel() { return *match_known_service("x/zelv-ostrel:1", ""); }
const KnownService& mysql() { return *match_known_service("mysql:8", ""); }

TEST(DockerRow, StatusHealthAndUptime) {
  struct Case {
    const char* state;
    const char* status;
    ServiceStatus expected_status;
    std::optional<ServiceHealth> health;
    std::optional<std::string> uptime;
  };
  // Uptime is the text between "Up " and a bracketed note: "Up 2 hours (healthy)" gives "2 hours"
  // and Healthy. Docker's wording is kept as it is, as in "About a minute". Both are read for
  // running containers only, so a paused one has no uptime although its status text also begins
  // with "Up 2 hours".
  const Case cases[] = {
      {"running", "Up 2 hours (healthy)", ServiceStatus::Running, ServiceHealth::Healthy, "2 hours"},
      {"running", "Up 5 minutes (health: starting)", ServiceStatus::Running, ServiceHealth::Starting, "5 minutes"},
      {"running", "Up 3 seconds (unhealthy)", ServiceStatus::Running, ServiceHealth::Unhealthy, "3 seconds"},
      {"running", "Up About a minute", ServiceStatus::Running, std::nullopt, "About a minute"},
      {"running", "", ServiceStatus::Running, std::nullopt, std::nullopt},
      {"exited", "Exited (0) 3 minutes ago", ServiceStatus::Stopped, std::nullopt, std::nullopt},
      {"dead", "Dead", ServiceStatus::Stopped, std::nullopt, std::nullopt},
      {"removing", "Removal In Progress", ServiceStatus::Stopped, std::nullopt, std::nullopt},
      {"created", "Created", ServiceStatus::Starting, std::nullopt, std::nullopt},
      {"restarting", "Restarting (1) 2 seconds ago", ServiceStatus::Starting, std::nullopt, std::nullopt},
      {"paused", "Up 2 hours (Paused)", ServiceStatus::Error, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto built = docker_row(container(c.state, c.status), pelvan());
    EXPECT_EQ(built.row.status, c.expected_status) << c.state;
    EXPECT_EQ(built.row.health, c.health) << c.status;
    EXPECT_EQ(built.row.uptime, c.uptime) << c.status;
    EXPECT_EQ(built.row.name, "Pelvan (Backend)");
    EXPECT_EQ(built.row.container_name, "backend");
    // The state is wrapped in a std::string because comparing two char pointers would compare
    // addresses, not text.
    EXPECT_EQ(built.probe.has_value(), std::string(c.state) == "running") << c.state;
  }
}

TEST(DockerRow, PortsAndProbeTargets) {
  using P = clients::DockerPort;
  // Published on IPv4 and IPv6: one entry; unpublished ports are not listed.
  auto both = docker_row(container("running", "Up 1 second", {P{"0.0.0.0", 8081, 8081, "tcp"}, P{"::", 8081, 8081, "tcp"},
                                                              P{"", 5005, std::nullopt, "tcp"}}),
                         pelvan());
  // The entries read host port, then container port. Port 5005 has no host port and is dropped,
  // and the IPv4 and IPv6 bindings of 8081 collapse into one text.
  EXPECT_EQ(both.row.ports, (std::vector<std::string>{"8081:8081"}));
  // Management port not published, other ports are: no probe port, TCP check of the service port.
  ASSERT_TRUE(both.probe);
  // The probe port stays empty instead of falling back to 9081: other ports are published, so the
  // missing one is known to be unreachable from the host.
  EXPECT_EQ(both.probe->probe_port, std::nullopt);
  EXPECT_EQ(both.probe->service_host_port, 8081);
  EXPECT_EQ(both.probe->health_path, "/actuator/health");

  // Management port published: probed on its host port; texts sort as texts.
  auto mgmt = docker_row(container("running", "Up", {P{"0.0.0.0", 9081, 19081, "tcp"}, P{"0.0.0.0", 8081, 18081, "tcp"}}),
                         pelvan());
  // P takes the container port before the host port, so 9081 with 19081 is shown as "19081:9081".
  // The list is sorted, which puts 18081 first although it was given second.
  EXPECT_EQ(mgmt.row.ports, (std::vector<std::string>{"18081:8081", "19081:9081"}));
  EXPECT_EQ(mgmt.probe->probe_port, 19081);
  EXPECT_EQ(mgmt.probe->service_host_port, 18081);

  // Nothing published: the table port on both sides, probe on the management port itself.
  auto none = docker_row(container("running", "Up"), pelvan());
  EXPECT_EQ(none.row.ports, (std::vector<std::string>{"8081:8081"}));
  // With no published ports at all, the container's ports are taken to be the host's as well, so
  // the management port 9081 is probed directly. This differs from the first case, where some
  // ports were published.
  EXPECT_EQ(none.probe->probe_port, 9081);

  // Non-actuator paths probe the service host port.
  auto ui = docker_row(container("running", "Up", {P{"0.0.0.0", 80, 8080, "tcp"}}), ostrel());
  // The container port 80 is published as 8080, and the host side is the one to probe.
  EXPECT_EQ(ui.probe->probe_port, 8080);
  EXPECT_EQ(ui.probe->health_path, "/");

  // No health path, no probe; a stopped container is never probed.
  EXPECT_FALSE(docker_row(container("running", "Up"), mysql()).probe);
  EXPECT_FALSE(docker_row(container("exited", "Exited (0)"), pelvan()).probe);
}

TEST(ContainerProbe, VerdictOfAnAnswer) {
  ProbeJob actuator{"backend", "/actuator/health", 19081, 18081};
  ProbeJob plain{"ui", "/", 8080, 8080};
  struct Case {
    // Points to one of the two jobs above, which outlive the table; the same code can then be
    // judged as an actuator's answer and as a plain page's.
    const ProbeJob* job;
    long status;
    const char* body;
    std::optional<ServiceHealth> health;
    std::optional<std::string> detail;
  };
  // The kind of path changes the meaning of a code. A 404 leaves an actuator's health unknown, but
  // from a plain page it shows that the server answers, so it is Healthy; 503 makes the plain page
  // Unhealthy. For an actuator a text status in the body comes first, so 503 with UP is Healthy. A
  // body without one leaves the decision to the code.
  const Case cases[] = {
      {&actuator, 200, R"({"status":"UP"})", ServiceHealth::Healthy, std::nullopt},
      {&actuator, 503, R"({"status":"UP"})", ServiceHealth::Healthy, std::nullopt},
      {&actuator, 200, R"({"status":"DOWN"})", ServiceHealth::Unhealthy,
       "Actuator on :19081 reports DOWN. Check the service log."},
      {&actuator, 200, "<html>ok</html>", ServiceHealth::Healthy, std::nullopt},
      {&actuator, 200, R"({"status":5})", ServiceHealth::Healthy, std::nullopt},
      {&actuator, 404, "", std::nullopt, "Actuator on :19081 answers 404: health unknown."},
      {&actuator, 401, "<html>login</html>", std::nullopt, "Actuator on :19081 answers 401: health unknown."},
      {&actuator, 402, "", ServiceHealth::Unhealthy, "Actuator on :19081 answered 402."},
      {&actuator, 500, "oops", ServiceHealth::Unhealthy, "Actuator on :19081 answered 500."},
      {&plain, 503, "", ServiceHealth::Unhealthy, std::nullopt},
      {&plain, 404, "", ServiceHealth::Healthy, std::nullopt},
  };
  for (const auto& c : cases) {
    // The 7 is the elapsed time in milliseconds and must come back unchanged whatever the verdict.
    const auto r = container_probe_verdict(*c.job, c.status, c.body, 7);
    EXPECT_EQ(r.health, c.health) << c.status << " " << c.body;
    EXPECT_EQ(r.detail, c.detail) << c.status << " " << c.body;
    EXPECT_EQ(r.elapsed_ms, 7u);
  }
}

}  // namespace
}  // namespace zentrix::services

namespace zentrix::services {
namespace {

// A container left "created" (the compose run that made it was cut off before its start) is
// stopped once it is clearly not being started, so that the watchdog starts it; one just
// made is still starting.
TEST(DockerListing, ACreatedContainerNeverStartedIsStoppedAfterAWhile) {
  // The current time is 08:00:00 UTC on a fixed day and is passed in, so the ages below don't
  // depend on when the test runs.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 17} + std::chrono::hours(8);
  struct Case {
    const char* what;
    nlohmann::json record;
    ServiceStatus status;
    std::optional<std::string> detail;
  };
  // Against 08:00:00, a creation time of 07:59:50.12 is about 10 s old and 07:58:59 is exactly 61
  // s old, so the limit lies somewhere between. The first also shows that fractions of a second
  // are accepted. With no creation time the age is unknown, and the row stays Starting.
  const Case cases[] = {
      {"made 10 s ago", {{"Created", "2026-12-17T07:59:50.123456789Z"}}, ServiceStatus::Starting, std::nullopt},
      {"made 61 s ago", {{"Created", "2026-12-17T07:58:59Z"}}, ServiceStatus::Stopped,
       "Created 61 s ago and never started."},
      {"no time of making", nlohmann::json::object(), ServiceStatus::Starting, std::nullopt},
  };
  for (const auto& c : cases) {
    ServiceInfo row;
    // Starting is what docker_row gives for the "created" state, so the row begins as the listing
    // would hand it over.
    row.status = ServiceStatus::Starting;
    mark_never_started(row, c.record, now);
    EXPECT_EQ(row.status, c.status) << c.what;
    EXPECT_EQ(row.detail, c.detail) << c.what;
  }
}

}  // namespace
}  // namespace zentrix::services
