#include "cli/setup_commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "config/store.h"
#include "secret/credentials.h"

namespace zentrix::cli {

int run_setup_command(bool /*explicit_start*/, bool /*connect_only*/) {
  std::fputs("zelv-zentrix: the terminal setup is not in this build.\n", stderr);
  return 1;
}

int run_sync_command() {
  std::fputs("zelv-zentrix: sync is not in this build.\n", stderr);
  return 1;
}

std::expected<void, std::string> check_hospital_key() {
  auto config = config::load_config();
  if (!config) return std::unexpected(user_message(config.error()));
  const auto& path = config->gcs_credentials_path;
  if (!path || path->empty()) return std::unexpected("No hospital key is configured on this server.");
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return std::unexpected(fmt::format("The hospital key file is missing ({}).", *path));
  if (auto key = secret::read_encrypted_credentials(*path); !key) return std::unexpected(user_message(key.error()));
  return {};
}

}  // namespace zentrix::cli
