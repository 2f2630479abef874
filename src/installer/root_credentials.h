#pragma once

// The root password of a MySQL server this program sets up: the one the hospital's cloud
// record already holds (a reinstall, a second machine of the same hospital), else a new
// random one; once the server is configured it is recorded in zentrix.toml, in the
// native services' database.env and in the cloud record.

#include <expected>
#include <string>
#include <string_view>

namespace zentrix::installer {

inline constexpr std::size_t kRootPasswordLength = 24;

// Never fails: any problem reaching the record gives a generated password. The password
// itself is never logged.
[[nodiscard]] std::string mysql_root_password_for_install();

// Writes every place it can (configuration, database.env when it exists, the cloud record
// when a hospital code is set). The number of places written when all went well, else
// "{n} sink(s) written; issues: {…}".
[[nodiscard]] std::expected<int, std::string> store_mysql_root_password(const std::string& password);

// database.env's text with every SPRING_DATASOURCE_PASSWORD line (leading blanks
// ignored) set to `password`, or the line appended when there is none; every line ends
// with a line feed.
[[nodiscard]] std::string env_with_password(std::string_view text, std::string_view password);

}  // namespace zentrix::installer
