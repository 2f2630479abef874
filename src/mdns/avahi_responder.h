#pragma once

// The responder built on Avahi's embeddable stack (libavahi-core): no daemon and no D-Bus.
// It runs its own event loop on a thread named "mDNS_daemon", speaks IPv4 only, and
// publishes nothing but the services registered with it: no host name, HINFO,
// workstation or reverse-address records of its own. It shares port 5353 with any other
// responder on the machine (both answer).

#include "mdns/responder.h"

namespace zentrix::mdns {

[[nodiscard]] TextResult<std::unique_ptr<Responder>> create_avahi_responder();

}  // namespace zentrix::mdns
