/*
 * Pins down how Firestore values look as JSON text and how service responses are read back.
 * Builders are checked through dump(), so key order and spacing count too. Strict readers return a
 * value or an error that says which kind was expected, while lenient ones take a pointer or a
 * field name and turn a missing or mismatched field into nullopt or false. The envelope tests
 * parse whole document, list and query bodies, and the last test replays stored inputs through the
 * fuzz entry point.
 */
#include "firestore/value.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_env.h"

// Declared outside the namespaces on purpose: inside them it would name a different function, and
// the link would fail.
int fuzz_firestore_envelopes(const std::uint8_t* data, std::size_t size);

namespace zentrix::firestore {
namespace {

Value wire(std::string_view text) { return Value::parse(text); }

// Integers go out as decimal strings, so both ends of the int64 range keep every digit; a JSON
// reader that holds numbers as doubles is exact only up to 2^53. Timestamp text passes through
// unvalidated.
TEST(FirestoreValue, BuildersWriteTheWireForms) {
  struct Case {
    Value built;
    const char* wire;
  };
  std::vector<Value> two;
  two.push_back(string_value("a"));
  two.push_back(integer_value(1));
  FieldMap inner = FieldMap::object();
  inner["x"] = bool_value(true);
  const std::vector<Case> cases = {
      {string_value("héllo \"q\""), R"({"stringValue":"héllo \"q\""})"},
      {integer_value(0), R"({"integerValue":"0"})"},
      {integer_value(-42), R"({"integerValue":"-42"})"},
      {integer_value(std::numeric_limits<std::int64_t>::max()), R"({"integerValue":"9223372036854775807"})"},
      {integer_value(std::numeric_limits<std::int64_t>::min()), R"({"integerValue":"-9223372036854775808"})"},
      {bool_value(false), R"({"booleanValue":false})"},
      {timestamp_value("not checked"), R"({"timestampValue":"not checked"})"},
      {map_value(FieldMap::object()), R"({"mapValue":{"fields":{}}})"},
      {map_value(inner), R"({"mapValue":{"fields":{"x":{"booleanValue":true}}}})"},
      {array_value({}), R"({"arrayValue":{"values":[]}})"},
      {array_value(two), R"({"arrayValue":{"values":[{"stringValue":"a"},{"integerValue":"1"}]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built.dump(), c.wire);
}

TEST(FirestoreValue, StrictReaders) {
  auto err = [](const char* m) { return AppError::firestore_query(m); };
  EXPECT_EQ(get_string_value(wire(R"({"stringValue":"x"})")), "x");
  // The right key with the wrong JSON type, another kind's key, a bare string and null all give
  // the same error.
  for (const char* bad : {R"({"stringValue":5})", R"({"integerValue":"5"})", "\"x\"", "null"}) {
    EXPECT_EQ(get_string_value(wire(bad)).error(), err("Expected stringValue")) << bad;
  }

  // A row sets either `expected` or `error`: the loop reads `error` only when `expected` is empty.
  struct IntCase {
    const char* value;
    std::optional<std::int64_t> expected;
    const char* error;
  };
  // Both a string and a JSON integer are accepted, but the whole text must be a decimal number
  // within int64. 9223372036854775808 is one past the maximum and fails in both forms. Bad content
  // under the right key is "Invalid"; a missing key is "Expected".
  const std::vector<IntCase> ints = {
      {R"({"integerValue":"42"})", 42, nullptr},
      {R"({"integerValue":42})", 42, nullptr},
      {R"({"integerValue":"+7"})", 7, nullptr},
      {R"({"integerValue":"-9223372036854775808"})", std::numeric_limits<std::int64_t>::min(), nullptr},
      {R"({"integerValue":"9223372036854775808"})", std::nullopt, "Invalid integerValue"},
      {R"({"integerValue":9223372036854775808})", std::nullopt, "Invalid integerValue"},
      {R"({"integerValue":"4.2"})", std::nullopt, "Invalid integerValue"},
      {R"({"integerValue":4.2})", std::nullopt, "Invalid integerValue"},
      {R"({"integerValue":" 4"})", std::nullopt, "Invalid integerValue"},
      {R"({"integerValue":"1e3"})", std::nullopt, "Invalid integerValue"},
      {R"({"integerValue":"-"})", std::nullopt, "Invalid integerValue"},
      {R"({"integerValue":""})", std::nullopt, "Invalid integerValue"},
      {R"({"integerValue":true})", std::nullopt, "Invalid integerValue"},
      {R"({"stringValue":"42"})", std::nullopt, "Expected integerValue"},
      {"[]", std::nullopt, "Expected integerValue"},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.value);
    auto got = get_integer_value(wire(c.value));
    if (c.expected) {
      EXPECT_EQ(got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), err(c.error));
    }
    // A null pointer stands for an absent field.
    EXPECT_EQ(opt_integer_value(nullptr), std::nullopt);
    // The lenient reader must agree with the strict one on every row, with either error becoming
    // nullopt. It takes a pointer, so the parsed value needs a name.
    const Value v = wire(c.value);
    EXPECT_EQ(opt_integer_value(&v), c.expected);
  }

  EXPECT_EQ(get_bool_value(wire(R"({"booleanValue":true})")), true);
  // Unlike integers, booleans have no string form: "true" in quotes is refused.
  EXPECT_EQ(get_bool_value(wire(R"({"booleanValue":"true"})")).error(), err("Expected booleanValue"));
  EXPECT_EQ(get_timestamp_value(wire(R"({"timestampValue":"2025-03-01T08:15:30Z"})")), "2025-03-01T08:15:30Z");
  EXPECT_EQ(get_timestamp_value(wire(R"({"stringValue":"2025"})")).error(), err("Expected timestampValue"));

  // An empty map comes without `fields`, as the service writes it.
  const Value bare_map = wire(R"({"mapValue":{}})");
  ASSERT_TRUE(get_map_fields(bare_map));
  EXPECT_TRUE(get_map_fields(bare_map)->get().empty());
  EXPECT_EQ(get_map_fields(wire(R"({"mapValue":"x"})")).error(), err("Expected mapValue"));
  // An empty array is not taken for an empty map; `fields`, when present, has to be an object.
  EXPECT_EQ(get_map_fields(wire(R"({"mapValue":{"fields":[]}})")).error(), err("Expected mapValue with fields"));
  const Value empty_map = wire(R"({"mapValue":{"fields":{}}})");
  // The result wraps a reference, so the parsed value stays in a variable while it is read.
  auto empty = get_map_fields(empty_map);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->get().empty());
  EXPECT_EQ(err("Expected stringValue").to_string(), "Firestore query error: Expected stringValue");
}

TEST(FirestoreValue, LenientReaders) {
  // "t" and "ts" hold the same text under different kinds, which shows that the key decides and
  // not the look of the text. "n" has the right key but no digits.
  const FieldMap fields = wire(R"({
    "s": {"stringValue": "text"}, "t": {"timestampValue": "2025-01-01T00:00:00+00:00"},
    "ts": {"stringValue": "2025-01-01T00:00:00+00:00"}, "n": {"integerValue": "abc"},
    "yes": {"booleanValue": true}, "no": {"booleanValue": false}, "quoted": {"booleanValue": "true"}})");
  EXPECT_EQ(opt_string_value(field(fields, "s")), "text");
  EXPECT_EQ(opt_string_value(field(fields, "t")), std::nullopt);
  EXPECT_EQ(opt_string_value(field(fields, "missing")), std::nullopt);
  EXPECT_EQ(opt_timestamp_value(field(fields, "t")), "2025-01-01T00:00:00+00:00");
  EXPECT_EQ(opt_timestamp_value(field(fields, "ts")), std::nullopt);
  EXPECT_EQ(opt_integer_value(field(fields, "n")), std::nullopt);
  EXPECT_TRUE(bool_field_or_false(&fields, "yes"));
  for (const char* name : {"no", "quoted", "s", "missing"}) EXPECT_FALSE(bool_field_or_false(&fields, name)) << name;
  EXPECT_FALSE(bool_field_or_false(nullptr, "yes"));
}

// Index 10 is the character right after the ten of YYYY-MM-DD. The offset is spelled +00:00, not
// Z.
TEST(FirestoreValue, NowTextIsUtcWithOffset) {
  const std::string now = now_text();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(now[10], 'T');
}

TEST(FirestoreEnvelope, Documents) {
  auto doc = parse_document(R"({"name":"projects/p/databases/(default)/documents/hospital/H1/alerts/a1",
    "fields":{"k":{"stringValue":"v"}},"createTime":"x","updateTime":"2025-01-01T00:00:00.123456Z"})");
  ASSERT_TRUE(doc) << doc.error();
  // The id is the part of the name after the last slash.
  EXPECT_EQ(doc->id(), "a1");
  EXPECT_EQ(opt_string_value(field(doc->fields, "k")), "v");
  EXPECT_EQ(doc->update_time, "2025-01-01T00:00:00.123456Z");

  // Absent members are no error: the name becomes empty and `fields` is still an object, so
  // lookups on it work.
  auto empty = parse_document("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->name, "");
  EXPECT_EQ(empty->id(), "");
  EXPECT_TRUE(empty->fields.is_object() && empty->fields.empty());
  FirestoreDocument plain;
  plain.name = "plain";
  EXPECT_EQ(plain.id(), "plain");

  // Empty or cut-off text, members of the wrong type, a top-level array and repeated keys are all
  // refused; with a repeated key neither value wins.
  for (const char* bad : {"", "[", R"({"fields":[]})", R"({"name":5})", R"({"name":"a","name":"b"})",
                          R"({"fields":{},"fields":{}})", "[]"}) {
    EXPECT_FALSE(parse_document(bad)) << bad;
  }
  EXPECT_EQ(parse_document(R"({"name":"a","name":"b"})").error(), "duplicate field `name`");
}

TEST(FirestoreEnvelope, ListsAndQueries) {
  // An absent `documents` means an empty list, but one that is not an array is an error.
  auto none = parse_list_response("{}");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto two = parse_list_response(R"({"documents":[{"name":"c/a"},{"name":"c/b"}],"nextPageToken":"t"})");
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].id(), "b");
  EXPECT_FALSE(parse_list_response(R"({"documents":{}})"));
  // The repeated-key rule also reaches into documents nested in a list.
  EXPECT_FALSE(parse_list_response(R"({"documents":[{"name":"a","fields":{},"fields":{}}]})"));

  auto empty_query = parse_query_response(R"([{"readTime":"2025-01-01T00:00:00Z"}])");
  ASSERT_TRUE(empty_query);
  EXPECT_TRUE(empty_query->empty());
  // Entries that carry only a readTime are skipped and the order is kept: three entries give the
  // two documents x and y.
  auto q = parse_query_response(R"([{"document":{"name":"c/x"},"readTime":"t"},{"readTime":"t"},
                                    {"document":{"name":"c/y"},"readTime":"t"}])");
  ASSERT_TRUE(q);
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ((*q)[0].id(), "x");
  EXPECT_EQ((*q)[1].id(), "y");
  EXPECT_EQ(parse_query_response(R"([{"document":{"name":"a"},"document":{"name":"b"}}])").error(),
            "duplicate field `document`");
  EXPECT_FALSE(parse_query_response("{}"));
  EXPECT_FALSE(parse_query_response("not json"));
}

TEST(FirestoreFuzzCorpus, ReplaysEveryInput) {
  auto n = test::replay_corpus(test::source_dir() / "firestore" / "corpus", fuzz_firestore_envelopes);
  // Without this check a missing or empty corpus folder could pass with nothing replayed.
  EXPECT_GT(n, 0u);
}

}  // namespace
}  // namespace zentrix::firestore
