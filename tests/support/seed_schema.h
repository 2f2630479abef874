#pragma once

// The tables seeding writes, as the hospital services would have made them, with the
// columns and unique keys the seed statements rely on. Written into a test's own
// MariaDB server.

#include <memory>
#include <string>

#include "support/mariadb_server.h"

namespace zentrix::test {

// zelv_auth.zelv_config (unique config_key).
void create_auth_config_table(const MariaDbServer& server);
// zelv_orv's ref_data, charge_category (unique name), zelv_document_master (unique name)
// and service.
void create_orv_tables(const MariaDbServer& server);

// A server of the test's own holding zelv_auth.zelv_config, with zentrix.toml (in the
// test's base directory) pointed at it; nullptr with a test failure when it cannot start.
std::unique_ptr<MariaDbServer> start_auth_database();

// Sets one entry of zelv_auth.zelv_config (plain test values: no quotes in them).
void set_auth_config(const MariaDbServer& server, const std::string& key, const std::string& value);

}  // namespace zentrix::test
