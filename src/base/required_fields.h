#pragma once

// Records whose keys have no default: read them with read_record, then let
// require_fields fail the read when one of them was not given. An object must name
// each required key; the array form must reach the position of each.

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/record_reader.h"

namespace zentrix::base {

template <class R>
void require_fields(const Node& node, std::string_view struct_name, std::initializer_list<Field<R>> fields,
                    std::span<const std::string_view> required) {
  const Json& v = node.json();
  if (v.is_object()) {
    for (std::string_view key : required) {
      if (!v.contains(key)) node.fail("missing field `" + std::string(key) + "`");
    }
    return;
  }
  if (!v.is_array()) return;  // read_record has already refused it
  std::size_t index = 0;
  for (const auto& f : fields) {
    for (std::string_view key : required) {
      if (f.key == key && index >= v.size()) {
        node.fail("invalid length " + std::to_string(v.size()) + ", expected " + std::string(struct_name) +
                  " with " + std::to_string(fields.size()) + " elements");
      }
    }
    ++index;
  }
}

// read_record followed by require_fields over the same field table.
template <class R>
R read_required_record(const Node& node, std::string_view struct_name, R start,
                       std::initializer_list<Field<R>> fields, std::span<const std::string_view> required) {
  R out = read_record<R>(node, struct_name, std::move(start), fields);
  require_fields<R>(node, struct_name, fields, required);
  return out;
}

template <class R>
R read_required_record(const Node& node, std::string_view struct_name, R start,
                       std::initializer_list<Field<R>> fields, std::initializer_list<std::string_view> required) {
  return read_required_record<R>(node, struct_name, std::move(start), fields,
                                 std::span<const std::string_view>(required.begin(), required.size()));
}

}  // namespace zentrix::base
