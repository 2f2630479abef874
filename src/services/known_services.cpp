#include "services/known_services.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <string>

#include "catalog/services.h"

namespace zentrix::services {

namespace {

using sv = std::string_view;

// Each list lives in its own array so that the table can point at it.
constexpr std::array<sv, 2> kPelvanImages{"zelv-pelvan", "gcp-zelv-auth"};
constexpr std::array<sv, 3> kPelvanNames{"backend", "zelvboot", "im"};
constexpr std::array<sv, 1> kAuthImages{"zelv-auth"};
constexpr std::array<sv, 1> kAuthNames{"auth"};
constexpr std::array<sv, 1> kOrvImages{"zelv-orv"};
constexpr std::array<sv, 1> kOrvNames{"orv"};
constexpr std::array<sv, 2> kPacsImages{"zelv-pacs", "gcp-zelv-pacs"};
constexpr std::array<sv, 2> kPacsNames{"pacs", "zelvpacs"};
constexpr std::array<sv, 1> kJombleImages{"zelv-jomble"};
constexpr std::array<sv, 1> kJombleNames{"pathology"};
constexpr std::array<sv, 2> kCommImages{"zelv-comm", "gcp-zelv-comm"};
constexpr std::array<sv, 2> kCommNames{"comm_server", "zelvcomm"};
constexpr std::array<sv, 2> kRealtimeImages{"zelv-realtime", "gcp-zelv-realtime"};
constexpr std::array<sv, 2> kRealtimeNames{"realtime", "zelvrt"};
constexpr std::array<sv, 1> kTarvikImages{"zelv-tarvik"};
constexpr std::array<sv, 1> kTarvikNames{"medical"};
constexpr std::array<sv, 1> kBridgeImages{"zelv-bridge"};
constexpr std::array<sv, 1> kBridgeNames{"bridge"};
constexpr std::array<sv, 1> kIntegrationImages{"zelv-integration"};
constexpr std::array<sv, 1> kIntegrationNames{"integration"};
constexpr std::array<sv, 1> kMorrikImages{"zelv-morrik"};
constexpr std::array<sv, 1> kMorrikNames{"gh"};
constexpr std::array<sv, 1> kVendralImages{"zelv-vendral"};
constexpr std::array<sv, 2> kVendralNames{"vendral", "hrms"};
constexpr std::array<sv, 1> kCounterImages{"zelv-counter"};
constexpr std::array<sv, 1> kCounterNames{"counter"};
constexpr std::array<sv, 1> kOstrelImages{"zelv-ostrel"};
constexpr std::array<sv, 3> kOstrelNames{"frontend", "ui", "zelvui"};
constexpr std::array<sv, 1> kBrindleImages{"/brindle:"};
constexpr std::array<sv, 1> kBrindleNames{"brindle"};
constexpr std::array<sv, 1> kMySqlImages{"mysql:"};
constexpr std::array<sv, 2> kMySqlNames{"database", "zelvsql"};
constexpr std::array<sv, 1> kMetabaseImages{"metabase/metabase"};
constexpr std::array<sv, 1> kMetabaseNames{"metabase"};
constexpr std::array<sv, 1> kFileServerImages{"nginx:"};
constexpr std::array<sv, 1> kFileServerNames{"file-server"};

constexpr sv kActuator = "/actuator/health";

// The port a service listens on inside its container is the catalogue's HTTP port.
constexpr std::uint16_t port(sv service) { return catalog::http_port(service); }

constexpr std::array<KnownService, 18> kKnownServices{{
    {"Pelvan (Backend)", kPelvanImages, kPelvanNames, kActuator, port("zelv-pelvan")},
    {"Auth", kAuthImages, kAuthNames, kActuator, port("zelv-auth")},
    {"ORV", kOrvImages, kOrvNames, kActuator, port("zelv-orv")},
    {"PACS", kPacsImages, kPacsNames, kActuator, port("zelv-pacs")},
    {"Jomble (Pathology)", kJombleImages, kJombleNames, kActuator, port("zelv-jomble")},
    {"Comm", kCommImages, kCommNames, kActuator, port("zelv-comm")},
    {"Realtime", kRealtimeImages, kRealtimeNames, kActuator, port("zelv-realtime")},
    {"Tarvik (Medical)", kTarvikImages, kTarvikNames, kActuator, port("zelv-tarvik")},
    {"Bridge", kBridgeImages, kBridgeNames, kActuator, port("zelv-bridge")},
    {"Integration", kIntegrationImages, kIntegrationNames, kActuator, port("zelv-integration")},
    {"Morrik", kMorrikImages, kMorrikNames, kActuator, port("zelv-morrik")},
    {"Vendral (HRMS)", kVendralImages, kVendralNames, kActuator, port("zelv-vendral")},
    {"Counter", kCounterImages, kCounterNames, kActuator, port("zelv-counter")},
    {"Ostrel (Frontend)", kOstrelImages, kOstrelNames, sv("/"), port(catalog::kWebApp)},
    {"Brindle", kBrindleImages, kBrindleNames, sv("/"), port(catalog::kViewer)},
    {"MySQL", kMySqlImages, kMySqlNames, std::nullopt, port("mysql")},
    {"Metabase", kMetabaseImages, kMetabaseNames, sv("/api/health"), port("metabase")},
    {"File Server", kFileServerImages, kFileServerNames, sv("/"), port(catalog::kFileServer)},
}};

}  // namespace

std::span<const KnownService> known_services() { return kKnownServices; }

const KnownService* match_known_service(std::string_view image, std::string_view container_name) {
  const std::string img = base::lower(image);
  for (const auto& service : kKnownServices) {
    for (sv pattern : service.image_patterns) {
      if (img.find(pattern) != std::string::npos) return &service;
    }
  }
  const std::string name = base::lower(container_name);
  for (const auto& service : kKnownServices) {
    for (sv candidate : service.container_names) {
      if (name == candidate) return &service;
    }
  }
  return nullptr;
}

std::uint16_t management_port(const KnownService& service) { return catalog::management_port_for(service.port); }

}  // namespace zentrix::services
