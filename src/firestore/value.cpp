/*
 * Builds and reads Firestore's typed JSON values and parses the service's answers into documents.
 * The builders wrap a plain value under its type key, the get_ readers unwrap it or return a query
 * error, and the opt_ readers call those and turn an absent field or an error into an empty
 * optional. The parse functions share parse_with, which catches what the nested readers throw and
 * returns it as an error text. field and get_map_fields hand out pointers and references into the
 * JSON they are given, so that JSON has to outlive their results.
 */
#include "firestore/value.h"

#include <charconv>
#include <limits>

#include "base/time_text.h"

namespace zentrix::firestore {

namespace {

AppError query_error(const char* message) { return AppError::firestore_query(message); }

// The payload under `key` when `v` is an object that has it.
const Value* payload(const Value& v, const char* key) {
  // Null stands both for a value that is no object and for one of another type, so callers report
  // the two alike.
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// Signed and unsigned numbers are separate kinds here. An unsigned one above 9223372036854775807
// gives nothing instead of wrapping to a negative, and a fraction such as 1.5 is neither kind and
// gives nothing too.
std::optional<std::int64_t> integer_of_number(const Value& p) {
  if (p.is_number_integer() && !p.is_number_unsigned()) return p.get<std::int64_t>();
  if (p.is_number_unsigned()) {
    auto u = p.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Thrown for faults in the envelope around the documents. Its message becomes the error as it
// stands, while a base::ReadFailure has to be formatted against the document.
struct ParseError {
  std::string message;
};

[[noreturn]] void parse_fail(std::string message) { throw ParseError{std::move(message)}; }

// The parsed object shows one entry for a repeated key, so repeats are looked up in the set kept
// beside it, by position: pointer "/2" and key "document" ask for "/2/document".
void check_duplicates(const base::SourceDoc& doc, const std::string& pointer, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    if (doc.duplicates.contains(base::pointer_append(pointer, key))) parse_fail(std::string("duplicate field `") + key + "`");
  }
}

FirestoreDocument read_document(const base::Node& node) {
  if (!node.json().is_object()) node.type_error("a document object");
  using F = base::Field<FirestoreDocument>;
  FirestoreDocument out = base::read_record<FirestoreDocument>(
      node, "struct Document", FirestoreDocument{},
      {
          F{"name", [](FirestoreDocument& d, const base::Node& v) { d.name = v.text(); }},
          F{"fields",
            [](FirestoreDocument& d, const base::Node& v) {
              // Only the outer shape is checked. The typed values inside are stored unread, and a
              // malformed one shows when a get_ or opt_ reader meets it.
              if (!v.json().is_object()) v.type_error("a map");
              d.fields = v.json();
            }},
      });
  // The version stamp only guards later writes: one that is not a text is ignored, not refused.
  const auto& j = node.json();
  if (auto it = j.find("updateTime"); it != j.end() && it->is_string()) out.update_time = it->get<std::string>();
  return out;
}

// `pointer` has to be the position of `j` within `doc`, such as "/documents/3" for the fourth
// entry of a list, since the node carries it along.
FirestoreDocument read_document(const base::SourceDoc& doc, const base::Json& j, const std::string& pointer) {
  return read_document(base::Node(doc, j, pointer));
}

template <class T, class F>
base::ReadResult<T> parse_with(std::string_view text, F&& read) {
  auto doc = base::parse_json_doc(text);
  if (!doc) return std::unexpected(doc.error());
  // `doc` is declared outside the try because the second handler still needs it to format the
  // failure.
  try {
    return read(*doc);
  } catch (const ParseError& e) {
    return std::unexpected(e.message);
  } catch (const base::ReadFailure& failure) {
    return std::unexpected(base::format_failure(*doc, failure));
  }
}

}  // namespace

Value string_value(std::string_view text) { return Value{{"stringValue", std::string(text)}}; }

// Sent as text because a JSON reader that keeps numbers as doubles loses exactness above
// 9007199254740992.
Value integer_value(std::int64_t n) { return Value{{"integerValue", std::to_string(n)}}; }

Value bool_value(bool b) { return Value{{"booleanValue", b}}; }

// The text goes in unchecked, so the caller has to pass a valid RFC 3339 time, as now_text does.
Value timestamp_value(std::string_view time_text) { return Value{{"timestampValue", std::string(time_text)}}; }

Value map_value(FieldMap fields) {
  // A null or other non-object argument becomes an empty map, so `fields` is an object in each
  // result.
  if (!fields.is_object()) fields = FieldMap::object();
  Value inner = Value::object();
  inner["fields"] = std::move(fields);
  return Value{{"mapValue", std::move(inner)}};
}

Value array_value(std::vector<Value> values) {
  // Made an array explicitly, so that an empty vector gives an empty list and not null.
  Value list = Value::array();
  for (auto& v : values) list.push_back(std::move(v));
  Value inner = Value::object();
  inner["values"] = std::move(list);
  return Value{{"arrayValue", std::move(inner)}};
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no plus, and no minus for an unsigned
  // type.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Refuses what may follow a sign or a number, such as "+-5" or "12 ".
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Catches a magnitude beyond 64 unsigned bits; the signed limits are tested below.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // kMax + 1 is 9223372036854775808, the magnitude of the smallest int64. No positive int64 can
    // hold it, so that one case returns the minimum directly instead of negating a cast.
    // "-9223372036854775808" is accepted, and one further down gives nothing.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

Result<std::string> get_string_value(const Value& v) {
  const Value* p = payload(v, "stringValue");
  if (p == nullptr || !p->is_string()) return fail(query_error("Expected stringValue"));
  return p->get<std::string>();
}

Result<std::int64_t> get_integer_value(const Value& v) {
  const Value* p = payload(v, "integerValue");
  if (p == nullptr) return fail(query_error("Expected integerValue"));
  // Takes the service's text form and also a bare JSON number. "Expected" means the type key is
  // missing, "Invalid" that its content is no 64-bit integer.
  std::optional<std::int64_t> n = p->is_string() ? parse_integer_text(p->get_ref<const std::string&>()) : integer_of_number(*p);
  if (!n) return fail(query_error("Invalid integerValue"));
  return *n;
}

Result<bool> get_bool_value(const Value& v) {
  const Value* p = payload(v, "booleanValue");
  if (p == nullptr || !p->is_boolean()) return fail(query_error("Expected booleanValue"));
  return p->get<bool>();
}

// The reference points into `v` and is good only as long as `v` is. For an empty map it points to
// a static object, so a caller need not treat that case apart.
Result<std::reference_wrapper<const FieldMap>> get_map_fields(const Value& v) {
  // The service leaves `fields` out of an empty map: `{"mapValue": {}}`.
  static const FieldMap kEmptyMap = FieldMap::object();
  const Value* p = payload(v, "mapValue");
  if (p == nullptr || !p->is_object()) return fail(query_error("Expected mapValue"));
  const Value* fields = payload(*p, "fields");
  if (fields == nullptr) return std::cref(kEmptyMap);
  if (!fields->is_object()) return fail(query_error("Expected mapValue with fields"));
  return std::cref(*fields);
}

Result<std::string> get_timestamp_value(const Value& v) {
  const Value* p = payload(v, "timestampValue");
  if (p == nullptr || !p->is_string()) return fail(query_error("Expected timestampValue"));
  return p->get<std::string>();
}

const Value* field(const FieldMap& fields, std::string_view name) {
  if (!fields.is_object()) return nullptr;
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &*it;
}

std::optional<std::string> opt_string_value(const Value* v) {
  if (v == nullptr) return std::nullopt;
  auto s = get_string_value(*v);
  return s ? std::optional(*s) : std::nullopt;
}

std::optional<std::string> opt_timestamp_value(const Value* v) {
  if (v == nullptr) return std::nullopt;
  auto s = get_timestamp_value(*v);
  return s ? std::optional(*s) : std::nullopt;
}

std::optional<std::int64_t> opt_integer_value(const Value* v) {
  if (v == nullptr) return std::nullopt;
  auto n = get_integer_value(*v);
  return n ? std::optional(*n) : std::nullopt;
}

bool bool_field_or_false(const FieldMap* fields, std::string_view name) {
  if (fields == nullptr) return false;
  const Value* v = field(*fields, name);
  if (v == nullptr) return false;
  auto b = get_bool_value(*v);
  // `b` alone only says that the read worked; `*b` is the flag. A stringValue of "true" fails the
  // read and so counts as false.
  return b && *b;
}

std::string now_text() { return base::now_rfc3339(base::TimeSuffix::Offset); }

// "a/b/c" gives "c". A name without a slash is returned whole, and one that ends in a slash gives
// an empty id.
std::string FirestoreDocument::id() const {
  auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

base::ReadResult<FirestoreDocument> parse_document(std::string_view text) {
  return parse_with<FirestoreDocument>(text, [](const base::SourceDoc& doc) { return read_document(doc, doc.root, ""); });
}

base::ReadResult<std::vector<FirestoreDocument>> parse_list_response(std::string_view text) {
  return parse_with<std::vector<FirestoreDocument>>(text, [](const base::SourceDoc& doc) {
    if (!doc.root.is_object()) parse_fail("invalid type: expected a list answer object");
    check_duplicates(doc, "", {"documents"});
    std::vector<FirestoreDocument> out;
    auto it = doc.root.find("documents");
    // Firestore answers `{}` for an empty collection, so a missing key is an empty list and not an
    // error.
    if (it == doc.root.end()) return out;
    if (!it->is_array()) parse_fail("invalid type: `documents` is not a sequence");
    for (std::size_t i = 0; i < it->size(); ++i) {
      // A document that cannot be read throws out of the loop, so the whole list fails rather than
      // coming back shorter.
      out.push_back(read_document(doc, (*it)[i], "/documents/" + std::to_string(i)));
    }
    return out;
  });
}

base::ReadResult<std::vector<FirestoreDocument>> parse_query_response(std::string_view text) {
  return parse_with<std::vector<FirestoreDocument>>(text, [](const base::SourceDoc& doc) {
    if (!doc.root.is_array()) parse_fail("invalid type: expected a sequence of query answers");
    std::vector<FirestoreDocument> out;
    for (std::size_t i = 0; i < doc.root.size(); ++i) {
      const auto& element = doc.root[i];
      const std::string pointer = "/" + std::to_string(i);
      if (!element.is_object()) parse_fail("invalid type: expected a query answer object at " + pointer);
      check_duplicates(doc, pointer, {"document"});
      auto it = element.find("document");
      // An element may carry only a read time. Skipping it makes the result shorter than the
      // array: documents in elements 0 and 2 of three come back as entries 0 and 1, while errors
      // still name the place in the array.
      if (it == element.end() || it->is_null()) continue;
      out.push_back(read_document(doc, *it, pointer + "/document"));
    }
    return out;
  });
}

}  // namespace zentrix::firestore
