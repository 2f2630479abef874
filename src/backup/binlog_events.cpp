/*
 * Reads the fixed fields of binary log events and the head of logged SQL statements, to tell which
 * names hold control characters and which objects a replay creates or drops. statement_event
 * checks an event's lengths before it cuts out schema and statement. Statement text runs through
 * Lexer and Parser, which look one token ahead and give up quietly on forms they do not know. The
 * changes they yield are what created_first takes, and its answer depends on their being in log
 * order. Nothing is kept between calls.
 */
#include "backup/binlog_events.h"

#include <set>
#include <tuple>

#include <fmt/format.h>

#include "base/text.h"

namespace zentrix::backup {

namespace {

// Post-header lengths of the v4 format both servers write.
constexpr std::size_t kQueryPostHeader = 13;
// Its first 13 bytes are laid out as in a Query event, so statement_event reads the lengths at the
// same offsets for both types.
constexpr std::size_t kExecuteLoadQueryPostHeader = 26;
constexpr std::size_t kTableMapPostHeader = 8;
constexpr unsigned char kQueryEvent = 2;
constexpr unsigned char kUserVarEvent = 14;
constexpr unsigned char kExecuteLoadQueryEvent = 18;
constexpr unsigned char kTableMapEvent = 19;
// Its default schema is readable although its statement is compressed, so unprintable_name accepts
// this type while query_event_text refuses it.
constexpr unsigned char kQueryCompressedEvent = 165;

// The cast keeps bytes from 0x80 up from turning negative and widening into huge lengths. The
// caller must have checked that `at` is inside the body.
std::size_t byte_at(std::string_view body, std::size_t at) { return static_cast<unsigned char>(body[at]); }

// A statement event's default schema and statement bytes (compressed for type 165).
std::optional<QueryEventText> statement_event(unsigned char type, std::string_view body) {
  const std::size_t post = type == kExecuteLoadQueryEvent ? kExecuteLoadQueryPostHeader : kQueryPostHeader;
  if (body.size() < post) return std::nullopt;
  const std::size_t schema_length = byte_at(body, 8);
  // The length of the status block between post-header and schema, two bytes with the low one
  // first: 0x2C, 0x01 gives 300.
  const std::size_t status_length = byte_at(body, 11) | byte_at(body, 12) << 8;
  const std::size_t schema_at = post + status_length;
  // The 1 is the terminator byte after the schema. In a Query event with no status bytes and
  // schema "shop", the schema is at 13, its terminator at 17 and the statement at 18. A body of
  // exactly 18 bytes passes with an empty statement; a shorter one is refused.
  if (schema_at + schema_length + 1 > body.size()) return std::nullopt;
  return QueryEventText{std::string(body.substr(schema_at, schema_length)),
                        std::string(body.substr(schema_at + schema_length + 1))};
}

// Controls are escaped first, then each backtick is doubled, so a name cannot close its own
// quotes: a`b becomes `a``b`.
std::string quoted_name(std::string_view name) {
  std::string out = "`";
  for (char c : base::escape_controls(name)) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// The tokens of a statement that say what it creates or drops. The content of an
// executable comment (/*!50001 ... */) is statement text; other comments are skipped.
struct Token {
  // End is the default kind, so the empty token that Lexer::next returns past the end of the text
  // already means End, however often it is asked for.
  enum Kind { Word, Quoted, String, Punct, End } kind = End;
  std::string text;
};

// Views the statement without copying it, so that text must outlive the lexer. Tokens own their
// text.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Token next() {
    skip_space();
    if (at_ >= text_.size()) return {};
    const char c = text_[at_];
    // Both quote styles give a Quoted token, which the parser takes as a name but is_word never
    // takes as a keyword.
    if (c == '`' || c == '"') return {Token::Quoted, quoted(c, false)};
    if (c == '\'') return {Token::String, quoted(c, true)};
    if (word_char(c)) {
      const std::size_t from = at_;
      while (at_ < text_.size() && word_char(text_[at_])) ++at_;
      return {Token::Word, std::string(text_.substr(from, at_ - from))};
    }
    ++at_;
    return {Token::Punct, std::string(1, c)};
  }

 private:
  // Bytes from 0x80 up count as word characters, which keeps an unquoted UTF-8 name in one token.
  static bool word_char(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           b >= 0x80;
  }

  bool at(std::string_view s) const { return text_.substr(at_).starts_with(s); }

  void skip_to(std::string_view end) {
    const std::size_t found = text_.find(end, at_);
    at_ = found == std::string_view::npos ? text_.size() : found + end.size();
  }

  void skip_space() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++at_;
      } else if (at("/*!") || at("/*M!")) {
        at_ += at("/*!") ? 3 : 4;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      } else if (at("*/")) {
        at_ += 2;  // the end of an executable comment
      } else if (at("/*")) {
        // Without a closing mark, skip_to moves to the end of the text and the next token is End.
        skip_to("*/");
      } else if (c == '#' || (at("--") && (at_ + 2 == text_.size() || text_[at_ + 2] == ' ' ||
                                           text_[at_ + 2] == '\t' || text_[at_ + 2] == '\n'))) {
        skip_to("\n");
      } else {
        return;
      }
    }
  }

  // Returns the content without its quotes. A doubled quote stands for one, so 'it''s' gives it's.
  // When the closing quote is missing, the rest of the text is the content.
  std::string quoted(char quote, bool backslash_escapes) {
    std::string out;
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == quote) {
        if (at_ < text_.size() && text_[at_] == quote) {
          out += quote;
          ++at_;
          continue;
        }
        return out;
      }
      if (backslash_escapes && c == '\\' && at_ < text_.size()) {
        // The character after a backslash is taken as it stands, so an escaped quote does not end
        // the string. Escapes are not translated: \n gives the letter n.
        out += text_[at_++];
        continue;
      }
      out += c;
    }
    return out;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// Compares without case by raising the token's letters alone, so `word` must be given in capitals.
// A quoted name such as `table` never matches.
bool is_word(const Token& t, std::string_view word) {
  if (t.kind != Token::Word || t.text.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = t.text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// Holds one token not yet consumed in token_. The accept methods consume it when it matches and
// otherwise leave it, so alternatives can be tried in turn.
class Parser {
 public:
  Parser(std::string_view statement, std::string_view default_schema)
      : lexer_(statement), default_schema_(default_schema) {
    // Loads the first token; every other method relies on token_ being current.
    token_ = lexer_.next();
  }

  std::vector<LoggedChange> changes() {
    if (accept("CREATE")) return create();
    if (accept("DROP")) return drop();
    if (accept("RENAME")) return rename();
    return {};
  }

 private:
  const Token& peek() const { return token_; }
  Token take() {
    Token t = std::move(token_);
    token_ = lexer_.next();
    return t;
  }
  bool accept(std::string_view word) {
    if (!is_word(token_, word)) return false;
    take();
    return true;
  }
  bool accept_punct(char c) {
    if (token_.kind != Token::Punct || token_.text[0] != c) return false;
    take();
    return true;
  }
  bool name_token() const { return token_.kind == Token::Word || token_.kind == Token::Quoted; }

  // [schema.]name
  std::optional<std::pair<std::string, std::string>> object_name() {
    if (!name_token()) return std::nullopt;
    std::string first = take().text;
    if (!accept_punct('.')) return std::pair{std::string(default_schema_), std::move(first)};
    if (!name_token()) return std::nullopt;
    return std::pair{std::move(first), take().text};
  }

  // user[@host]; none for CURRENT_USER.
  std::optional<std::pair<std::string, std::string>> account(std::string_view default_host) {
    if (is_word(token_, "CURRENT_USER") || is_word(token_, "CURRENT_ROLE")) {
      take();
      if (accept_punct('(')) accept_punct(')');
      return std::nullopt;
    }
    if (token_.kind == Token::End || token_.kind == Token::Punct) return std::nullopt;
    std::string user = take().text;
    std::string host(default_host);
    if (accept_punct('@')) {
      if (token_.kind == Token::End || token_.kind == Token::Punct) return std::nullopt;
      host = take().text;
    }
    return std::pair{std::move(user), std::move(host)};
  }

  // Past what follows an account in a list up to the comma before the next one.
  bool next_in_list() {
    // Commas inside parentheses belong to an option, not to the list. Those inside a password
    // never show up here, since a string is a single token.
    int depth = 0;
    while (token_.kind != Token::End) {
      if (token_.kind == Token::Punct) {
        const char c = token_.text[0];
        if (c == '(') ++depth;
        if (c == ')') --depth;
        if (c == ',' && depth == 0) {
          take();
          return true;
        }
      }
      take();
    }
    return false;
  }

  std::optional<LoggedObjectKind> kind() {
    static const std::pair<std::string_view, LoggedObjectKind> kKinds[] = {
        {"TABLE", LoggedObjectKind::Table},         {"TABLES", LoggedObjectKind::Table},
        {"VIEW", LoggedObjectKind::Table},          {"SEQUENCE", LoggedObjectKind::Table},
        {"DATABASE", LoggedObjectKind::Database},   {"SCHEMA", LoggedObjectKind::Database},
        {"PROCEDURE", LoggedObjectKind::Procedure}, {"FUNCTION", LoggedObjectKind::Function},
        {"TRIGGER", LoggedObjectKind::Trigger},     {"EVENT", LoggedObjectKind::Event},
        {"USER", LoggedObjectKind::User},           {"ROLE", LoggedObjectKind::Role},
    };
    for (const auto& [word, k] : kKinds) {
      // The keyword is consumed with the match, leaving the object's name (or IF) as the current
      // token.
      if (accept(word)) return k;
    }
    return std::nullopt;
  }

  // Reads one name, or several when `list` is set, all with the same flags. A name that cannot be
  // read ends the reading, and those found before it are still returned.
  std::vector<LoggedChange> objects(LoggedObjectKind k, bool creates, bool fails, bool list) {
    std::vector<LoggedChange> out;
    for (;;) {
      LoggedChange change{creates, fails, {k, {}, {}, {}}};
      if (k == LoggedObjectKind::User || k == LoggedObjectKind::Role) {
        // The host a name without one gets: "%" for a user, empty for a role.
        auto a = account(k == LoggedObjectKind::User ? "%" : "");
        if (!a) return out;
        change.object.name = std::move(a->first);
        change.object.host = std::move(a->second);
        out.push_back(std::move(change));
        // What follows an account (IDENTIFIED BY '...') runs to the comma before the next.
        if (!list || !next_in_list()) return out;
        continue;
      }
      if (k == LoggedObjectKind::Database) {
        if (!name_token()) return out;
        change.object.name = take().text;
      } else {
        auto n = object_name();
        if (!n) return out;
        change.object.schema = std::move(n->first);
        change.object.name = std::move(n->second);
      }
      out.push_back(std::move(change));
      if (!list || !accept_punct(',')) return out;
    }
  }

  std::vector<LoggedChange> create() {
    const bool or_replace = accept("OR") && accept("REPLACE");
    bool temporary = false;
    // Takes the clauses between CREATE and the object's keyword, in whatever order they come,
    // until a token is none of them.
    for (;;) {
      if (accept("DEFINER")) {
        accept_punct('=');
        account("%");
      } else if (accept("ALGORITHM")) {
        accept_punct('=');
        take();
      } else if (accept("SQL")) {
        accept("SECURITY");
        // Takes the value after SQL SECURITY. Left in place, the DEFINER of "SQL SECURITY DEFINER"
        // would be read as a DEFINER clause on the next round.
        take();
      } else if (accept("TEMPORARY")) {
        temporary = true;
      } else if (!accept("AGGREGATE")) {
        break;
      }
    }
    const auto k = kind();
    // A temporary table lives in its session alone and cannot clash with a stored one, so it is
    // not reported.
    if (!k || temporary) return {};
    const bool if_not_exists = accept("IF") && accept("NOT") && accept("EXISTS");
    const bool list = *k == LoggedObjectKind::User || *k == LoggedObjectKind::Role;
    // CREATE TABLE t gives a change that fails if t exists; with OR REPLACE or IF NOT EXISTS the
    // change is still listed, without that flag.
    return objects(*k, true, !or_replace && !if_not_exists, list);
  }

  std::vector<LoggedChange> drop() {
    if (accept("TEMPORARY")) return {};
    const auto k = kind();
    if (!k) return {};
    if (accept("IF")) accept("EXISTS");
    // Table stands here for views and sequences too, so DROP VIEW a, b gives two changes.
    const bool list = *k == LoggedObjectKind::Table || *k == LoggedObjectKind::User || *k == LoggedObjectKind::Role;
    return objects(*k, false, false, list);
  }

  // RENAME TABLE a TO b [, c TO d]; RENAME USER a TO b [, ...].
  std::vector<LoggedChange> rename() {
    const auto k = kind();
    if (!k || (*k != LoggedObjectKind::Table && *k != LoggedObjectKind::User)) return {};
    std::vector<LoggedChange> out;
    do {
      // A rename is read as a drop of the old name and a create of the new one. Each side is read
      // as a single name, leaving TO or the comma for this loop.
      auto from = objects(*k, false, false, false);
      if (from.empty() || !accept("TO")) return out;
      auto to = objects(*k, true, true, false);
      if (to.empty()) return out;
      // The pair is added only once both names were read, drop before create. RENAME TABLE a TO b,
      // c TO a gives drop a, create b, drop c, create a, from which created_first reports b but
      // not a.
      out.push_back(std::move(from.front()));
      out.push_back(std::move(to.front()));
    } while (*k == LoggedObjectKind::Table && accept_punct(','));
    return out;
  }

  Lexer lexer_;
  std::string_view default_schema_;
  Token token_;
};

}  // namespace

std::vector<LoggedChange> statement_changes(std::string_view statement, std::string_view default_schema) {
  return Parser(statement, default_schema).changes();
}

std::vector<LoggedObject> created_first(const std::vector<LoggedChange>& in_order) {
  // Routine and event names, and hosts, compare without case; tables, views and sequences
  // share one namespace.
  const auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  // Two changes concern the same object when these keys are equal. The kind is part of the key, so
  // a procedure and a function of one name stay apart.
  const auto key = [&](const LoggedObject& o) {
    const bool no_case = o.kind == LoggedObjectKind::Procedure || o.kind == LoggedObjectKind::Function ||
                         o.kind == LoggedObjectKind::Event;
    return std::tuple(static_cast<int>(o.kind), o.schema, no_case ? lower(o.name) : o.name, lower(o.host));
  };
  std::set<decltype(key(LoggedObject{}))> seen;
  std::set<std::string> dropped_schemas;
  std::vector<LoggedObject> out;
  for (const LoggedChange& change : in_order) {
    // Only the first change to an object tells what the replay expects to find. After DROP TABLE
    // t, CREATE TABLE t, the create is passed over, as the replay has removed t itself.
    if (!seen.insert(key(change.object)).second) continue;
    const LoggedObject& o = change.object;
    if (!change.creates) {
      if (o.kind == LoggedObjectKind::Database) dropped_schemas.insert(o.name);
      continue;
    }
    // Dropping a database takes its tables along: after DROP DATABASE d, creating d.t cannot meet
    // an old table and is not reported. Objects without a schema skip that test.
    if (change.fails_if_exists && (o.schema.empty() || !dropped_schemas.contains(o.schema))) out.push_back(o);
  }
  return out;
}

std::optional<QueryEventText> query_event_text(unsigned char type, std::string_view body) {
  if (type != kQueryEvent && type != kExecuteLoadQueryEvent) return std::nullopt;
  return statement_event(type, body);
}

std::optional<std::string> unprintable_name(unsigned char type, std::string_view body) {
  if (type == kTableMapEvent) {
    std::size_t at = kTableMapPostHeader;
    if (at >= body.size()) return std::nullopt;
    const std::size_t schema_length = byte_at(body, at);
    // substr cuts a length that runs past the body, so a short event gives a shortened name rather
    // than a read beyond its end.
    const std::string_view schema = body.substr(at + 1, schema_length);
    // Steps over the length byte, the schema and its terminator. A schema of 4 bytes has its
    // length at 8, and the table's length is at 14.
    at += 1 + schema_length + 1;
    const std::string_view table = at < body.size() ? body.substr(at + 1, byte_at(body, at)) : std::string_view();
    if (base::has_control_char(schema) || base::has_control_char(table)) {
      return fmt::format("table {}.{}", quoted_name(schema), quoted_name(table));
    }
    return std::nullopt;
  }
  if (type == kQueryEvent || type == kExecuteLoadQueryEvent || type == kQueryCompressedEvent) {
    const auto event = statement_event(type, body);
    if (event && base::has_control_char(event->schema)) return fmt::format("database {}", quoted_name(event->schema));
    return std::nullopt;
  }
  if (type == kUserVarEvent && body.size() >= 4) {
    // The name's length in four bytes, low byte first; the name follows at offset 4.
    const std::size_t length = byte_at(body, 0) | byte_at(body, 1) << 8 | byte_at(body, 2) << 16 |
                               byte_at(body, 3) << 24;
    const std::string_view name = body.substr(4, length);
    if (base::has_control_char(name)) return fmt::format("user variable @{}", quoted_name(name));
  }
  return std::nullopt;
}

std::string logged_object_text(const LoggedObject& object) {
  const auto account = [&] {
    return fmt::format("'{}'@'{}'", base::escape_controls(object.name), base::escape_controls(object.host));
  };
  const auto in_schema = [&] { return quoted_name(object.schema) + "." + quoted_name(object.name); };
  switch (object.kind) {
    case LoggedObjectKind::Database: return "database " + quoted_name(object.name);
    case LoggedObjectKind::Table: return "table or view " + in_schema();
    case LoggedObjectKind::Procedure: return "procedure " + in_schema();
    case LoggedObjectKind::Function: return "function " + in_schema();
    case LoggedObjectKind::Trigger: return "trigger " + in_schema();
    case LoggedObjectKind::Event: return "event " + in_schema();
    case LoggedObjectKind::User: return "user " + account();
    case LoggedObjectKind::Role: return "role " + account();
  }
  // Every kind returns above, so this is reached only by a value outside the enum.
  return {};
}

}  // namespace zentrix::backup
