#pragma once

// The tables seeding writes, as the hospital services would have made them, with the
// columns and unique keys the seed statements rely on. Written into a test's own
// MariaDB server.

#include <memory>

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

}  // namespace zentrix::test
