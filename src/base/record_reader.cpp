/*
 * Turns JSON text, TOML text or a ready JSON value into one tree plus the rules for reading it,
 * and supplies the typed, checked reads that records are built from. JSON text goes through
 * DocBuilder, which fills the tree and notes repeated keys as the parser runs; TOML text is parsed
 * by toml++ and copied over by toml_to_json, which also notes where each node stood. A failed read
 * is thrown as a ReadFailure carrying a JSON pointer, which format_failure turns into text.
 * Repeated keys, positions and failures are matched by the pointer's exact spelling, so keys must
 * go through pointer_append everywhere.
 */
#include "base/record_reader.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>

namespace zentrix::base {

namespace {

// JSON has no date kind, so a TOML date or time is stored as an object with this single key.
// is_datetime looks for the same key, which lets messages say "datetime" instead of "map".
constexpr const char* kDatetimeTag = "$toml_datetime";

// For display only: a key that itself holds a dot looks the same as two nested keys afterwards, so
// the result must not be used for lookups. Array indexes come out as plain parts,
// "/servers/0/name" as "servers.0.name".
std::string pointer_to_path(const std::string& pointer) {
  // "/daemon/port" → "daemon.port"; "~1" and "~0" unescaped.
  std::string out;
  std::size_t i = 0;
  while (i < pointer.size()) {
    if (pointer[i] == '/') {
      if (!out.empty()) out += '.';
      ++i;
      continue;
    }
    // A "~" that ends the pointer has no second character to read, so it falls through and is
    // copied as it is.
    if (pointer[i] == '~' && i + 1 < pointer.size()) {
      out += pointer[i + 1] == '1' ? '/' : '~';
      i += 2;
      continue;
    }
    out += pointer[i++];
  }
  return out;
}

std::string too_deep_message() { return fmt::format("nesting deeper than {} levels", kMaxNestingDepth); }

// Builds the tree while nlohmann reads the text: keys are found through a hash per
// object (the ordered object type searches linearly, which made forty thousand keys
// take seconds), keys given twice are noted by path, and nesting is bounded before it
// can exhaust the stack of a later recursive walk.
class DocBuilder {
 public:
  explicit DocBuilder(SourceDoc& doc) : doc_(doc) {}

  // The parser calls these as it meets each value, and a false result stops it. Scalars are stored
  // at once and never stop the parse; only open() and parse_error() return false, and both set
  // error_ first.
  bool null() { return place(Json(nullptr)); }
  bool boolean(bool v) { return place(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return place(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return place(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return place(Json(v)); }
  bool string(std::string& v) { return place(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return place(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Held in the enclosing object's frame until the value arrives, when child_pointer() and put()
  // read it.
  bool key(std::string& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // One container still being filled. `value` points into the tree itself, which holds because a
  // parent gains no further element until its open child is closed, so the vector holding the
  // child does not reallocate meanwhile. `index` stays empty for arrays.
  struct Frame {
    Json* value;
    std::string pointer;
    std::string key;                                   // the object's key being read
    std::unordered_map<std::string, std::size_t> index;  // key → position in the object
  };

  // Stores a finished value where the parser stands; returns where it went.
  Json* put(Json&& v) {
    if (stack_.empty()) {
      doc_.root = std::move(v);
      return &doc_.root;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      return &f.value->back();
    }
    // Appending through the vector base skips the ordered object's own search for an equal key, so
    // `index` is all that keeps the keys unique here.
    auto& entries = static_cast<std::vector<Json::object_t::value_type>&>(f.value->get_ref<Json::object_t&>());
    // entries.size() is the position a new key is about to take. For {"a":1,"b":2,"a":3}, a gets 0
    // and b gets 1; the third member finds 0, so "/a" is noted as a duplicate and entry 0 becomes
    // 3. Positions stay valid because entries are never removed.
    auto [at, inserted] = f.index.try_emplace(f.key, entries.size());
    if (!inserted) {
      // As the plain parser does, the later value replaces the earlier one in place.
      doc_.duplicates.insert(pointer_append(f.pointer, f.key));
      entries[at->second].second = std::move(v);
      return &entries[at->second].second;
    }
    entries.emplace_back(f.key, std::move(v));
    return &entries.back().second;
  }
  bool place(Json&& v) {
    put(std::move(v));
    return true;
  }
  std::string child_pointer() const {
    if (stack_.empty()) return "";
    const Frame& f = stack_.back();
    return f.value->is_array() ? f.pointer + "/" + std::to_string(f.value->size()) : pointer_append(f.pointer, f.key);
  }
  bool open(Json&& container) {
    // The stack holds the containers already open, so 128 may be nested and the 129th is refused.
    if (stack_.size() >= kMaxNestingDepth) {
      error_ = too_deep_message();
      return false;
    }
    // Must come before put(): in an array the current size is the new element's index, and put()
    // would already have raised it by one.
    std::string pointer = child_pointer();
    Json* at = put(std::move(container));
    stack_.push_back(Frame{at, std::move(pointer), {}, {}});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  SourceDoc& doc_;
  std::vector<Frame> stack_;
  std::string error_;
};

// Thrown to leave toml_to_json's recursion from any depth; parse_toml_doc catches it and returns
// the message.
struct TooDeep {};

// Copies one node and, through recursion, all below it. The root has depth 0 and scalars count as
// well, so any node at depth 129 is refused. Each node's position is stored under the same pointer
// that a Node reading it will carry.
Json toml_to_json(const toml::node& node, const std::string& pointer, SourceDoc& doc, std::size_t depth) {
  if (depth > kMaxNestingDepth) throw TooDeep{};
  const auto& src = node.source();
  // A value that ends on another line has an end column that says nothing about its first line, so
  // it is marked one column wide: a multi-line array starting at column 8 gets end column 9.
  doc.positions[pointer] = SourcePos{src.begin.line, src.begin.column,
                                     src.end.line == src.begin.line ? src.end.column : src.begin.column + 1};
  if (auto* t = node.as_table()) {
    // A TOML table has no key twice: append without the ordered object's linear search.
    Json obj = Json::object();
    auto& entries = static_cast<std::vector<Json::object_t::value_type>&>(obj.get_ref<Json::object_t&>());
    entries.reserve(t->size());
    for (auto&& [k, v] : *t) {
      std::string key(k.str());
      Json value = toml_to_json(v, pointer_append(pointer, key), doc, depth + 1);
      entries.emplace_back(std::move(key), std::move(value));
    }
    return obj;
  }
  if (auto* a = node.as_array()) {
    Json arr = Json::array();
    std::size_t i = 0;
    for (auto&& el : *a) {
      arr.push_back(toml_to_json(el, pointer + "/" + std::to_string(i), doc, depth + 1));
      ++i;
    }
    return arr;
  }
  if (auto* s = node.as_string()) return Json(s->get());
  if (auto* i = node.as_integer()) return Json(i->get());
  if (auto* f = node.as_floating_point()) return Json(f->get());
  if (auto* b = node.as_boolean()) return Json(b->get());
  // What is left is a date, a time or a date-time, written as text by toml++'s own stream output.
  std::ostringstream os;
  if (auto* d = node.as_date()) os << *d;
  else if (auto* tm = node.as_time()) os << *tm;
  else if (auto* dt = node.as_date_time()) os << *dt;
  return Json{{kDatetimeTag, os.str()}};
}

std::string toml_snippet(std::string_view text, const SourcePos& pos) {
  std::size_t line_no = 1, start = 0;
  for (std::size_t i = 0; i < text.size() && line_no < pos.line; ++i) {
    if (text[i] == '\n') {
      ++line_no;
      start = i + 1;
    }
  }
  std::size_t end = text.find('\n', start);
  std::string line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::string num = std::to_string(pos.line);
  std::string pad(num.size(), ' ');
  std::size_t width = pos.end_column > pos.column ? pos.end_column - pos.column : 1;
  return fmt::format("{} |\n{} | {}\n{} | {}{}\n", pad, num, line, pad, std::string(pos.column > 0 ? pos.column - 1 : 0, ' '),
                     std::string(width, '^'));
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A bare or dotted key of plain characters; anything else may be part of a value.
bool plain_key(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// The key that line `line_no` assigns, with the table it stands in ("daemon.api_key" for
// `api_key = ...` under [daemon]), or the table a header line opens; empty when the line
// does not read as either with plain names.
std::string key_of_line(std::string_view text, std::size_t line_no) {
  std::string table;
  std::size_t n = 1;
  // Up to and including text.size(), so that the empty line after a final line feed is visited
  // too. The last line sets start to size + 1, which ends the loop.
  for (std::size_t start = 0; start <= text.size(); ++n) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    // Unset means the line is no header; set but empty means a header whose name is not plain. The
    // second case still clears `table` below, so later keys are not credited to the table before
    // it.
    std::optional<std::string_view> header;
    if (line.starts_with('[')) {
      std::string_view name = line;
      while (name.starts_with('[')) name.remove_prefix(1);
      const auto close = name.find(']');
      name = close == std::string_view::npos ? std::string_view{} : trimmed(name.substr(0, close));
      header = plain_key(name) ? name : std::string_view{};
    }
    // Checked before `table` is updated, and a header on the wanted line answers with its own name
    // rather than a key inside it.
    if (n == line_no) {
      if (header) return std::string(*header);
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) return {};
      const std::string_view key = trimmed(line.substr(0, eq));
      if (!plain_key(key)) return {};
      return table.empty() ? std::string(key) : table + "." + std::string(key);
    }
    if (header) table = std::string(*header);
  }
  return {};
}

// The size check keeps a table that merely contains the tag among other keys a map.
bool is_datetime(const Json& v) { return v.is_object() && v.size() == 1 && v.contains(kDatetimeTag); }

}  // namespace

// Without the escapes a key holding "/" would read as two levels: "a/b" under "/x" gives
// "/x/a~1b", distinct from "/x/a/b". Array indexes need no escaping and are appended directly by
// the callers.
std::string pointer_append(const std::string& pointer, std::string_view key) {
  std::string out = pointer + "/";
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Text fails here only for bad syntax or depth. A repeated key still parses, and fails later, when
// read_record meets a field listed in `duplicates`.
ReadResult<SourceDoc> parse_json_doc(std::string_view text) {
  SourceDoc doc;
  DocBuilder builder(doc);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(builder.error());
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return doc;
}

ReadResult<SourceDoc> parse_toml_doc(std::string_view text, Quoting quoting) {
  // A UTF-8 byte order mark is dropped before the copy, so that doc.text begins with the first
  // real character and snippet columns line up with it.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  SourceDoc doc;
  doc.from_toml = true;
  // Surplus values in a record's array form are ignored for TOML, whereas the default kept by JSON
  // documents refuses them.
  doc.strict_length = false;
  doc.quoting = quoting;
  // Kept in the document because a snippet may be cut from it long after parsing, when a read
  // fails.
  doc.text = std::string(text);
  toml::table table;
  try {
    table = toml::parse(doc.text);
  } catch (const toml::parse_error& err) {
    // A syntax error is a point rather than a range, so the end is set one column on, for a single
    // caret.
    SourcePos pos{err.source().begin.line, err.source().begin.column, err.source().begin.column + 1};
    if (quoting == Quoting::PositionsOnly) {
      // The parser's own description quotes the text it stopped at: left out.
      const std::string key = key_of_line(doc.text, pos.line);
      return std::unexpected(fmt::format("TOML parse error at line {}, column {}\n{}", pos.line, pos.column,
                                         key.empty() ? std::string("not valid TOML")
                                                     : fmt::format("not valid TOML (in `{}`)", key)));
    }
    return std::unexpected(fmt::format("TOML parse error at line {}, column {}\n{}{}", pos.line, pos.column,
                                       toml_snippet(doc.text, pos), err.description()));
  }
  try {
    doc.root = toml_to_json(table, "", doc, 0);
  } catch (const TooDeep&) {
    return std::unexpected(too_deep_message());
  }
  return doc;
}

// Everything else keeps its default: messages quote values, surplus array values are refused, and
// failures carry a path but no line.
SourceDoc wrap_json(Json value) {
  SourceDoc doc;
  doc.root = std::move(value);
  return doc;
}

// Puts position, optional snippet, message and path together for TOML; other documents have no
// positions and get only message and path, as in "invalid type: null, expected a string (in
// `daemon.host`)". A failure at the root has an empty path and gets no suffix.
std::string format_failure(const SourceDoc& doc, const ReadFailure& failure) {
  std::string path = pointer_to_path(failure.pointer);
  if (doc.from_toml) {
    // Point at the value itself, or at its table when the value has no position.
    std::string ptr = failure.pointer;
    auto it = doc.positions.find(ptr);
    // Drops one trailing part per turn, "/daemon/port" to "/daemon" to "", the root. This ends
    // only because a non-empty pointer starts with "/"; without a slash, substr would return the
    // same text again and again.
    while (it == doc.positions.end() && !ptr.empty()) {
      ptr = ptr.substr(0, ptr.rfind('/'));
      it = doc.positions.find(ptr);
    }
    SourcePos pos = it != doc.positions.end() ? it->second : SourcePos{1, 1, 2};
    // Lines count from 1, so 0 means the parser gave no position; the start of the text stands in.
    if (pos.line == 0) pos = SourcePos{1, 1, 2};
    std::string out = fmt::format("TOML parse error at line {}, column {}\n{}{}", pos.line, pos.column,
                                  doc.quoting == Quoting::Values ? toml_snippet(doc.text, pos) : std::string(),
                                  failure.message);
    if (!path.empty()) out += fmt::format(" (in `{}`)", path);
    return out;
  }
  if (path.empty()) return failure.message;
  return fmt::format("{} (in `{}`)", failure.message, path);
}

// Only read_doc turns this exception into a result, so Node reads have to run inside the callable
// given to it. The failure is placed at this node, which decides the line and path shown.
void Node::fail(std::string message) const { throw ReadFailure{pointer_, std::move(message)}; }

void Node::type_error(std::string_view expected) const {
  fail(fmt::format("invalid type: {}, expected {}", describe(), expected));
}

std::string Node::describe() const {
  const Json& v = *value_;
  // Has to come first, since a datetime is stored as an object and would otherwise be named "map".
  if (is_datetime(v)) return "datetime";
  // Names just the kind of each scalar that the second switch would quote. A new kind that prints
  // its value there needs a case here too, or PositionsOnly documents would show it.
  if (doc_->quoting == Quoting::PositionsOnly) {
    switch (v.type()) {
      case Json::value_t::boolean: return "boolean";
      case Json::value_t::string: return "string";
      case Json::value_t::number_integer:
      case Json::value_t::number_unsigned: return "integer";
      case Json::value_t::number_float: return "floating point";
      default: break;  // the kinds below quote nothing
    }
  }
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // dump() keeps the fraction of a whole number, so 5.0 is shown as `5.0` and not like the
    // integer 5.
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string Node::text() const {
  if (!value_->is_string()) type_error("a string");
  return value_->get<std::string>();
}

bool Node::boolean() const {
  if (!value_->is_boolean()) type_error("a boolean");
  return value_->get<bool>();
}

// Integers arrive in two kinds: the JSON parser stores non-negative ones as unsigned, while TOML
// ones are all signed, so both branches are needed. With max 65535, 65535 passes and 65536 fails
// in either. Floating point values are refused, even 5.0.
std::uint64_t Node::unsigned_int(std::uint64_t max, std::string_view expected) const {
  const Json& v = *value_;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > max) type_error(expected);
    return n;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast, because -1 would turn into 18446744073709551615 and pass
    // when max is UINT64_MAX.
    if (n < 0 || static_cast<std::uint64_t>(n) > max) type_error(expected);
    return static_cast<std::uint64_t>(n);
  }
  type_error(expected);
}

std::int64_t Node::i64() const {
  const Json& v = *value_;
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // Anything above 9223372036854775807 would turn negative in the cast.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) type_error("i64");
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  type_error("i64");
}

// Integers are accepted as well; beyond 2^53 they may be rounded to the nearest double.
double Node::number() const {
  if (!value_->is_number()) type_error("f64");
  return value_->get<double>();
}

// Only an explicit null gives an absent value. A key left out never reaches this, and the record
// keeps its starting value.
std::optional<std::string> Node::optional_text() const {
  if (value_->is_null()) return std::nullopt;
  return text();
}

std::optional<std::uint64_t> Node::optional_u64() const {
  if (value_->is_null()) return std::nullopt;
  return u64();
}

// One element of another type fails the whole list, and the message names it by index, such as
// `tags.1`.
std::vector<std::string> Node::text_list() const {
  std::vector<std::string> out;
  for_each_element([&](const Node& el) { out.push_back(el.text()); });
  return out;
}

namespace {
// "`a` or `b`" for two words, "one of `a`, `b`, `c`" for more.
std::string expected_words(std::span<const std::string_view> words) {
  if (words.size() == 2) return fmt::format("`{}` or `{}`", words[0], words[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < words.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", words[i]);
  return out;
}
}  // namespace

// The match is exact, case included. The index follows the order of `words`, so a caller mapping
// it to an enumeration must keep both in the same order.
std::size_t Node::variant(std::span<const std::string_view> words) const {
  if (!value_->is_string()) type_error(expected_words(words));
  const std::string s = value_->get<std::string>();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == s) return i;
  }
  // The word found is left out here because it is a value from the document; only the accepted
  // words are named.
  if (doc_->quoting == Quoting::PositionsOnly) fail(fmt::format("unknown variant, expected {}", expected_words(words)));
  fail(fmt::format("unknown variant `{}`, expected {}", s, expected_words(words)));
}

}  // namespace zentrix::base
