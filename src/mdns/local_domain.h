#pragma once

// The local-domain step of the GUI: hosts-file names and the mDNS advertisement at once.

#include "base/json_fwd.h"
#include "error/app_error.h"
#include "mdns/mdns.h"

namespace zentrix::mdns {

// Needs root ("ELEVATION_REQUIRED" otherwise). Writes the configured hospital's names into
// the hosts file and starts the advertisement; answers {hosts_lines_written, hosts,
// mdns_started, mdns_error, mdns}. A hosts-file failure ("hosts file: ...") and a hospital
// code that is no host name fail the whole step with nothing written or advertised; an
// advertisement that does not start is reported in the answer.
[[nodiscard]] TextResult<base::Json> setup_local_domain(MdnsHandle& handle);

}  // namespace zentrix::mdns
