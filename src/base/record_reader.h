#pragma once

// The strict reader shared by every stored or received record (TOML files, JSON
// bodies, GUI arguments). One set of rules everywhere:
//   - a missing key takes the record's default,
//   - an unknown key is skipped with its value, except in a document read with
//     known_keys_only (a body that changes stored settings), where it fails with
//     "unknown field `k`": a misspelt setting must not read as saved,
//   - a key given twice fails with "duplicate field `k`",
//   - a value of the wrong type or out of range fails with "invalid type: {}, expected {}",
//   - an enumeration word outside its set fails with "unknown variant `{}`, expected {}",
//   - a record may also be given as an array of its values in field order,
//   - nesting deeper than kMaxNestingDepth is refused.
// TOML documents and JSON texts are both brought to one JSON tree first; the tree
// remembers where each TOML value stood so that messages can point at it.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fwd.h"

namespace zentrix::base {

// Tables, objects and arrays nested deeper than this are refused by both parsers; no
// record we read comes near it.
inline constexpr std::size_t kMaxNestingDepth = 128;

struct SourcePos {
  std::size_t line = 0;    // 1-based
  std::size_t column = 0;  // 1-based
  std::size_t end_column = 0;
};

// Whether messages may quote the text they fail on. A text that may hold secrets (the
// configuration, with its passwords and keys) is read with PositionsOnly: its messages
// name the line, the column and the key, never a value, since they reach logs and screens.
enum class Quoting { Values, PositionsOnly };

struct SourceDoc {
  Json root;
  bool from_toml = false;
  Quoting quoting = Quoting::Values;
  bool strict_length = true;  // JSON refuses surplus array-form values, TOML ignores them
  bool known_keys_only = false;  // an unknown key fails rather than being skipped
  std::string text;           // the TOML source, for error snippets
  std::unordered_set<std::string> duplicates;          // pointers of keys given twice
  std::unordered_map<std::string, SourcePos> positions;  // pointer → TOML position
};

[[nodiscard]] ReadResult<SourceDoc> parse_json_doc(std::string_view text);
[[nodiscard]] ReadResult<SourceDoc> parse_toml_doc(std::string_view text, Quoting quoting = Quoting::Values);
// An already parsed value (GUI command arguments): duplicates are already gone.
[[nodiscard]] SourceDoc wrap_json(Json value);

// Thrown inside a read and turned into the message by read_doc(); never escapes it.
struct ReadFailure {
  std::string pointer;
  std::string message;
};

class Node {
 public:
  Node(const SourceDoc& doc, const Json& value, std::string pointer)
      : doc_(&doc), value_(&value), pointer_(std::move(pointer)) {}

  const Json& json() const { return *value_; }
  const std::string& pointer() const { return pointer_; }
  const SourceDoc& doc() const { return *doc_; }
  bool is_null() const { return value_->is_null(); }

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void type_error(std::string_view expected) const;
  // How the value is named in messages: `string "x"`, `integer \`5\``, `map`, ...; only
  // the kind ("string", "integer") when the document's values are not quoted.
  std::string describe() const;

  std::string text() const;
  bool boolean() const;
  std::uint64_t unsigned_int(std::uint64_t max, std::string_view expected) const;
  std::uint16_t u16() const { return static_cast<std::uint16_t>(unsigned_int(65535, "u16")); }
  std::uint32_t u32() const { return static_cast<std::uint32_t>(unsigned_int(4294967295u, "u32")); }
  std::uint64_t u64() const { return unsigned_int(UINT64_MAX, "u64"); }
  std::int64_t i64() const;
  double number() const;
  std::optional<std::string> optional_text() const;  // JSON null → absent
  std::optional<std::uint64_t> optional_u64() const;
  std::vector<std::string> text_list() const;
  // One of the accepted lower-case words, by index into `words`.
  std::size_t variant(std::span<const std::string_view> words) const;

  // Members of a table/object in document order, or elements of an array.
  template <class F>
  void for_each_member(F&& f) const;
  template <class F>
  void for_each_element(F&& f) const;

 private:
  const SourceDoc* doc_;
  const Json* value_;
  std::string pointer_;
};

std::string pointer_append(const std::string& pointer, std::string_view key);

template <class R>
struct Field {
  std::string_view key;
  void (*read)(R&, const Node&);
};

// Reads a record from a table/object or from the array of its values. `start` holds the
// values that keys not given keep.
template <class R>
R read_record(const Node& node, std::string_view struct_name, R start, std::initializer_list<Field<R>> fields) {
  const Json& v = node.json();
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      bool known = false;
      for (const auto& f : fields) {
        if (f.key == key) {
          std::string ptr = pointer_append(node.pointer(), key);
          if (node.doc().duplicates.contains(ptr)) node.fail("duplicate field `" + key + "`");
          f.read(start, Node(node.doc(), it.value(), std::move(ptr)));
          known = true;
          break;
        }
      }
      if (!known && node.doc().known_keys_only) node.fail("unknown field `" + key + "`");
    }
    return start;
  }
  if (v.is_array()) {
    if (v.size() > fields.size() && node.doc().strict_length) {
      node.fail("invalid length " + std::to_string(v.size()) + ", expected " + std::string(struct_name) + " with " +
                std::to_string(fields.size()) + " elements");
    }
    std::size_t i = 0;
    for (const auto& f : fields) {
      if (i >= v.size()) break;
      f.read(start, Node(node.doc(), v[i], node.pointer() + "/" + std::to_string(i)));
      ++i;
    }
    return start;
  }
  node.type_error(struct_name);
}

template <class F>
void Node::for_each_member(F&& f) const {
  if (!value_->is_object()) type_error("a map");
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    std::string ptr = pointer_append(pointer_, it.key());
    f(it.key(), Node(*doc_, it.value(), std::move(ptr)));
  }
}

template <class F>
void Node::for_each_element(F&& f) const {
  if (!value_->is_array()) type_error("a sequence");
  std::size_t i = 0;
  for (const auto& el : *value_) {
    f(Node(*doc_, el, pointer_ + "/" + std::to_string(i)));
    ++i;
  }
}

// Runs `read` on the document's root and turns a failure into the reader's message
// (with the TOML position first for TOML documents).
std::string format_failure(const SourceDoc& doc, const ReadFailure& failure);

template <class T, class F>
ReadResult<T> read_doc(const SourceDoc& doc, F&& read) {
  try {
    return read(Node(doc, doc.root, ""));
  } catch (const ReadFailure& failure) {
    return std::unexpected(format_failure(doc, failure));
  }
}

}  // namespace zentrix::base
