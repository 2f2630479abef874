#pragma once

// What the events of a binary log say before mysqlbinlog turns them into text for the mysql
// client: the names it writes raw, and the objects the logged statements create and drop.
// Pure: the caller hands in one event's type and body (after the 19-byte header, without
// its checksum).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrix::backup {

enum class LoggedObjectKind { Database, Table, Procedure, Function, Trigger, Event, User, Role };

// An object a statement names. Tables, views and sequences share one kind (one namespace);
// for a user or role `name` is the user and `host` its host; `schema` is empty for those and
// for a database, whose own name is `name`.
struct LoggedObject {
  LoggedObjectKind kind = LoggedObjectKind::Table;
  std::string schema;
  std::string name;
  std::string host;
  bool operator==(const LoggedObject&) const = default;
};

// One object a logged statement creates or drops. `fails_if_exists`: a CREATE without IF NOT
// EXISTS or OR REPLACE (or the new name of a RENAME), which stops the replay when the object
// is already there.
struct LoggedChange {
  bool creates = false;
  bool fails_if_exists = false;
  LoggedObject object;
  bool operator==(const LoggedChange&) const = default;
};

// The objects one statement creates or drops, names without a schema taken in
// `default_schema`. Statements of other kinds, and forms it does not know, give none.
[[nodiscard]] std::vector<LoggedChange> statement_changes(std::string_view statement, std::string_view default_schema);

// Of the changes a replay makes, in order, the objects it creates first, before any change
// of its own drops them (a DROP of the object, or of its database): were one there when the
// replay begins, its CREATE would stop the replay.
[[nodiscard]] std::vector<LoggedObject> created_first(const std::vector<LoggedChange>& in_order);

// The parts of a statement event (Query, 2; Execute_load_query, 18).
struct QueryEventText {
  std::string schema;
  std::string statement;
};
[[nodiscard]] std::optional<QueryEventText> query_event_text(unsigned char type, std::string_view body);

// A name in the event that mysqlbinlog prints raw into its text (a table map's database and
// table, a statement's default database, a user variable's name) and that holds a control
// character: a line break there ends the comment the name stands in and makes the rest of
// the name a statement. Described for a message, control characters escaped; none when
// every name is plain.
[[nodiscard]] std::optional<std::string> unprintable_name(unsigned char type, std::string_view body);

// "table `ward`.`newt`", "user 'nurse'@'%'", with control characters escaped.
[[nodiscard]] std::string logged_object_text(const LoggedObject& object);

}  // namespace zentrix::backup
