/*
 * Runs the local-name setup in a fixed order: root check, configuration, code check, hosts file,
 * advertisement. A failure before the advertisement ends the call, while one in the advertisement
 * itself is carried in the answer.
 */
#include "mdns/local_domain.h"

#include <fmt/format.h>

#include "base/record_reader.h"
#include "config/store.h"
#include "mdns/local_names.h"
#include "os/paths.h"

namespace zentrix::mdns {

TextResult<base::Json> setup_local_domain(MdnsHandle& handle) {
  if (!os::is_root()) return std::unexpected(std::string("ELEVATION_REQUIRED"));
  auto config = config::load_config();
  if (!config) return std::unexpected(user_message(config.error()));
  const std::string& code = config->hospital_code;
  if (auto why = unusable_code_error(code)) return std::unexpected(*why);

  auto written = write_hosts_entries(code);
  if (!written) return std::unexpected(fmt::format("hosts file: {}", written.error()));

  // An empty code passes the check above, and the site name is still written, but there is no
  // hospital name to advertise.
  const TextResult<MdnsStatus> started =
      code.empty() ? TextResult<MdnsStatus>(std::unexpected(std::string("Hospital code not set — mDNS not started.")))
                   : start_mdns(handle, code);
  // Both states are read after the two steps, so the answer shows their effect.
  const LiveAtStatus hosts = live_at_status(code);
  const MdnsStatus mdns = mdns_status(handle);
  return base::Json{{"hosts_lines_written", *written},
                    {"hosts", live_at_status_to_json(hosts)},
                    {"mdns_started", started.has_value()},
                    {"mdns_error", started ? base::Json(nullptr) : base::Json(started.error())},
                    {"mdns", mdns_status_to_json(mdns)}};
}

}  // namespace zentrix::mdns
