// A binary log's event bodies as the point-in-time restore reads them before a replay: the
// names mysqlbinlog prints raw, and what the logged statements create and drop.

#include <string>
#include <string_view>

#include "backup/binlog_events.h"
#include "base/text.h"
#include "fuzz/fuzz_target.h"

using zentrix::base::has_control_char;

ZENTRIX_FUZZ_TARGET(backup_binlog_events) {
  if (size == 0) return 0;
  const auto type = static_cast<unsigned char>(data[0]);
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // What a refusal says never carries a raw control character (a line break in a message).
  if (auto name = zentrix::backup::unprintable_name(type, body); name && has_control_char(*name)) __builtin_trap();
  std::string_view statement = body;
  std::string schema = "db";
  std::string held;
  if (auto query = zentrix::backup::query_event_text(type, body)) {
    schema = query->schema;
    held = query->statement;
    statement = held;
  }
  for (const auto& change : zentrix::backup::statement_changes(statement, schema)) {
    if (change.fails_if_exists && !change.creates) __builtin_trap();
    if (has_control_char(zentrix::backup::logged_object_text(change.object))) __builtin_trap();
  }
  return 0;
}
