#pragma once

// The names under which staff reach this server on the LAN, the server's LAN address, and
// the hosts-file lines that make the server itself resolve those names.
//
// The hospital code is set from the cloud and the GUI, and it ends up in the hosts file
// and in multicast DNS answers, so it becomes a name only when it is one DNS label.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "error/app_error.h"

namespace zentrix::mdns {

struct LocalNames {
  std::string code;
  std::string mdns_name;    // "{code}.zelv.local"
  std::string router_name;  // "{code}.zelv"
};

struct LiveAtStatus {
  std::optional<LocalNames> names;
  std::string site_name;  // site_local_name(): the first name the page offers
  std::optional<std::string> lan_ip;
  bool hosts_configured = false;
  std::string hosts_path;
};

// The site-wide name mapped beside the hospital's own; $ZENTRIX_SITE_LOCAL_NAME overrides
// the built-in one when it is a valid host name.
inline constexpr std::string_view kDefaultSiteLocalName = "zelv.local";
[[nodiscard]] std::string site_local_name();

// The marker comment of the lines this program adds to the hosts file.
inline constexpr std::string_view kHostsMarker = "# zelv-zentrix";

// The code trimmed and with A-Z lowered, when that is one DNS label: 1 to 63 of a-z, 0-9
// and "-", with no "-" at either end.
[[nodiscard]] std::optional<std::string> host_label(std::string_view hospital_code);

// The names of a hospital code; none for a code that is empty after trimming or that is
// not usable as a host name (see host_label).
[[nodiscard]] std::optional<LocalNames> local_names(std::string_view hospital_code);

// The failure of an operation that was given a code which is not empty but not usable as
// a host name; nullopt when the code is empty or usable.
[[nodiscard]] std::optional<std::string> unusable_code_error(std::string_view hospital_code);

// The LAN address: the local IPv4 address the routing table picks for each probe target in
// turn ($ZENTRIX_LAN_PROBE_1 and $ZENTRIX_LAN_PROBE_2, else two public resolvers), the
// first that is neither 0.0.0.0 nor in 127.0.0.0/8. Needs a route, not a working link.
[[nodiscard]] std::optional<std::string> detect_lan_ip();
[[nodiscard]] std::vector<std::string> lan_probe_targets();
inline constexpr std::uint16_t kLanProbePort = 80;

[[nodiscard]] std::filesystem::path hosts_file_path();

// The names this program maps in the hosts file for a hospital code: the site-wide name,
// then the code's names when it has usable ones.
[[nodiscard]] std::vector<std::string> hosts_file_names(std::string_view hospital_code);

// The address of the first hosts-file entry that names `name` (ASCII case ignored);
// comment lines and trailing comments do not count, the marker does not matter.
[[nodiscard]] std::optional<std::string> find_hosts_entry(std::string_view hosts_text, std::string_view name);

// Adds a marked 127.0.0.1 line for each wanted name that has no entry yet and returns how
// many it added. Every other byte of the file stays; the file is replaced atomically with
// its mode and owner, and a file that is not UTF-8 or that is a bind mount is refused
// untouched. Failure texts name the path.
[[nodiscard]] TextResult<std::size_t> write_hosts_entries(std::string_view hospital_code);

// Never fails: an unreadable hosts file counts as empty.
[[nodiscard]] LiveAtStatus live_at_status(std::string_view hospital_code);

[[nodiscard]] base::Json local_names_to_json(const LocalNames& names);
[[nodiscard]] base::Json live_at_status_to_json(const LiveAtStatus& status);

}  // namespace zentrix::mdns
