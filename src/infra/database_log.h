#pragma once

// Where the database server writes its error log on this machine. The server itself
// knows best (its log_error setting), but only a server on this machine writes where we
// can read; otherwise the usual places of a MySQL unpacked by hand and of a packaged
// one are tried. Debian's own MariaDB logs to the journal and has no file at all.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::infra {

// What a running server says about its log: @@log_error and @@datadir.
struct ServerLogSetting {
  std::string log_error;
  std::string datadir;
};

// The places to look, in order.
struct DatabaseLogPlaces {
  std::optional<ServerLogSetting> server;             // asked only of a server on this machine
  std::vector<std::filesystem::path> program_dirs;    // MySQL installation folders ("data" under each)
  std::string host_name;                              // "<host name>.err" is looked for first there
  std::filesystem::path system_log;                   // the packaged server's error log
};

// The server runs on this machine: an empty host, "localhost", or an address (or a name
// whose first address) that reaches this machine: loopback, or one of its own interfaces'
// addresses (os::is_own_address). A name that does not resolve is not known to be here.
[[nodiscard]] bool is_local_database_host(std::string_view host);

// The places of this machine, `server` as the caller read it from the server.
[[nodiscard]] DatabaseLogPlaces database_log_places(std::optional<ServerLogSetting> server);

// The candidates in order: the server's log_error (a relative one under its datadir); for
// each program folder its data/<host name>.err, then the other *.err files of data/ by
// name; the system log.
[[nodiscard]] std::vector<std::filesystem::path> database_log_candidates(const DatabaseLogPlaces& places);

// The first candidate that is an existing regular file (a FIFO or device there is never
// opened), or none.
[[nodiscard]] std::optional<std::filesystem::path> find_database_error_log(const DatabaseLogPlaces& places);

}  // namespace zentrix::infra
