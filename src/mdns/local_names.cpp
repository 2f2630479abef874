/*
 * Derives the names a site is reached by from its hospital code and an environment setting, keeps
 * them in the hosts file and reports how things stand. Codes and the site name are trimmed and
 * lowered before they are checked. Writing and status build the same list of wanted names and look
 * them up with the same parser, so they agree on what counts as present. Nothing is cached: the
 * environment, the hosts file and the routing table are consulted again at each call.
 */
#include "mdns/local_names.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_write.h"
#include "base/record_reader.h"
#include "base/text.h"
#include "base/utf8.h"
#include "os/environment.h"
#include "os/file.h"
#include "os/net.h"
#include "os/paths.h"

namespace zentrix::mdns {

namespace fs = std::filesystem;

namespace {

// Accepts lower case only, so callers lower the text first. "clinic-1" passes; "-clinic",
// "clinic_1" and a label of 64 characters do not.
bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Dot-separated labels, as an operator may set the site name.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    // An empty label fails, so "a..b" and a name with a trailing dot such as "a.b." are refused.
    if (!is_label(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The site name is wanted even without a hospital code; a usable code adds two more names.
std::vector<std::string> wanted_names(const std::optional<LocalNames>& names) {
  std::vector<std::string> wanted{site_local_name()};
  if (names) {
    wanted.push_back(names->mdns_name);
    wanted.push_back(names->router_name);
  }
  return wanted;
}

// The hosts file as UTF-8 text, or the "read" failure text.
TextResult<std::string> read_hosts_text(const fs::path& path) {
  auto text = os::read_file(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error().message));
  if (auto fault = base::first_utf8_fault(*text)) {
    return std::unexpected(
        fmt::format("read {}: stream did not contain valid UTF-8 (at byte {})", path.string(), fault->offset));
  }
  return std::move(*text);
}

}  // namespace

std::string site_local_name() {
  // Text that is no host name once trimmed and lowered, empty text included, falls back to the
  // default.
  const std::string name = base::lower(base::trim(os::env_or("ZENTRIX_SITE_LOCAL_NAME")));
  return is_host_name(name) ? name : std::string(kDefaultSiteLocalName);
}

// " Clinic-1 " gives "clinic-1". The code must be one label, so a dot in it makes it unusable.
std::optional<std::string> host_label(std::string_view hospital_code) {
  std::string label = base::lower(base::trim(hospital_code));
  if (!is_label(label)) return std::nullopt;
  return label;
}

std::vector<std::string> hosts_file_names(std::string_view hospital_code) {
  return wanted_names(local_names(hospital_code));
}

std::optional<LocalNames> local_names(std::string_view hospital_code) {
  auto code = host_label(hospital_code);
  if (!code) return std::nullopt;
  // For "clinic-1" the names are "clinic-1.zelv.local" and "clinic-1.zelv".
  return LocalNames{*code, *code + ".zelv.local", *code + ".zelv"};
}

// No value means there is nothing to object to, which covers a blank code as well: callers must
// handle that case themselves.
std::optional<std::string> unusable_code_error(std::string_view hospital_code) {
  if (base::trim(hospital_code).empty() || host_label(hospital_code)) return std::nullopt;
  return fmt::format("hospital code is not usable as a host name: '{}'", hospital_code);
}

std::vector<std::string> lan_probe_targets() {
  // Public resolvers: always routed wherever a default route exists, and never sent to
  // (connecting a UDP socket only consults the routing table).
  return {os::env_or("ZENTRIX_LAN_PROBE_1", "8.8.8.8"), os::env_or("ZENTRIX_LAN_PROBE_2", "1.1.1.1")};
}

// The first target with a usable source address wins. Loopback and unspecified addresses are
// passed over, since other machines on the LAN could not reach this one by them.
std::optional<std::string> detect_lan_ip() {
  for (const auto& target : lan_probe_targets()) {
    auto local = os::route_source_ipv4(target, kLanProbePort);
    if (local && *local != "0.0.0.0" && !local->starts_with("127.")) return local;
  }
  return std::nullopt;
}

fs::path hosts_file_path() { return os::hosts_file(); }

std::optional<std::string> find_hosts_entry(std::string_view hosts_text, std::string_view name) {
  const std::string wanted = base::lower(name);
  std::size_t pos = 0;
  while (pos <= hosts_text.size()) {
    // A last line without a newline ends at the text's size; pos then moves one past it and the
    // loop stops.
    const std::size_t end = std::min(hosts_text.find('\n', pos), hosts_text.size());
    std::string_view line = base::trim(hosts_text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Cutting the trailing comment keeps its words, such as the marker on our own lines, from
    // matching as names.
    line = base::trim(line.substr(0, line.find('#')));
    std::optional<std::string_view> address;
    for (std::size_t w = 0; w < line.size();) {
      const std::size_t word_end = std::min(line.find_first_of(base::kAsciiSpace, w), line.size());
      const std::string_view word = line.substr(w, word_end - w);
      if (!address) {
        address = word;
      } else if (base::lower(word) == wanted) {
        return std::string(*address);
      }
      w = line.find_first_not_of(base::kAsciiSpace, word_end);
      if (w == std::string_view::npos) break;
    }
  }
  return std::nullopt;
}

// Only appends. A name already listed is left alone whatever address it has, so a second run with
// the same names adds nothing and answers 0.
TextResult<std::size_t> write_hosts_entries(std::string_view hospital_code) {
  if (auto why = unusable_code_error(hospital_code)) return std::unexpected(*why);
  const fs::path path = hosts_file_path();
  auto text = read_hosts_text(path);
  if (!text) return std::unexpected(text.error());

  std::string content = *text;
  // Without this, the first new entry would be glued to an unterminated last line.
  if (!content.empty() && content.back() != '\n') content += '\n';
  std::size_t added = 0;
  for (const auto& name : wanted_names(local_names(hospital_code))) {
    // The search covers lines added in this loop too, so a site name equal to one of the
    // hospital's names is written once.
    if (find_hosts_entry(content, name)) continue;
    content += fmt::format("127.0.0.1  {}  {}\n", name, kHostsMarker);
    ++added;
  }
  // Returning before the mount check lets a bind-mounted file that already holds the names count
  // as success.
  if (added == 0) return 0;

  // A symbolic link at the hosts file's place stays a link: its target is rewritten.
  const fs::path target = os::write_target(path);
  if (os::is_mount_point(target)) {
    // Truncating a bound file and writing it again would leave a half-written hosts file
    // behind a crash; the names belong in the container's own settings instead.
    return std::unexpected(fmt::format(
        "write {}: it is a bind mount (as in a container) and cannot be replaced safely, so it was left unchanged",
        path.string()));
  }
  if (auto st = os::write_file_atomic(target, content); !st) {
    return std::unexpected(fmt::format("write {}: {}", path.string(), st.error().message));
  }
  return added;
}

LiveAtStatus live_at_status(std::string_view hospital_code) {
  LiveAtStatus status;
  status.names = local_names(hospital_code);
  status.site_name = site_local_name();
  const fs::path path = hosts_file_path();
  status.hosts_path = path.string();
  // A hosts file that cannot be read, or is not UTF-8, counts as empty, so the status shows the
  // names as not configured instead of failing.
  const std::string text = read_hosts_text(path).value_or(std::string());
  const auto wanted = wanted_names(status.names);
  // The list holds at least the site name, so this cannot be true of an empty file. It asks only
  // that the names are listed, not that they point to this machine.
  status.hosts_configured =
      std::all_of(wanted.begin(), wanted.end(), [&](const std::string& n) { return find_hosts_entry(text, n); });
  status.lan_ip = detect_lan_ip();
  return status;
}

base::Json local_names_to_json(const LocalNames& names) {
  return {{"code", names.code}, {"mdns_name", names.mdns_name}, {"router_name", names.router_name}};
}

base::Json live_at_status_to_json(const LiveAtStatus& status) {
  return {{"names", base::optional_json(status.names, local_names_to_json)},
          {"site_name", status.site_name},
          {"lan_ip", base::optional_json(status.lan_ip)},
          {"hosts_configured", status.hosts_configured},
          {"hosts_path", status.hosts_path}};
}

}  // namespace zentrix::mdns
