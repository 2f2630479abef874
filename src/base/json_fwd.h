#pragma once

// The JSON type names without the JSON library itself, for headers that only declare
// readers and writers; the .cpp files that build or read values include
// "base/record_reader.h" (or <nlohmann/json.hpp>).

#include <nlohmann/json_fwd.hpp>

#include "base/record_reader_fwd.h"

namespace zentrix::base {

// Objects keep their keys in insertion order: stored files and answers list fields as written.
using Json = nlohmann::ordered_json;

}  // namespace zentrix::base
