// Every answer body of the Firestore REST API: one document, a list, a query answer;
// and the records built from the documents they hold.

#include <string_view>

#include "firestore/hospital.h"
#include "firestore/value.h"
#include "fuzz/fuzz_target.h"

namespace {

void read_fields(const zentrix::firestore::FirestoreDocument& doc) {
  using namespace zentrix::firestore;
  (void)alert_from_document(doc);
  for (const auto& [name, value] : doc.fields.items()) {
    (void)get_string_value(value);
    (void)get_integer_value(value);
    (void)get_bool_value(value);
    (void)get_timestamp_value(value);
    if (auto map = get_map_fields(value)) (void)bool_field_or_false(&map->get(), "auth");
  }
}

}  // namespace

ZENTRIX_FUZZ_TARGET(firestore_envelopes) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace zentrix::firestore;
  if (auto doc = parse_document(text)) read_fields(*doc);
  if (auto docs = parse_list_response(text)) {
    for (const auto& d : *docs) read_fields(d);
  }
  if (auto docs = parse_query_response(text)) {
    for (const auto& d : *docs) read_fields(d);
  }
  return 0;
}
