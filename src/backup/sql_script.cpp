#include "backup/sql_script.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "clients/mysql_client.h"

namespace zentrix::backup {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool same_letters(std::string_view text, std::string_view lower_word) {
  return text.size() == lower_word.size() &&
         std::equal(text.begin(), text.end(), lower_word.begin(), [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

AppError script_error(std::string text) { return AppError::mysql_connection(std::move(text)); }

}  // namespace

AppError SqlScriptSplitter::too_long(std::uint64_t line) const {
  return script_error(fmt::format("the statement at line {} is longer than {} bytes", line, max_statement_));
}

void SqlScriptSplitter::mark_delimiter() {
  std::fill(std::begin(special_), std::end(special_), false);
  for (char c : std::string_view("'\"`#-/")) special_[static_cast<unsigned char>(c)] = true;
  special_[static_cast<unsigned char>(delimiter_.front())] = true;
}

Status SqlScriptSplitter::feed(std::string_view piece, const OnStatement& on_statement) {
  buffer_.append(piece);
  Status scanned = scan(false, on_statement);
  drop_consumed();
  return scanned;
}

Status SqlScriptSplitter::finish(const OnStatement& on_statement) {
  if (auto scanned = scan(true, on_statement); !scanned) return scanned;
  if (content_ == kNone) return {};
  return emit(buffer_.size(), on_statement);
}

Status SqlScriptSplitter::emit(std::size_t end, const OnStatement& on_statement) {
  line_ += static_cast<std::uint64_t>(std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(counted_),
                                                 buffer_.begin() + static_cast<std::ptrdiff_t>(content_), '\n'));
  counted_ = content_;
  std::string_view statement(buffer_.data() + content_, end - content_);
  content_ = kNone;
  if (statement.size() > max_statement_) return fail(too_long(line_));
  while (!statement.empty() && is_blank(statement.back())) statement.remove_suffix(1);
  return on_statement(statement, line_);
}

void SqlScriptSplitter::drop_consumed() {
  const std::size_t keep = content_ != kNone ? content_ : pos_;
  if (keep == 0) return;
  line_ += static_cast<std::uint64_t>(std::count(buffer_.begin() + static_cast<std::ptrdiff_t>(counted_),
                                                 buffer_.begin() + static_cast<std::ptrdiff_t>(keep), '\n'));
  buffer_.erase(0, keep);
  pos_ -= keep;
  if (content_ != kNone) content_ -= keep;
  counted_ = 0;
}

Result<SqlScriptSplitter::Line> SqlScriptSplitter::take_delimiter_line(bool at_end) {
  constexpr std::string_view kWord = "delimiter";
  const std::string_view rest = std::string_view(buffer_).substr(pos_);
  if (rest.size() <= kWord.size()) return at_end ? Line::Not : Line::NeedMore;
  if (!same_letters(rest.substr(0, kWord.size()), kWord) || !is_blank(rest[kWord.size()])) return Line::Not;
  const std::size_t eol = rest.find('\n', kWord.size());
  if (eol == std::string_view::npos && !at_end) return Line::NeedMore;
  std::string_view argument = rest.substr(kWord.size(), eol == std::string_view::npos ? std::string_view::npos
                                                                                       : eol - kWord.size());
  while (!argument.empty() && is_blank(argument.front())) argument.remove_prefix(1);
  std::string delimiter;
  if (!argument.empty() && (argument.front() == '\'' || argument.front() == '"' || argument.front() == '`')) {
    const std::size_t close = argument.find(argument.front(), 1);
    delimiter = argument.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    delimiter = argument.substr(0, std::find_if(argument.begin(), argument.end(), is_blank) - argument.begin());
  }
  if (delimiter.empty()) return fail(script_error("DELIMITER must be followed by a 'delimiter' character or string"));
  if (delimiter.find('\\') != std::string::npos) {
    return fail(script_error("DELIMITER cannot contain a backslash character"));
  }
  delimiter_ = std::move(delimiter);
  mark_delimiter();
  pos_ += eol == std::string_view::npos ? rest.size() : eol + 1;
  return Line::Taken;
}

Status SqlScriptSplitter::scan(bool at_end, const OnStatement& on_statement) {
  const char* b = buffer_.data();
  const std::size_t n = buffer_.size();
  while (pos_ < n) {
    switch (state_) {
      case State::Quoted: {
        // Searched for, not stepped through: quoted text is most of a table's rows.
        const auto find = [&](char c, std::size_t from, std::size_t to) {
          const void* at = std::memchr(b + from, c, to - from);
          return at ? static_cast<std::size_t>(static_cast<const char*>(at) - b) : to;
        };
        std::size_t close = find(quote_, pos_, n);
        if (backslash_escapes_ && quote_ != '`') {
          for (std::size_t slash; (slash = find('\\', pos_, close)) != close;) {
            if (slash + 1 == n && !at_end) {
              pos_ = slash;
              return {};
            }
            pos_ = std::min(slash + 2, n);
            // The quote found was the escaped one.
            if (pos_ > close) close = find(quote_, pos_, n);
          }
        }
        if (close == n) {
          pos_ = n;
        } else {
          // A doubled quote closes the text and opens it again: the same state in the end.
          pos_ = close + 1;
          state_ = State::Sql;
        }
        break;
      }
      case State::LineComment: {
        const void* nl = std::memchr(b + pos_, '\n', n - pos_);
        pos_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1 : n;
        if (nl) state_ = State::Sql;
        break;
      }
      case State::BlockComment: {
        const std::size_t close = std::string_view(b, n).find("*/", pos_);
        if (close != std::string_view::npos) {
          pos_ = close + 2;
          state_ = State::Sql;
        } else if (!at_end && b[n - 1] == '*') {
          pos_ = n - 1;
          return {};
        } else {
          pos_ = n;
        }
        break;
      }
      case State::Sql: {
        if (content_ == kNone) {
          while (pos_ < n && is_blank(b[pos_])) ++pos_;
          if (pos_ == n) break;
          if (b[pos_] == 'd' || b[pos_] == 'D') {
            auto line = take_delimiter_line(at_end);
            if (!line) return fail(line.error());
            if (*line == Line::Taken) break;
            if (*line == Line::NeedMore) return {};
          }
        } else {
          while (pos_ < n && !special_[static_cast<unsigned char>(b[pos_])]) ++pos_;
          if (pos_ == n) break;
        }
        const char c = b[pos_];
        const std::size_t left = n - pos_;
        if (c == delimiter_.front()) {
          if (left < delimiter_.size() && !at_end) return {};
          if (std::string_view(b + pos_, std::min(left, delimiter_.size())) == delimiter_) {
            if (content_ != kNone) {
              if (auto sent = emit(pos_, on_statement); !sent) return sent;
            }
            pos_ += delimiter_.size();
            break;
          }
        }
        if (c == '#') {
          state_ = State::LineComment;
          ++pos_;
          break;
        }
        if (c == '-' || c == '/') {
          if (left < 4 && !at_end) return {};
          if (c == '-' && left >= 2 && b[pos_ + 1] == '-' &&
              (left == 2 || is_blank(b[pos_ + 2]) || static_cast<unsigned char>(b[pos_ + 2]) < 0x20)) {
            state_ = State::LineComment;
            pos_ += 2;
            break;
          }
          if (c == '/' && left >= 2 && b[pos_ + 1] == '*') {
            const bool executable = (left >= 3 && b[pos_ + 2] == '!') || (left >= 4 && b[pos_ + 2] == 'M' && b[pos_ + 3] == '!');
            if (!executable) {
              state_ = State::BlockComment;
              pos_ += 2;
              break;
            }
          }
        }
        if (content_ == kNone) content_ = pos_;
        if (c == '\'' || c == '"' || c == '`') {
          state_ = State::Quoted;
          quote_ = c;
        }
        ++pos_;
        break;
      }
    }
  }
  // Only what was read of it counts: bytes waiting to be told apart may be past its end.
  if (content_ != kNone && pos_ - content_ > max_statement_) {
    return fail(too_long(line_ + static_cast<std::uint64_t>(std::count(
                                     buffer_.begin() + static_cast<std::ptrdiff_t>(counted_),
                                     buffer_.begin() + static_cast<std::ptrdiff_t>(content_), '\n'))));
  }
  return {};
}

namespace {

// The words and quoted names of the head of a statement, read one at a time.
class HeadReader {
 public:
  explicit HeadReader(std::string_view text) : text_(text) {}

  struct Token {
    enum class Kind { Word, Name, Text, Mark, End } kind = Kind::End;
    std::string value;  // a name unquoted, a word as written, a mark's one character
  };

  Token next() {
    skip_blanks_and_comments();
    if (at_ >= text_.size()) return {};
    const char c = text_[at_];
    if (c == '`' || c == '"' || c == '\'') {
      std::string value;
      for (++at_; at_ < text_.size(); ++at_) {
        if (text_[at_] == c) {
          if (at_ + 1 < text_.size() && text_[at_ + 1] == c) {
            value += c;
            ++at_;
            continue;
          }
          ++at_;
          return {c == '\'' ? Token::Kind::Text : Token::Kind::Name, std::move(value)};
        }
        if (c != '`' && text_[at_] == '\\' && at_ + 1 < text_.size()) ++at_;
        value += text_[at_];
      }
      return {};  // never closed
    }
    if (is_word_byte(c)) {
      const std::size_t start = at_;
      while (at_ < text_.size() && is_word_byte(text_[at_])) ++at_;
      return {Token::Kind::Word, std::string(text_.substr(start, at_ - start))};
    }
    ++at_;
    return {Token::Kind::Mark, std::string(1, c)};
  }

 private:
  static bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  }

  // Blanks, comments, and the frame of a versioned comment ("/*!50017 ", "*/"), whose
  // text the server reads.
  void skip_blanks_and_comments() {
    while (at_ < text_.size()) {
      const std::string_view rest = text_.substr(at_);
      if (is_blank(rest.front())) {
        ++at_;
      } else if (rest.starts_with("/*!") || rest.starts_with("/*M!")) {
        at_ += rest[2] == '!' ? 3 : 4;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      } else if (rest.starts_with("*/")) {
        at_ += 2;
      } else if (rest.starts_with("/*")) {
        const std::size_t close = rest.find("*/", 2);
        at_ = close == std::string_view::npos ? text_.size() : at_ + close + 2;
      } else if (rest.front() == '#' || (rest.starts_with("--") && (rest.size() == 2 || is_blank(rest[2])))) {
        const std::size_t eol = rest.find('\n');
        at_ = eol == std::string_view::npos ? text_.size() : at_ + eol + 1;
      } else {
        return;
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

namespace {

// The head of a statement that creates a view, trigger, procedure, function or event.
struct CreateHead {
  std::string kind;  // upper case: "VIEW", "TRIGGER", ...
  std::string name;  // quoted anew, with its database when it has one
  bool or_replace = false;
  bool if_not_exists = false;
};

std::optional<CreateHead> read_create_head(std::string_view statement) {
  using Kind = HeadReader::Token::Kind;
  constexpr std::string_view kKinds[] = {"view", "trigger", "procedure", "function", "event"};
  HeadReader reader(statement);
  auto token = reader.next();
  if (token.kind != Kind::Word || !same_letters(token.value, "create")) return std::nullopt;
  CreateHead head;
  // What may stand between CREATE and the kind: OR REPLACE, ALGORITHM=..., DEFINER=user@host,
  // SQL SECURITY ..., AGGREGATE; at most a few dozen tokens.
  std::string_view kind;
  for (int steps = 0; kind.empty(); ++steps) {
    token = reader.next();
    if (token.kind == Kind::End || steps > 32) return std::nullopt;
    if (token.kind != Kind::Word) continue;
    if (steps == 0 && same_letters(token.value, "or")) head.or_replace = true;
    // DEFINER = user@host: the user and host are names, whatever words they are.
    if (same_letters(token.value, "definer")) {
      token = reader.next();
      if (token.kind == Kind::Mark && token.value == "=") {
        reader.next();  // the user
        token = reader.next();
        if (token.kind == Kind::Mark && token.value == "@") {
          reader.next();  // the host
          continue;
        }
      }
      if (token.kind != Kind::Word) continue;
    }
    for (std::string_view k : kKinds) {
      if (same_letters(token.value, k)) kind = k;
    }
    if (kind.empty() && (same_letters(token.value, "table") || same_letters(token.value, "database") ||
                         same_letters(token.value, "index") || same_letters(token.value, "user"))) {
      return std::nullopt;
    }
  }
  token = reader.next();
  if (token.kind == Kind::Word && same_letters(token.value, "if")) {
    if (reader.next().kind != Kind::Word || reader.next().kind != Kind::Word) return std::nullopt;  // NOT EXISTS
    head.if_not_exists = true;
    token = reader.next();
  }
  if (token.kind != Kind::Word && token.kind != Kind::Name) return std::nullopt;
  head.name = clients::quote_identifier(token.value);
  // A name given with its database: "db.name", quoted or not.
  if (auto after = reader.next(); after.kind == Kind::Mark && after.value == ".") {
    const auto object = reader.next();
    if (object.kind != Kind::Word && object.kind != Kind::Name) return std::nullopt;
    head.name += "." + clients::quote_identifier(object.value);
  }
  for (char c : kind) head.kind += static_cast<char>(c - 'a' + 'A');
  return head;
}

}  // namespace

std::optional<std::string> drop_before_create(std::string_view statement) {
  const auto head = read_create_head(statement);
  if (!head) return std::nullopt;
  return fmt::format("DROP {} IF EXISTS {}", head->kind, head->name);
}

std::optional<std::string> create_or_replace(std::string_view statement) {
  const auto head = read_create_head(statement);
  if (!head || head->or_replace || head->if_not_exists) return std::nullopt;
  // The statement starts with its CREATE (the splitter hands it over from its first SQL
  // byte); anything before it, a versioned comment say, is left to the drop.
  constexpr std::string_view kCreate = "create";
  if (statement.size() <= kCreate.size() || !same_letters(statement.substr(0, kCreate.size()), kCreate) ||
      !is_blank(statement[kCreate.size()])) {
    return std::nullopt;
  }
  return fmt::format("{} OR REPLACE{}", statement.substr(0, kCreate.size()), statement.substr(kCreate.size()));
}

}  // namespace zentrix::backup
