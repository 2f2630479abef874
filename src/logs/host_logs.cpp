#include "logs/host_logs.h"

#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "backup/mysql_access.h"
#include "base/utf8.h"
#include "clients/mysql_client.h"
#include "config/store.h"
#include "infra/database_log.h"
#include "infra/infra.h"
#include "logs/log_lines.h"
#include "os/file.h"
#include "webserver/nginx.h"

namespace zentrix::logs {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDaemonLog = "No daemon log found. Start the daemon service to generate logs.";

// The last lines of a regular file, joined and made valid UTF-8; the system's text when
// it cannot be read. Reading from the end keeps a request for four billion lines as
// cheap as one for a hundred: at most the read limit of the file's end is held.
// A link at the file's name is not followed: these places lie in folders other programs
// (the database server's user) write in.
std::expected<std::string, std::string> last_lines_text(const fs::path& path, std::uint64_t lines) {
  auto folder = os::OpenFolder::open_below(path.parent_path(), {}, false);
  if (!folder) return std::unexpected(folder.error().message);
  auto in = folder->open_read(path.filename().string());
  if (!in) return std::unexpected(in.error().message);
  const auto size = in->size();
  if (!size) return std::unexpected(size.error().message);
  auto kept = read_last_lines(*in, path, lines, *size);
  if (!kept) return std::unexpected(kept.error().message);
  std::string text;
  for (std::size_t i = 0; i < kept->size(); ++i) {
    if (i > 0) text += '\n';
    text += (*kept)[i];
  }
  return base::to_valid_utf8(text);
}

// What a server on this machine says about its log; none for another machine's server or
// one that cannot be asked.
std::optional<infra::ServerLogSetting> ask_server(const config::ZentrixConfig& config) {
  if (!infra::is_local_database_host(config.mysql_host)) return std::nullopt;
  auto connection = clients::MySqlConnection::connect(backup::mysql_pool_from_config(config));
  if (!connection) return std::nullopt;
  auto rows = connection->query("SELECT @@log_error, @@datadir");
  if (!rows || rows->rows.empty() || rows->rows[0].size() < 2) return std::nullopt;
  return infra::ServerLogSetting{rows->rows[0].text(0), rows->rows[0].text(1)};
}

std::expected<fs::path, std::string> infra_log_path(std::string_view name) {
  if (name == infra::kDatabase) {
    auto config = config::load_config();
    auto server = config ? ask_server(*config) : std::nullopt;
    auto found = infra::find_database_error_log(infra::database_log_places(std::move(server)));
    if (!found) return std::unexpected("Database error log location could not be determined.");
    return *found;
  }
  if (name == infra::kFileServer) {
    auto config = config::load_config();
    if (!config) return std::unexpected(config.error().to_string());
    fs::path log = webserver::nginx_error_log_path();
    std::error_code ec;
    if (!fs::exists(log, ec)) return std::unexpected("No web server (nginx) log found yet.");
    return log;
  }
  return std::unexpected(fmt::format("Unknown infra component '{}'.", name));
}

}  // namespace

std::expected<std::string, std::string> read_daemon_log(std::uint32_t lines) {
  const fs::path log = config::base_dir() / "daemon.log";
  std::error_code ec;
  const bool exists = fs::exists(log, ec);
  if (ec) return std::unexpected(AppError::io(ec).message);
  if (!exists) return std::string(kNoDaemonLog);
  return last_lines_text(log, lines);
}

std::expected<std::string, std::string> read_infra_log(std::string_view name, std::uint64_t lines) {
  auto path = infra_log_path(name);
  if (!path) return std::unexpected(path.error());
  auto text = last_lines_text(*path, lines);
  if (!text) return std::unexpected(fmt::format("Read {}: {}", path->string(), text.error()));
  return fmt::format("[{}]\n{}", path->string(), *text);
}

}  // namespace zentrix::logs
