#pragma once

// Firestore's typed values ({"stringValue": "x"}, {"integerValue": "42"}, ...), the
// builders and readers of plain values, and the envelopes documents arrive in.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_reader.h"
#include "error/app_error.h"

namespace zentrix::firestore {

// A typed value: a JSON object with one key naming the type.
using Value = base::Json;
// Field name → typed value.
using FieldMap = base::Json;

[[nodiscard]] Value string_value(std::string_view text);
[[nodiscard]] Value integer_value(std::int64_t n);
[[nodiscard]] Value bool_value(bool b);
[[nodiscard]] Value timestamp_value(std::string_view time_text);
[[nodiscard]] Value map_value(FieldMap fields);
[[nodiscard]] Value array_value(std::vector<Value> values);

// Strict readers: FirestoreQuery errors ("Expected stringValue", ...).
[[nodiscard]] Result<std::string> get_string_value(const Value& v);
[[nodiscard]] Result<std::int64_t> get_integer_value(const Value& v);
[[nodiscard]] Result<bool> get_bool_value(const Value& v);
[[nodiscard]] Result<std::reference_wrapper<const FieldMap>> get_map_fields(const Value& v);
[[nodiscard]] Result<std::string> get_timestamp_value(const Value& v);

// A field of a map, or nullptr when the map is not an object or lacks it.
[[nodiscard]] const Value* field(const FieldMap& fields, std::string_view name);

// Lenient readers of a looked-up field (nullptr when absent).
[[nodiscard]] std::optional<std::string> opt_string_value(const Value* v);
[[nodiscard]] std::optional<std::string> opt_timestamp_value(const Value* v);
[[nodiscard]] std::optional<std::int64_t> opt_integer_value(const Value* v);
[[nodiscard]] bool bool_field_or_false(const FieldMap* fields, std::string_view name);

// A decimal integer with an optional sign and nothing else, within 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_integer_text(std::string_view text);

// The time text every writer stores: UTC, "+00:00", 0/3/6/9 fraction digits.
[[nodiscard]] std::string now_text();

struct FirestoreDocument {
  std::string name;
  FieldMap fields = FieldMap::object();
  // The service's version stamp of the document, used as a write precondition.
  std::optional<std::string> update_time;

  // The part of `name` after its last "/".
  [[nodiscard]] std::string id() const;
};

// The three answers of the REST API. An error is the parser's text.
[[nodiscard]] base::ReadResult<FirestoreDocument> parse_document(std::string_view text);
// ListDocumentsResponse: its `documents`.
[[nodiscard]] base::ReadResult<std::vector<FirestoreDocument>> parse_list_response(std::string_view text);
// The array of RunQueryResponse elements: the documents of the elements that carry one.
[[nodiscard]] base::ReadResult<std::vector<FirestoreDocument>> parse_query_response(std::string_view text);

}  // namespace zentrix::firestore
