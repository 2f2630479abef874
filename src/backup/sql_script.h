#pragma once

// A SQL script cut into the statements the mysql client would send for it, so a backup's
// files can go to the server over the program's own connection, where no client command
// exists. A statement ends at the delimiter (";" until a DELIMITER line at the start of a
// statement changes it) outside quotes and comments; "-- " and "#" comments run to the end
// of the line and "/* */" ones to their close, while "/*! */" and "/*M! */" are SQL the
// server reads. Anything else, "\!" or "source" included, stays in its statement for the
// server to refuse.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error/app_error.h"

namespace zentrix::backup {

class SqlScriptSplitter {
 public:
  // Gets each statement, without its delimiter and without the blanks and comments before
  // it, and the line of the script it starts on (the first is 1).
  using OnStatement = std::function<Status(std::string_view statement, std::uint64_t line)>;

  // A statement longer than `max_statement` bytes (from its first SQL byte to its
  // delimiter) is refused rather than held: the server would refuse it too
  // (max_allowed_packet).
  explicit SqlScriptSplitter(std::size_t max_statement) : max_statement_(max_statement) { mark_delimiter(); }

  // The next piece of the script: every statement it completes goes to `on_statement`, in
  // order; a failure of `on_statement` stops the feeding and is returned.
  [[nodiscard]] Status feed(std::string_view piece, const OnStatement& on_statement);
  // The end of the script: a last statement without its delimiter is sent all the same.
  [[nodiscard]] Status finish(const OnStatement& on_statement);

  // Whether a backslash escapes the next character inside quoted text: not under the
  // server's NO_BACKSLASH_ESCAPES mode, which a statement of the script may turn on.
  void set_backslash_escapes(bool on) { backslash_escapes_ = on; }

 private:
  enum class State { Sql, Quoted, LineComment, BlockComment };
  static constexpr std::size_t kNone = std::string::npos;

  Status scan(bool at_end, const OnStatement& on_statement);
  // At the start of a statement: a DELIMITER line is taken in whole, once it is all there.
  enum class Line { Not, Taken, NeedMore };
  Result<Line> take_delimiter_line(bool at_end);
  Status emit(std::size_t end, const OnStatement& on_statement);
  void drop_consumed();
  AppError too_long(std::uint64_t line) const;
  void mark_delimiter();

  std::size_t max_statement_;
  std::string buffer_;
  std::size_t pos_ = 0;                 // next byte to look at
  std::size_t content_ = kNone;         // first SQL byte of the statement being read
  std::size_t counted_ = 0;             // lines are counted up to here
  std::uint64_t line_ = 1;              // the line of buffer_[counted_]
  State state_ = State::Sql;
  char quote_ = 0;
  bool backslash_escapes_ = true;
  std::string delimiter_ = ";";
  bool special_[256] = {};              // bytes that may change the state outside quotes
};

// For a statement that creates a view, trigger, procedure, function or event (CREATE [OR
// REPLACE] [DEFINER=...] [SQL SECURITY ...] KIND [IF NOT EXISTS] [db.]name ...), the statement
// that first removes the object of that name ("DROP VIEW IF EXISTS `v`"), the name quoted
// anew; none for any other statement.
[[nodiscard]] std::optional<std::string> drop_before_create(std::string_view statement);

// The same statement as "CREATE OR REPLACE ...", which MariaDB takes for every one of those
// kinds and which leaves the object it replaces in place when the new one cannot be made;
// none for any other statement, or one that already says OR REPLACE or IF NOT EXISTS.
[[nodiscard]] std::optional<std::string> create_or_replace(std::string_view statement);

}  // namespace zentrix::backup
