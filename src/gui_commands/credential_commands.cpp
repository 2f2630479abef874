// The service-account key pasted or imported, the stored key's place, the clock check,
// the databases' creation and the page's own error reports.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "commands/logger.h"
#include "commands/setup_steps.h"
#include "commands/setup_support.h"
#include "gui_commands/handlers.h"
#include "secret/credentials.h"

namespace zentrix::gui_commands {

namespace {

using commands::logger;

}  // namespace

Outcome save_credentials_content(Call& call) {
  const auto content = call.text("content");
  const auto stored = secret::store_service_account_key(content);
  if (stored) logger()->info("Credentials saved (encrypted) from pasted content");
  return encode_void_result(stored);
}

Outcome import_credentials_file(Call& call) {
  const auto source = call.text("sourcePath");
  const auto stored = secret::import_service_account_key(source);
  if (stored) logger()->info("Credentials file imported (encrypted) from {}", base::escape_controls(source));
  return encode_void_result(stored);
}

// Looks only: the file is neither read nor decrypted.
Outcome check_credentials_file(Call&) {
  const auto path = secret::credentials_file_path();
  std::error_code ec;
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  return encode(Json{{"exists", exists}, {"path", path.string()}});
}

Outcome check_system_clock(Call&) {
  return encode(commands::system_clock_status_to_json(commands::check_system_clock()));
}

Outcome setup_create_databases(Call&) { return encode_void_result(commands::setup_create_databases()); }

// The page's text reaches the log escaped: a line break in it must not forge a log line.
Outcome log_error(Call& call) {
  const auto command = call.text("command");
  const auto message = call.text("message");
  const auto timestamp = call.i64("timestamp");
  logger()->error("Frontend error: {} command={} timestamp={}", base::escape_controls(message),
                  base::escape_controls(command), timestamp);
  return encode_null();
}

}  // namespace zentrix::gui_commands
