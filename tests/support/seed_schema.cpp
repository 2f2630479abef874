/*
 * Creates database tables in a test's MariaDB server and can point the saved configuration at that
 * server. start_auth_database does the whole sequence for the zelv_auth side: it starts the
 * server, creates the table, then saves the connection settings. create_orv_tables is separate and
 * has to be called by a test that needs the zelv_orv tables. The databases may already exist, but
 * the tables may not, so each create function suits one call per server.
 */
#include "support/seed_schema.h"

#include "config/store.h"

namespace zentrix::test {

void create_auth_config_table(const MariaDbServer& server) {
  server.exec("CREATE DATABASE IF NOT EXISTS zelv_auth CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  // The unique config_key is what lets set_auth_config replace an entry instead of adding a second
  // one.
  server.exec(
      "CREATE TABLE zelv_auth.zelv_config (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "config_key VARCHAR(191) NOT NULL, config_value TEXT NULL, UNIQUE KEY uk_config_key (config_key)) "
      "DEFAULT CHARSET=utf8mb4");
}

void create_orv_tables(const MariaDbServer& server) {
  server.exec("CREATE DATABASE IF NOT EXISTS zelv_orv CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  // Only the id is unique here, so the same type and string_key can be stored twice. An insert
  // needs just those two columns; the others are nullable or have defaults.
  server.exec(
      "CREATE TABLE zelv_orv.ref_data (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, type VARCHAR(64) NOT NULL, "
      "string_key VARCHAR(191) NOT NULL, string_value TEXT NULL, int_value INT NOT NULL DEFAULT 0, "
      "user_editable TINYINT(1) NOT NULL DEFAULT 0) DEFAULT CHARSET=utf8mb4");
  server.exec(
      "CREATE TABLE zelv_orv.charge_category (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "name VARCHAR(100) NOT NULL, type TINYINT UNSIGNED NOT NULL, status TINYINT UNSIGNED NOT NULL, "
      "applicable TINYINT(1) NOT NULL, applicable_on_web TINYINT(1) NOT NULL, UNIQUE KEY uk_name (name)) "
      "DEFAULT CHARSET=utf8mb4");
  server.exec(
      "CREATE TABLE zelv_orv.zelv_document_master (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, "
      "last_modified_by BIGINT NULL, last_time_updated DATETIME NULL, height INT NOT NULL, width INT NOT NULL, "
      "is_sub_report TINYINT(1) NOT NULL, name VARCHAR(128) NOT NULL, orientation TINYINT UNSIGNED NULL, "
      "page_size TINYINT UNSIGNED NULL, preferred_format TINYINT UNSIGNED NULL, template_name VARCHAR(255) NULL, "
      "sr_template_key VARCHAR(128) NULL, sr_parameter_map_key VARCHAR(128) NULL, sr_datasource_key VARCHAR(128) "
      "NULL, UNIQUE KEY uk_name (name)) DEFAULT CHARSET=utf8mb4");
  // Unlike the other tables, id is not generated, so each insert must supply it. No column has a
  // default or accepts NULL.
  server.exec(
      "CREATE TABLE zelv_orv.service (id BIGINT NOT NULL PRIMARY KEY, name VARCHAR(255) NOT NULL, "
      "s_class VARCHAR(128) NOT NULL, type TINYINT UNSIGNED NOT NULL, internal TINYINT(1) NOT NULL, "
      "allowed_from_web TINYINT(1) NOT NULL, multiple_qty_allowed TINYINT(1) NOT NULL, operation_status TINYINT NOT NULL, "
      "sub_service_present TINYINT(1) NOT NULL, for_primary_key TINYINT(1) NOT NULL, periodic TINYINT(1) NOT NULL, "
      "require_specialist TINYINT(1) NOT NULL, variable_name TINYINT(1) NOT NULL, variable_rate TINYINT(1) NOT NULL) "
      "DEFAULT CHARSET=utf8mb4");
}

std::unique_ptr<MariaDbServer> start_auth_database() {
  auto server = MariaDbServer::start(false);
  if (!server) return nullptr;
  create_auth_config_table(*server);
  // The settings are filled in within update_config's callback, where the empty Status reports
  // success so that the change is saved.
  auto saved = config::update_config([&](config::ZentrixConfig& c) -> Status {
    server->configure(c);
    return {};
  });
  if (!saved) {
    // ADD_FAILURE records the failure without leaving the function, so callers still have to check
    // for nullptr before using the server.
    ADD_FAILURE() << "saving the configuration: " << saved.error().to_string();
    return nullptr;
  }
  return server;
}

void set_auth_config(const MariaDbServer& server, const std::string& key, const std::string& value) {
  // REPLACE deletes the row with the same config_key and inserts a new one, so an entry that is
  // set again gets a new id.
  server.exec("REPLACE INTO zelv_auth.zelv_config (config_key, config_value) VALUES ('" + key + "', '" + value + "')");
}

}  // namespace zentrix::test
