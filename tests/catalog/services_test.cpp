// The catalogue against every table built from it: whatever a later change does to one
// of them, the native table, the memory plan, the cloud flags, nginx's locations, the
// emergency sweep and Docker's matching table must keep telling the same story.

#include "catalog/services.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "emergency/emergency_stop.h"
#include "firestore/hospital.h"
#include "services/known_services.h"
#include "services/memory_plan.h"
#include "services/native_table.h"
#include "webserver/nginx_conf.h"

namespace zentrix::catalog {
namespace {

bool is_jar(const Service& s) { return s.runtime == Runtime::Jar; }

std::set<std::string> names_where(bool (*keep)(const Service&)) {
  std::set<std::string> out;
  for (const auto& s : kServices) {
    if (keep(s)) out.emplace(s.name);
  }
  return out;
}

std::set<std::uint16_t> jar_ports() {
  std::set<std::uint16_t> out;
  for (const auto& s : kServices) {
    if (is_jar(s)) out.insert(s.http_port);
  }
  return out;
}

TEST(Catalogue, NamesModulesAndPathsAreUnique) {
  std::set<std::string_view> names, modules, paths;
  for (const auto& s : kServices) {
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    if (!s.cloud_module.empty()) EXPECT_TRUE(modules.insert(s.cloud_module).second) << s.cloud_module;
    for (auto p : s.proxy_paths) EXPECT_TRUE(paths.insert(p).second) << p;
    if (s.websocket_path) EXPECT_TRUE(paths.insert(*s.websocket_path).second) << *s.websocket_path;
    // A name is joined into PID, log, manifest and JAR file names.
    EXPECT_EQ(s.name.find_first_of("/\\ ."), std::string_view::npos) << s.name;
    EXPECT_EQ(find(s.name), &s);
  }
  EXPECT_EQ(find("zelv-unknown"), nullptr);
  EXPECT_EQ(service_of_cloud_module(""), "");
  EXPECT_EQ(service_of_cloud_module("unknown"), "");
}

TEST(Catalogue, PortsOnTheHostAreUnique) {
  // Everything but the container-only services shares this machine: no HTTP port twice,
  // and no actuator port on another service's HTTP port.
  std::map<std::uint16_t, std::string_view> http;
  for (const auto& s : kServices) {
    if (s.runtime == Runtime::DockerOnly) continue;
    auto [it, fresh] = http.emplace(s.http_port, s.name);
    EXPECT_TRUE(fresh) << s.name << " and " << it->second << " both use " << s.http_port;
  }
  std::set<std::uint16_t> actuators;
  for (const auto& s : kServices) {
    if (s.runtime == Runtime::DockerOnly || s.management != ManagementPort::Actuator) continue;
    const auto port = management_port(s);
    ASSERT_TRUE(port) << s.name;
    EXPECT_FALSE(http.contains(*port)) << s.name << "'s actuator " << *port << " is " << http[*port] << "'s port";
    EXPECT_TRUE(actuators.insert(*port).second) << s.name;
  }
}

TEST(Catalogue, ManagementPortRules) {
  for (const auto& s : kServices) {
    switch (s.management) {
      case ManagementPort::Actuator: EXPECT_EQ(management_port(s), s.http_port + 1000) << s.name; break;
      case ManagementPort::HttpPort: EXPECT_EQ(management_port(s), s.http_port) << s.name; break;
      case ManagementPort::None: EXPECT_FALSE(management_port(s)) << s.name; break;
    }
  }
  EXPECT_EQ(management_port_for(64535), 65535);
  EXPECT_EQ(management_port_for(64536), 65535);  // held, never wrapped
  EXPECT_EQ(management_port_for(65535), 65535);
}

TEST(Catalogue, OnlyJarServicesHaveTheJarColumns) {
  for (const auto& s : kServices) {
    EXPECT_EQ(is_jar(s), s.database.has_value()) << s.name;
    EXPECT_EQ(is_jar(s), s.tier != MemoryTier::None) << s.name;
    if (s.direct_memory) EXPECT_TRUE(is_jar(s)) << s.name;
    // Only a service the native mode runs can be switched on from the cloud record.
    if (!s.cloud_module.empty()) EXPECT_TRUE(is_native(s)) << s.name;
    if (!s.proxy_paths.empty() || s.websocket_path) EXPECT_TRUE(is_jar(s)) << s.name;
  }
}

TEST(NativeTable, FollowsTheCatalogue) {
  const auto names = services::jar_service_names();
  std::vector<std::string_view> expected;
  for (const auto& s : kServices) {
    if (is_jar(s)) expected.push_back(s.name);
  }
  for (const auto& s : kServices) {
    if (s.runtime == Runtime::WebSite) expected.push_back(s.name);
  }
  // JAR services first, then the web sites: the listing's order.
  EXPECT_EQ(std::vector(names.begin(), names.end()), expected);

  for (const auto& s : kServices) {
    const bool native = is_native(s);
    EXPECT_EQ(services::required_java_version(s.name).has_value(), is_jar(s)) << s.name;
    EXPECT_EQ(services::is_web_service(s.name), s.runtime == Runtime::WebSite) << s.name;
    EXPECT_EQ(services::native_service_database(s.name), native ? s.database : std::nullopt) << s.name;
    EXPECT_EQ(services::management_port(s.name), native ? management_port(s) : std::nullopt) << s.name;
    if (is_jar(s)) EXPECT_EQ(services::native_service_port(s.name), s.http_port) << s.name;
    if (!native) EXPECT_FALSE(services::native_service_port(s.name)) << s.name;
  }
  EXPECT_EQ(services::native_service_port(kViewer), http_port(kViewer));
  EXPECT_FALSE(services::native_service_port(kWebApp));  // the shared nginx's port, not the site's
  EXPECT_FALSE(services::management_port("unknown"));
  EXPECT_FALSE(services::required_java_version("unknown"));
}

TEST(MemoryPlan, PlansExactlyTheJarServices) {
  const auto& planned = services::planned_services();
  EXPECT_EQ(std::set<std::string>(planned.begin(), planned.end()), names_where(is_jar));
  EXPECT_EQ(planned.size(), names_where(is_jar).size());
  for (const auto& s : kServices) EXPECT_EQ(services::service_tier(s.name).has_value(), is_jar(s)) << s.name;
  // Heaviest tier first.
  std::vector<std::string_view> tiers;
  for (auto name : planned) tiers.push_back(*services::service_tier(name));
  EXPECT_TRUE(std::is_sorted(tiers.begin(), tiers.end(), [](std::string_view a, std::string_view b) {
    auto rank = [](std::string_view t) { return t == "heavy" ? 0 : t == "standard" ? 1 : 2; };
    return rank(a) < rank(b);
  }));
}

TEST(CloudModules, EveryFlagNamesANativeServiceAndEveryNativeServiceHasOne) {
  const auto flags = firestore::service_modules_to_json(firestore::ServiceModules{});
  std::set<std::string> flagged;
  for (auto it = flags.begin(); it != flags.end(); ++it) {
    const std::string_view service = service_of_cloud_module(it.key());
    ASSERT_FALSE(service.empty()) << it.key();
    flagged.emplace(service);
  }
  EXPECT_EQ(flagged, names_where(is_native));

  // Every flag set enables exactly the catalogue's native services.
  base::Json on = flags;
  for (auto it = on.begin(); it != on.end(); ++it) *it = true;
  auto enabled = firestore::service_modules_from_json(on);
  ASSERT_TRUE(enabled);
  const auto names = firestore::enabled_service_names(*enabled);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), names_where(is_native));
  EXPECT_EQ(names.size(), names_where(is_native).size());
}

TEST(WebServer, EveryProxiedPortIsAJarServicePort) {
  const auto ports = jar_ports();
  std::set<std::string_view> written;
  for (const auto& loc : webserver::kProxiedLocations) {
    EXPECT_TRUE(ports.contains(loc.port)) << loc.path << " → " << loc.port;
    written.insert(loc.path);
  }
  EXPECT_TRUE(ports.contains(webserver::kWebSocketLocation.port));

  // And each catalogue path is written once, to its own service.
  std::size_t paths = 0;
  for (const auto& s : kServices) {
    for (auto p : s.proxy_paths) {
      ++paths;
      auto it = std::find_if(webserver::kProxiedLocations.begin(), webserver::kProxiedLocations.end(),
                             [&](const auto& loc) { return loc.path == p; });
      ASSERT_NE(it, webserver::kProxiedLocations.end()) << p;
      EXPECT_EQ(it->port, s.http_port) << p;
    }
  }
  EXPECT_EQ(webserver::kProxiedLocations.size(), paths);
  EXPECT_EQ(written.size(), paths);

  // The servers of zelv.conf are the catalogue's web sites and file server.
  EXPECT_EQ(webserver::kWebAppPort, http_port(kWebApp));
  EXPECT_EQ(webserver::kViewerPort, http_port(kViewer));
  EXPECT_EQ(webserver::kFileServerPort, http_port(kFileServer));
}

TEST(EmergencyStop, SweepsExactlyTheJarServicePorts) {
  const auto& swept = emergency::kSweptPorts;
  EXPECT_EQ(std::set<std::uint16_t>(swept.begin(), swept.end()), jar_ports());
  EXPECT_EQ(swept.size(), jar_ports().size());

  const std::string script = emergency::emergency_stop_script("/run/pids");
  const auto at = script.find("\nPORTS='");
  ASSERT_NE(at, std::string::npos);
  const std::string line = script.substr(at + 8, script.find('\'', at + 8) - at - 8);
  std::set<std::uint16_t> in_script;
  for (std::size_t pos = 0; pos < line.size();) {
    auto end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    in_script.insert(static_cast<std::uint16_t>(std::stoi(line.substr(pos, end - pos))));
    pos = end + 1;
  }
  EXPECT_EQ(in_script, jar_ports());
}

TEST(DockerMode, RecognisesEveryNativeServiceWithItsPort) {
  for (const auto& s : kServices) {
    if (!is_native(s)) continue;
    const std::string image = "registry.example/" + std::string(s.name) + ":1";
    const services::KnownService* known = services::match_known_service(image, "");
    ASSERT_NE(known, nullptr) << image;
    EXPECT_EQ(known->port, s.http_port) << image;
  }
  // Every port of the Docker table is a catalogue port.
  std::set<std::uint16_t> ports;
  for (const auto& s : kServices) ports.insert(s.http_port);
  for (const auto& known : services::known_services()) EXPECT_TRUE(ports.contains(known.port)) << known.name;
}

}  // namespace
}  // namespace zentrix::catalog
