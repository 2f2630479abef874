/*
 * Keeps a small JSON record of a daemon's process id, port and key, and checks it against the
 * ports that process listens on now. The writer stores its own process id; readers pass through
 * running_daemon_in, which drops a record that no longer matches. What is left is laid over the
 * stored settings to reach the daemon, or compared with them to word a restart notice. The
 * functions without a base parameter work on base_dir().
 */
#include "config/daemon_in_use.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/record_reader.h"
#include "config/store.h"
#include "os/file.h"
#include "os/listening_ports.h"

namespace zentrix::config {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxRecordBytes = 4096;

fs::path record_path(const fs::path& base) { return base / kDaemonInUseFile; }

DaemonInUse read_record(const base::Node& n) {
  using R = DaemonInUse;
  return base::read_record<R>(n, "struct DaemonInUse", R{},
                              {
                                  {"pid", [](R& r, const base::Node& v) { r.pid = v.u32(); }},
                                  {"port", [](R& r, const base::Node& v) { r.port = v.u16(); }},
                                  {"api_key", [](R& r, const base::Node& v) { r.api_key = v.text(); }},
                              });
}

// Every failure, from a file that can't be read to text that doesn't parse, ends as the same empty
// result, so callers can't tell them apart.
std::optional<DaemonInUse> read_daemon_in_use(const fs::path& base) {
  // The file itself: a link at its name is no record.
  auto text = os::read_regular_file_itself(record_path(base), kMaxRecordBytes);
  if (!text) return std::nullopt;
  auto doc = base::parse_json_doc(*text);
  if (!doc) return std::nullopt;
  auto record = base::read_doc<DaemonInUse>(*doc, read_record);
  // Zero is what both fields hold by default, so it counts as not recorded.
  if (!record || record->pid == 0 || record->port == 0) return std::nullopt;
  return std::move(*record);
}

}  // namespace

Status record_daemon_in_use(std::uint16_t port, std::string_view api_key) {
  // The id is the calling process's own, so the process that listens must make this call; from
  // another one, running_daemon_in would not find the port under that id.
  const nlohmann::json record{{"pid", os::current_pid()}, {"port", port}, {"api_key", api_key}};
  return os::write_file_atomic(record_path(base_dir()), record.dump(), os::kOwnerOnly);
}

void forget_daemon_in_use() {
  const auto record = read_daemon_in_use(base_dir());
  if (!record || record->pid != os::current_pid()) return;
  std::error_code ec;
  // An error here is dropped: a record left behind fails the port check once this process has
  // ended.
  fs::remove(record_path(base_dir()), ec);
}

std::optional<DaemonInUse> running_daemon_in(const fs::path& base) {
  auto record = read_daemon_in_use(base);
  if (!record) return std::nullopt;
  // A process id is used again: the one recorded must be the process that still holds the port.
  const os::Pid pid = record->pid;
  const auto ports = os::listening_tcp_ports({&pid, 1});
  const auto held = ports.find(pid);
  // With 4200 and 9090 recorded, a process 4200 that listens only on 8080 gives no daemon.
  if (held == ports.end() || std::find(held->second.begin(), held->second.end(), record->port) == held->second.end()) {
    return std::nullopt;
  }
  return record;
}

DaemonConfig daemon_in_use_in(const fs::path& base, const ZentrixConfig& config) {
  DaemonConfig daemon = effective_daemon_config(config);
  if (const auto running = running_daemon_in(base)) {
    daemon.port = running->port;
    daemon.api_key = running->api_key;
  }
  return daemon;
}

std::string token_endpoint_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/api/gcp/token", port); }

DaemonConfig daemon_in_use(const ZentrixConfig& config) { return daemon_in_use_in(base_dir(), config); }

std::optional<std::string> daemon_restart_notice(const ZentrixConfig& config) {
  const auto running = running_daemon_in(base_dir());
  if (!running) return std::nullopt;
  const DaemonConfig stored = effective_daemon_config(config);
  std::string waiting;
  if (stored.port != running->port) waiting = "daemon.port";
  if (stored.api_key != running->api_key) waiting += waiting.empty() ? "daemon.api_key" : " and daemon.api_key";
  if (waiting.empty()) return std::nullopt;
  const bool both = stored.port != running->port && stored.api_key != running->api_key;
  // Stored port 9191 against a running 9090 with the same key reads "runs on port 9090" and "the
  // saved daemon.port takes effect".
  return fmt::format("The daemon runs on port {} with the key it started with: the saved {} {} effect when the "
                     "daemon is restarted. Until then everything reaches the daemon as it runs; restart the native "
                     "services after the daemon's restart, so that they ask it for tokens where it then listens.",
                     running->port, waiting, both ? "take" : "takes");
}

bool daemon_restart_pending(const ZentrixConfig& config) { return daemon_restart_notice(config).has_value(); }

}  // namespace zentrix::config
