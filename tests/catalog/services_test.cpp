// The catalogue against every table built from it: whatever a later change does to one
// of them, the native table, the memory plan, the cloud flags, nginx's locations, the
// emergency sweep, Docker's matching table, the compose file, the images setup pulls, the
// image updates and the seeded ports must keep telling the same story.

#include "catalog/services.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "auth_config/auth_config.h"
#include "commands/seed_steps.h"
#include "commands/setup_docker_steps.h"
#include "commands/setup_steps.h"
#include "compose_template/templates.h"
#include "emergency/emergency_stop.h"
#include "firestore/hospital.h"
#include "seed/seed_rows.h"
#include "updates/docker_update.h"
#include "services/known_services.h"
#include "services/memory_plan.h"
#include "services/native_table.h"
#include "webserver/nginx_conf.h"

namespace zentrix::catalog {
namespace {

// Passed by name to names_where as its filter, so it has to stay convertible to a plain function
// pointer. A lambda with captures would not fit there.
bool is_jar(const Service& s) { return s.runtime == Runtime::Jar; }

// The result is a set, so the catalogue's order is dropped and a repeated name collapses into one.
// Tests that compare against it therefore also compare sizes, since a list naming a service twice
// would otherwise still look equal. The names are copied into owned strings.
std::set<std::string> names_where(bool (*keep)(const Service&)) {
  std::set<std::string> out;
  for (const auto& s : kServices) {
    if (keep(s)) out.emplace(s.name);
  }
  return out;
}

// Two JAR services on one port would collapse into a single entry here; PortsOnTheHostAreUnique is
// what rules that out.
std::set<std::uint16_t> jar_ports() {
  std::set<std::uint16_t> out;
  for (const auto& s : kServices) {
    if (is_jar(s)) out.insert(s.http_port);
  }
  return out;
}

TEST(Catalogue, NamesModulesAndPathsAreUnique) {
  // Proxy paths and WebSocket paths go into the same set, so a WebSocket path may not repeat a
  // proxy path either. insert().second is false when the value was already there, which is how
  // each duplicate shows up.
  std::set<std::string_view> names, modules, paths;
  for (const auto& s : kServices) {
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    // An empty module means the service has no cloud flag. Several rows may be without one, so
    // empty values take no part in the uniqueness check.
    if (!s.cloud_module.empty()) EXPECT_TRUE(modules.insert(s.cloud_module).second) << s.cloud_module;
    for (auto p : s.proxy_paths) EXPECT_TRUE(paths.insert(p).second) << p;
    if (s.websocket_path) EXPECT_TRUE(paths.insert(*s.websocket_path).second) << *s.websocket_path;
    // A name is joined into PID, log, manifest and JAR file names.
    EXPECT_EQ(s.name.find_first_of("/\\ ."), std::string_view::npos) << s.name;
    // Addresses are compared, not contents: find has to return the table's own row, neither a copy
    // nor another row with the same name.
    EXPECT_EQ(find(s.name), &s);
  }
  EXPECT_EQ(find("zelv-unknown"), nullptr);
  // An empty module name has to give no service, rather than the first row whose own module
  // happens to be empty.
  EXPECT_EQ(service_of_cloud_module(""), "");
  EXPECT_EQ(service_of_cloud_module("unknown"), "");
}

TEST(Catalogue, PortsOnTheHostAreUnique) {
  // Everything but the container-only services shares this machine: no HTTP port twice,
  // and no actuator port on another service's HTTP port.
  std::map<std::uint16_t, std::string_view> http;
  // This pass has to finish before the actuator pass starts, because an actuator port may clash
  // with the HTTP port of a row further down the table.
  for (const auto& s : kServices) {
    if (s.runtime == Runtime::DockerOnly) continue;
    // On a duplicate, emplace keeps the earlier entry, so it->second names the service that took
    // the port first and the failure message shows both.
    auto [it, fresh] = http.emplace(s.http_port, s.name);
    EXPECT_TRUE(fresh) << s.name << " and " << it->second << " both use " << s.http_port;
  }
  std::set<std::uint16_t> actuators;
  for (const auto& s : kServices) {
    // Only a separate actuator port can clash. With HttpPort the management port is the service's
    // own HTTP port, which is in the map already and would be reported as a false clash.
    if (s.runtime == Runtime::DockerOnly || s.management != ManagementPort::Actuator) continue;
    const auto port = management_port(s);
    ASSERT_TRUE(port) << s.name;
    // http[*port] would insert an entry for a port that is absent, but the message is evaluated
    // only when the expectation fails, and then the port is known to be in the map.
    EXPECT_FALSE(http.contains(*port)) << s.name << "'s actuator " << *port << " is " << http[*port] << "'s port";
    // Adding 1000 keeps different HTTP ports different, except near the top of the range: every
    // HTTP port from 64535 up ends at 65535, so two such services would collide here.
    EXPECT_TRUE(actuators.insert(*port).second) << s.name;
  }
}

TEST(Catalogue, ManagementPortRules) {
  for (const auto& s : kServices) {
    switch (s.management) {
      // For example, HTTP port 8081 gives actuator port 9081. An empty result compares unequal to
      // any number, so a missing port fails this case as well.
      case ManagementPort::Actuator: EXPECT_EQ(management_port(s), s.http_port + 1000) << s.name; break;
      case ManagementPort::HttpPort: EXPECT_EQ(management_port(s), s.http_port) << s.name; break;
      case ManagementPort::None: EXPECT_FALSE(management_port(s)) << s.name; break;
    }
  }
  // 64535 is the last port with room for the full 1000. One higher would reach 65536, which is 0
  // in sixteen bits.
  EXPECT_EQ(management_port_for(64535), 65535);
  EXPECT_EQ(management_port_for(64536), 65535);  // held, never wrapped
  EXPECT_EQ(management_port_for(65535), 65535);
}

TEST(Catalogue, OnlyJarServicesHaveTheJarColumns) {
  for (const auto& s : kServices) {
    // Comparing two bools checks both directions: a JAR service without a database fails, and so
    // does any other service that has one. The memory tier is held to the same rule. The
    // conditional checks further down go one way only, so a JAR service may do without direct
    // memory, a cloud module or paths.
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
  // Built in two passes over the catalogue because the native table groups by runtime, while
  // catalogue rows of different runtimes may be interleaved. Within each group the catalogue's
  // order is kept, and the vector comparison fails if two names merely swap places.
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
    // A service that is not native must give nothing, whatever its catalogue row holds. A native
    // service that is not a JAR also gives nothing, because its database column is itself empty.
    EXPECT_EQ(services::native_service_database(s.name), native ? s.database : std::nullopt) << s.name;
    EXPECT_EQ(services::management_port(s.name), native ? management_port(s) : std::nullopt) << s.name;
    // Native services that are not JARs are left out of this loop's port checks because they do
    // not share one rule: the viewer reports its own port and the web app reports none. Both are
    // checked by name after the loop.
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
  // The set comparison cannot see a service planned twice; the size can.
  EXPECT_EQ(planned.size(), names_where(is_jar).size());
  for (const auto& s : kServices) EXPECT_EQ(services::service_tier(s.name).has_value(), is_jar(s)) << s.name;
  // Heaviest tier first.
  std::vector<std::string_view> tiers;
  for (auto name : planned) tiers.push_back(*services::service_tier(name));
  // is_sorted fails only where an entry ranks strictly below the one before it, so services of the
  // same tier may stand next to each other in any order. Ranks of 0, 1, 1, 2 pass, while 0, 2, 1
  // fails. Any tier name other than "heavy" and "standard" ranks last.
  EXPECT_TRUE(std::is_sorted(tiers.begin(), tiers.end(), [](std::string_view a, std::string_view b) {
    auto rank = [](std::string_view t) { return t == "heavy" ? 0 : t == "standard" ? 1 : 2; };
    return rank(a) < rank(b);
  }));
}

TEST(CloudModules, EveryFlagNamesANativeServiceAndEveryNativeServiceHasOne) {
  // Only the keys of this JSON matter for the first half of the test, so a default-constructed
  // record is enough to list every flag the writer knows.
  const auto flags = firestore::service_modules_to_json(firestore::ServiceModules{});
  std::set<std::string> flagged;
  for (auto it = flags.begin(); it != flags.end(); ++it) {
    const std::string_view service = service_of_cloud_module(it.key());
    // Stops the test at an unknown flag and prints its key, which an empty name inside the set
    // comparison would not show.
    ASSERT_FALSE(service.empty()) << it.key();
    flagged.emplace(service);
  }
  EXPECT_EQ(flagged, names_where(is_native));

  // Every flag set enables exactly the catalogue's native services.
  base::Json on = flags;
  // The record goes through JSON and back, so this also checks that the reader accepts the very
  // keys the writer produced. A flag written under one key and read under another would leave its
  // service missing from the enabled names.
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
  // The WebSocket location stands apart from kProxiedLocations and is not part of the path counts
  // below, so its port is checked separately.
  EXPECT_TRUE(ports.contains(webserver::kWebSocketLocation.port));

  // And each catalogue path is written once, to its own service.
  std::size_t paths = 0;
  for (const auto& s : kServices) {
    for (auto p : s.proxy_paths) {
      ++paths;
      auto it = std::find_if(webserver::kProxiedLocations.begin(), webserver::kProxiedLocations.end(),
                             [&](const auto& loc) { return loc.path == p; });
      // Has to be an ASSERT: the next line dereferences the iterator, which is not allowed at the
      // end of the list.
      ASSERT_NE(it, webserver::kProxiedLocations.end()) << p;
      EXPECT_EQ(it->port, s.http_port) << p;
    }
  }
  // The loop above proved that each catalogue path is present with the right port. Equal sizes
  // then rule out a location the catalogue does not know, and the count of distinct paths below
  // rules out one written twice in place of another.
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
  // A port swept twice would disappear in the set, so the length of the list is compared too.
  EXPECT_EQ(swept.size(), jar_ports().size());

  const std::string script = emergency::emergency_stop_script("/run/pids");
  // The leading newline ties the match to an assignment at the start of a line, so the same text
  // further along a line is not taken for it. The searched text is 8 characters long, which is the
  // 8 added to the offset below to land just after the opening quote.
  const auto at = script.find("\nPORTS='");
  ASSERT_NE(at, std::string::npos);
  const std::string line = script.substr(at + 8, script.find('\'', at + 8) - at - 8);
  std::set<std::uint16_t> in_script;
  // Splits on single spaces. For "8080 8081", the first turn takes characters 0 to 3 and moves pos
  // to 5; the second finds no space, uses the length 9 as its end, and moves pos to 10, which ends
  // the loop. A doubled space would hand std::stoi an empty string, and it throws on that.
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
    // The registry prefix and the tag matter: a pattern may include the characters around the
    // name, as "/brindle:" does, and would not be found in a bare service name. The container name
    // passed below is empty, so the match has to come from the image.
    const std::string image = "registry.example/" + std::string(s.name) + ":1";
    const services::KnownService* known = services::match_known_service(image, "");
    ASSERT_NE(known, nullptr) << image;
    EXPECT_EQ(known->port, s.http_port) << image;
  }
  // Every port of the Docker table is a catalogue port.
  std::set<std::uint16_t> ports;
  // Container-only services are included here, unlike in the native checks, because the Docker
  // table also lists services that run only as containers.
  for (const auto& s : kServices) ports.insert(s.http_port);
  for (const auto& known : services::known_services()) EXPECT_TRUE(ports.contains(known.port)) << known.name;
}


// The tables below were written out by hand before they were built from the catalogue; the
// catalogue must give each of them exactly as it was, order included.
TEST(DerivedTables, SetupPullsTheSameImagesInTheSameOrder) {
  const std::vector<std::pair<std::string_view, std::string_view>> old{
      {"zelv-auth", "latest"},        {"zelv-pelvan", "latest"},   {"zelv-orv", "latest"},
      {"gcp-zelv-pacs", "latest"},    {"zelv-jomble", "latest"},   {"gcp-zelv-comm", "latest"},
      {"gcp-zelv-realtime", "latest"}, {"zelv-tarvik", "latest"},  {"zelv-bridge", "latest"},
      {"zelv-integration", "latest"}, {"zelv-ostrel", "production"},
  };
  // Kept as a vector of pairs so that the comparison covers order as well as content; a set would
  // accept a reordered list.
  std::vector<std::pair<std::string_view, std::string_view>> derived;
  for (const auto& image : commands::kSetupImages) derived.emplace_back(image.name, image.tag);
  EXPECT_EQ(derived, old);

  // Each pulled image's tag is the value of its template variable, and only those are set.
  const std::map<std::string, std::string> old_tags{
      {"auth_tag", "latest"},   {"pelvan_tag", "latest"}, {"orv_tag", "latest"},         {"pacs_tag", "latest"},
      {"jomble_tag", "latest"}, {"comm_tag", "latest"},   {"realtime_tag", "latest"},    {"tarvik_tag", "latest"},
      {"bridge_tag", "latest"}, {"integration_tag", "latest"}, {"ostrel_tag", "production"},
  };
  std::map<std::string, std::string> tags;
  compose_template::TemplateVariables vars;
  for (const auto& s : kServices) {
    if (s.image_tag.empty()) continue;
    // The variable is named after the cloud module, not the image: the image gcp-zelv-pacs belongs
    // to module "pacs", so its variable is "pacs_tag".
    const std::string key = fmt::format("{}_tag", s.cloud_module);
    ASSERT_NE(compose_template::template_variable(vars, key), nullptr) << key;
    tags[key] = s.image_tag;
  }
  EXPECT_EQ(tags, old_tags);
  std::set<std::string> tag_variables;
  for (const auto& row : compose_template::kVariableRows) {
    if (row.key.ends_with("_tag")) tag_variables.emplace(row.key);
  }
  // Every service with a tag was just shown to have its variable. If the template rows held one
  // more key ending in "_tag", no service would supply its value, and the counts would differ.
  EXPECT_EQ(tag_variables.size(), tags.size());
  EXPECT_EQ(compose_template::template_variable(vars, "no_such_tag"), nullptr);
}

TEST(DerivedTables, ComposeFragmentsAndModuleFlagsKeepTheirOrder) {
  // The file name and the module often differ, as with backend.yml and pelvan, so both halves of
  // each pair are pinned. core.yml has an empty module because no flag stands behind it.
  const std::vector<std::pair<std::string_view, std::string_view>> old_fragments{
      {"core.yml", ""},           {"auth.yml", "auth"},         {"backend.yml", "pelvan"},
      {"orv.yml", "orv"},         {"pacs.yml", "pacs"},         {"pathology.yml", "jomble"},
      {"comm_server.yml", "comm"}, {"realtime.yml", "realtime"}, {"medical.yml", "tarvik"},
      {"vendral.yml", "vendral"}, {"counter.yml", "counter"},   {"bridge.yml", "bridge"},
      {"integration.yml", "integration"}, {"frontend.yml", "ostrel"},
  };
  std::vector<std::pair<std::string_view, std::string_view>> fragments;
  for (const auto& row : compose_template::kFragmentRows) fragments.emplace_back(row.file, row.module);
  EXPECT_EQ(fragments, old_fragments);

  // Compared as a vector, so the order in which services are enabled is fixed, not just which ones
  // are.
  EXPECT_EQ(firestore::enabled_service_names(firestore::all_service_modules(true)),
            (std::vector<std::string>{"zelv-auth", "zelv-pelvan", "zelv-orv", "zelv-pacs", "zelv-jomble", "zelv-comm",
                                      "zelv-realtime", "zelv-tarvik", "zelv-vendral", "zelv-counter", "zelv-bridge",
                                      "zelv-integration", "zelv-ostrel", "brindle"}));
  EXPECT_TRUE(firestore::enabled_service_names(firestore::all_service_modules(false)).empty());
  // Only one flag is set on a default record, so the checks below show that module_enabled reads
  // the flag it is asked for and that an untouched flag is off. An empty module name counts as not
  // enabled.
  firestore::ServiceModules one;
  one.jomble = true;
  EXPECT_TRUE(firestore::module_enabled(one, "jomble"));
  EXPECT_FALSE(firestore::module_enabled(one, "pelvan"));
  EXPECT_FALSE(firestore::module_enabled(one, ""));
}

TEST(DerivedTables, ImageUpdatesKnowTheSameComposeKeys) {
  const std::map<std::string_view, std::string_view> old{
      {"zelv-pelvan", "backend"},       {"zelv-orv", "orv"},         {"zelv-pacs", "pacs"},
      {"zelv-jomble", "pathology"},     {"zelv-comm", "comm_server"}, {"zelv-realtime", "realtime"},
      {"zelv-tarvik", "medical"},       {"zelv-bridge", "bridge"},   {"zelv-integration", "integration"},
      {"zelv-ostrel", "frontend"},
  };
  for (const auto& s : kServices) {
    const auto it = old.find(s.name);
    // Catalogue services absent from the list must give no key at all. Walking the catalogue
    // instead of the list is what catches a service that has gained a key it did not have before.
    EXPECT_EQ(updates::compose_service_key(s.name),
              it == old.end() ? std::nullopt : std::optional<std::string_view>(it->second))
        << s.name;
  }
  // zelv-auth is a real catalogue service whose image setup pulls, so its refusal shows that being
  // in the catalogue is not enough for an image update. The full message is compared, which also
  // fixes the order of the services it lists.
  auto refused = updates::update_docker_service_image("zelv-auth", "1.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Validation failed: Unknown service 'zelv-auth'. Valid services: zelv-pelvan, zelv-orv, zelv-pacs, "
            "zelv-jomble, zelv-comm, zelv-realtime, zelv-tarvik, zelv-bridge, zelv-integration, zelv-ostrel");
}

TEST(DerivedTables, DockerMatchingTableKeepsEveryRow) {
  struct Old {
    std::string_view label;
    std::vector<std::string_view> images, names;
    std::optional<std::string_view> health;
    std::uint16_t port;
  };
  const std::vector<Old> old{
      {"Pelvan (Backend)", {"zelv-pelvan", "gcp-zelv-auth"}, {"backend", "zelvboot", "im"}, "/actuator/health", 8081},
      {"Auth", {"zelv-auth"}, {"auth"}, "/actuator/health", 8080},
      {"ORV", {"zelv-orv"}, {"orv"}, "/actuator/health", 8082},
      {"PACS", {"zelv-pacs", "gcp-zelv-pacs"}, {"pacs", "zelvpacs"}, "/actuator/health", 8083},
      {"Jomble (Pathology)", {"zelv-jomble"}, {"pathology"}, "/actuator/health", 8084},
      {"Comm", {"zelv-comm", "gcp-zelv-comm"}, {"comm_server", "zelvcomm"}, "/actuator/health", 8085},
      {"Realtime", {"zelv-realtime", "gcp-zelv-realtime"}, {"realtime", "zelvrt"}, "/actuator/health", 8086},
      {"Tarvik (Medical)", {"zelv-tarvik"}, {"medical"}, "/actuator/health", 8087},
      {"Bridge", {"zelv-bridge"}, {"bridge"}, "/actuator/health", 8094},
      {"Integration", {"zelv-integration"}, {"integration"}, "/actuator/health", 8088},
      {"Morrik", {"zelv-morrik"}, {"gh"}, "/actuator/health", 8096},
      {"Vendral (HRMS)", {"zelv-vendral"}, {"vendral", "hrms"}, "/actuator/health", 8089},
      {"Counter", {"zelv-counter"}, {"counter"}, "/actuator/health", 8095},
      {"Ostrel (Frontend)", {"zelv-ostrel"}, {"frontend", "ui", "zelvui"}, "/", 80},
      {"Brindle", {"/brindle:"}, {"brindle"}, "/", 3000},
      {"MySQL", {"mysql:"}, {"database", "zelvsql"}, std::nullopt, 3306},
      {"Metabase", {"metabase/metabase"}, {"metabase"}, "/api/health", 3000},
      {"File Server", {"nginx:"}, {"file-server"}, "/", 81},
  };
  // With equal row counts, finding every distinct label below means the table has no extra rows.
  // The order of the rows is not compared here; the next test checks it where it affects matching.
  ASSERT_EQ(services::known_services().size(), old.size());
  for (const auto& o : old) {
    const auto table = services::known_services();
    const auto it = std::find_if(table.begin(), table.end(), [&](const auto& k) { return k.name == o.label; });
    ASSERT_NE(it, table.end()) << o.label;
    EXPECT_EQ(std::vector(it->image_patterns.begin(), it->image_patterns.end()), o.images) << o.label;
    EXPECT_EQ(std::vector(it->container_names.begin(), it->container_names.end()), o.names) << o.label;
    // An empty value is compared too: MySQL has no health path, and gaining one would fail here.
    EXPECT_EQ(it->health_path, o.health) << o.label;
    EXPECT_EQ(it->port, o.port) << o.label;
    // Each image and each name still finds its row.
    for (auto image : o.images) {
      // The pattern is set between other characters to show that it is found anywhere in the
      // image: "mysql:" becomes "reg.example/xmysql:1". The interesting case is "gcp-zelv-auth",
      // which has to lead to the Pelvan row although the Auth row's "zelv-auth" is also inside it.
      const auto* found = services::match_known_service(fmt::format("reg.example/x{}1", image), "");
      ASSERT_NE(found, nullptr) << image;
      EXPECT_EQ(found->name, o.label) << image;
    }
    for (auto name : o.names) {
      // The image holds none of the table's image patterns, so the row can only be found through
      // the container name.
      const auto* found = services::match_known_service("other/image:1", name);
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(found->name, o.label) << name;
    }
  }
}

TEST(DerivedTables, AnImagePatternInsideAnotherRowsPatternComesAfterIt) {
  // The image pass takes the first row whose pattern occurs in the image: a pattern that
  // holds another row's pattern ("gcp-zelv-auth" holds "zelv-auth") must be met first.
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    for (std::size_t j = 0; j < kServices.size(); ++j) {
      // Patterns of one row may contain each other, as "gcp-zelv-pacs" contains "zelv-pacs",
      // because either one leads to the same service.
      if (i == j) continue;
      for (auto outer : kServices[i].image_patterns) {
        for (auto inner : kServices[j].image_patterns) {
          if (outer.find(inner) != std::string_view::npos) {
            // Every pair of rows is visited in both orders, so the same pattern in two rows also
            // fails: it would need i below j on one visit and j below i on the other.
            EXPECT_LT(i, j) << outer << " (" << kServices[i].name << ") is hidden by " << inner;
          }
        }
      }
    }
  }
}

TEST(DerivedTables, SeededPortsAndAuthPortsAreTheCataloguePorts) {
  // The key suffixes do not always follow the service names: port.path carries the port of
  // zelv-jomble and port.hr that of zelv-vendral. Values are compared as text, the form in which
  // the rows are seeded.
  const std::map<std::string_view, std::string_view> old{
      {"port.auth", "8080"}, {"port.orv", "8082"},    {"port.pelvan", "8081"}, {"port.pacs", "8083"},
      {"port.path", "8084"}, {"port.tarvik", "8087"}, {"port.hr", "8089"},
  };
  std::map<std::string_view, std::string_view> seeded;
  for (const auto& row : seed::config_row_specs()) {
    // Other configuration rows are skipped, but any new key starting with "port." lands in the map
    // and fails the comparison until it is listed above.
    if (row.key.starts_with("port.")) seeded.emplace(row.key, row.value);
  }
  EXPECT_EQ(seeded, old);
  EXPECT_EQ(auth_config::kDefaultAuthPort, 8080);
  EXPECT_EQ(commands::kAuthInitPort, 8080);
}

TEST(DerivedTables, SetupCreatesEveryServiceDatabase) {
  // The check goes one way: setup may create databases that no catalogue service names, but each
  // database a service does name has to be among them.
  const std::set<std::string_view> created(std::begin(commands::kServiceDatabases),
                                           std::end(commands::kServiceDatabases));
  for (const auto& s : kServices) {
    if (s.database) EXPECT_TRUE(created.contains(*s.database)) << s.name << ": " << *s.database;
  }
}

TEST(Catalogue, DockerColumnsHangTogether) {
  std::set<std::string_view> keys, fragments;
  for (const auto& s : kServices) {
    EXPECT_FALSE(s.label.empty()) << s.name;
    EXPECT_FALSE(s.image_patterns.empty()) << s.name;
    EXPECT_FALSE(s.container_names.empty()) << s.name;
    // Not every service has a compose key, so empty ones are left out of the uniqueness check; a
    // repeated key would make find_by_compose_key ambiguous.
    if (!s.compose_key.empty()) EXPECT_TRUE(keys.insert(s.compose_key).second) << s.compose_key;
    if (!s.compose_fragment.empty()) {
      EXPECT_TRUE(fragments.insert(s.compose_fragment).second) << s.compose_fragment;
      // A fragment is added by a flag of the hospital record.
      EXPECT_TRUE(has_cloud_module(s)) << s.name;
    }
    // What setup pulls or updates is named in the compose file, under the record's order.
    if (!s.image_tag.empty() || s.image_updates) {
      EXPECT_FALSE(s.image.empty()) << s.name;
      EXPECT_FALSE(s.compose_key.empty()) << s.name;
      EXPECT_TRUE(has_cloud_module(s)) << s.name;
    }
    // A JAR service with a flag has its block in the built-in compose file.
    if (is_jar(s) && has_cloud_module(s)) {
      EXPECT_FALSE(s.compose_key.empty()) << s.name;
      EXPECT_FALSE(s.image.empty()) << s.name;
    }
    if (s.cloud_token()) EXPECT_TRUE(is_jar(s)) << s.name;
    // One line covers both cases: a service with a key is found as the table's own row, and an
    // empty key finds nothing instead of the first row without one.
    EXPECT_EQ(find_by_compose_key(s.compose_key), s.compose_key.empty() ? nullptr : &s) << s.name;
  }
  EXPECT_EQ(find_by_compose_key("nope"), nullptr);
  // Shows that the web app's compose key is filled in, since an empty key would give a null
  // pointer here.
  EXPECT_NE(find_by_compose_key(row(kWebApp).compose_key), nullptr);
}

}  // namespace
}  // namespace zentrix::catalog
