#pragma once

// The multicast DNS responder behind the advertisement: it owns the sockets, probing,
// answering, announcements and goodbyes; the advertisement only says what to publish and
// when. The real one (avahi_responder.h) embeds Avahi's stack on its own thread; tests
// of the advertisement's bookkeeping may record calls instead.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "error/app_error.h"

namespace zentrix::mdns {

// One DNS-SD service with its host's address record, IPv4 only.
struct ServiceRecord {
  std::string instance;            // one label, may hold dots: "h1.zelv"
  std::string type = "_http._tcp";  // in the ".local" domain
  std::string host;                // "h1.zelv.local"
  std::string address;             // dotted IPv4
  std::uint16_t port = 80;
  std::uint32_t host_ttl = 120;    // A record
  std::uint32_t other_ttl = 4500;  // PTR, SRV, TXT
};

// The full name a service is withdrawn by: the instance, a dot, the type and domain.
[[nodiscard]] std::string full_service_name(const ServiceRecord& record);

// Checks the names and the address of a record before it reaches a responder.
[[nodiscard]] TextResult<ServiceRecord> build_service_record(std::string instance, std::string host,
                                                             std::string address);

class Responder {
 public:
  virtual ~Responder() = default;
  // Publishes the record; gives its full name.
  [[nodiscard]] virtual TextResult<std::string> register_service(const ServiceRecord& record) = 0;
  // Withdraws a registered service (goodbyes are sent for what was announced).
  [[nodiscard]] virtual TextResult<void> withdraw(const std::string& full_name) = 0;
  // Stops the responder; what is still registered is said goodbye to first. Idempotent.
  virtual void shutdown() = 0;
};

using ResponderFactory = std::function<TextResult<std::unique_ptr<Responder>>()>;

}  // namespace zentrix::mdns
