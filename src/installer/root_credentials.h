#pragma once

// The root password of a MySQL server this program sets up: the one the hospital's cloud
// record already holds (a reinstall, a second machine of the same hospital), else a new
// random one; once the server is configured its login (address, root, password) is
// recorded in zentrix.toml and in the native services' database.env, and the password in
// the cloud record.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zentrix::installer {

inline constexpr std::size_t kRootPasswordLength = 24;

// Never fails: any problem reaching the record gives a generated password. The password
// itself is never logged.
[[nodiscard]] std::string mysql_root_password_for_install();

// The root login of the server just set up: the address it listens on and its password.
struct MysqlRootLogin {
  std::string host;
  std::uint16_t port = 0;
  std::string password;
};

// The server refuses the login (or cannot be reached): its words; none when root logs in.
[[nodiscard]] std::optional<std::string> root_login_refused(const MysqlRootLogin& login);

// Writes every place it can (configuration, database.env when it exists, the cloud record
// when a hospital code is set). The number of places written when all went well, else
// "{n} sink(s) written; issues: {…}".
[[nodiscard]] std::expected<int, std::string> store_mysql_root_login(const MysqlRootLogin& login);

// database.env's text with the login in it: every SPRING_DATASOURCE_USERNAME (root),
// SPRING_DATASOURCE_PASSWORD, MYSQL_HOST and MYSQL_PORT line (leading blanks ignored) set,
// or appended when there is none, and the address of SPRING_DATASOURCE_URL changed to the
// login's host (its port stays the placeholder the service start fills in, else becomes
// the login's); every line ends with a line feed.
[[nodiscard]] std::string env_with_login(std::string_view text, const MysqlRootLogin& login);

}  // namespace zentrix::installer
